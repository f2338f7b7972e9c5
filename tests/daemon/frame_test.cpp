/*
 * Checks how the handshake record and the message envelope are read from JSON. Text or parsed JSON
 * first goes through rec::from_text or rec::from_json, which gives a typed record or an error
 * text; Hello::check then judges a well-formed hello against the role the reader expects. The
 * cases keep these stages apart: a bad shape fails the parse, while a wrong version or role parses
 * and fails the check.
 */
#include "daemon/local/frame.h"

#include <gtest/gtest.h>

namespace qiv::frame {
namespace {

TEST(Hello, CheckTakesTheVersionFirst) {
  // The first case is wrong in both version and role, yet the version error is the one reported,
  // which pins the order of the tests. Version 7 passes because there is a minimum but no upper
  // bound at that value; the last case gives the hello as an array in field order.
  struct Case {
    std::string payload;
    std::string message;  // empty: accepted
    std::string debug;
  } cases[] = {
      {R"({"protocol_version":0,"role":"broker"})", "peer protocol version 0 below minimum supported 1",
       "IncompatibleVersion { peer: 0, min_supported: 1 }"},
      {R"({"protocol_version":1,"role":"broker"})", "expected peer role Brain, got Broker",
       "UnexpectedRole { expected: Brain, got: Broker }"},
      {R"({"protocol_version":7,"role":"brain"})", "", ""},
      {R"([1,"brain"])", "", ""},
  };
  for (const auto& c : cases) {
    auto hello = rec::from_json<Hello>(Json::parse(c.payload));
    ASSERT_TRUE(hello) << hello.error();
    auto r = hello->check(Role::Brain);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.payload;
    } else {
      ASSERT_FALSE(r) << c.payload;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_EQ(r.error().debug(), c.debug);
    }
  }
}

TEST(Hello, PayloadErrors) {
  struct Case {
    Json payload;
    std::string error;
  } cases[] = {
      {Json::parse(R"({"protocol_version":1,"role":"Brain"})"),
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {Json::parse("[1]"), "invalid length 1, expected struct Hello with 2 elements"},
      {Json::parse(R"([1,"brain",3])"), "invalid length 3, expected fewer elements in array"},
      {Json(nullptr), "invalid type: null, expected struct Hello"},
      {Json::parse(R"({"protocol_version":4294967296,"role":"brain"})"),
       "invalid value: integer `4294967296`, expected u32"},
      {Json::parse(R"({"role":"brain"})"), "missing field `protocol_version`"},
  };
  // 4294967296 is 2^32, one past the largest u32, so it must be refused and not wrap to 0.
  for (const auto& c : cases) {
    auto r = rec::from_json<Hello>(c.payload);
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Hello, RepeatedKeyInAPayloadTakesTheLaterValue) {
  auto env = rec::from_text<Envelope>(
      R"({"protocol_version":1,"kind":"hello","payload":{"role":"brain","role":"broker","protocol_version":1}})");
  ASSERT_TRUE(env) << env.error();
  auto hello = rec::from_json<Hello>(env->payload);
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(hello->role, Role::Broker);
}

// Versions 0 and 99 both parse here, since judging the version is left to the hello check. A
// missing payload and an unknown key are accepted too.
TEST(Envelope, ReadsAsItComes) {
  for (const char* text : {R"({"protocol_version":0,"kind":"x"})", R"({"protocol_version":99,"kind":"x"})",
                           R"({"protocol_version":1,"kind":"x","payload":1,"extra":[1,2]})"}) {
    auto env = rec::from_text<Envelope>(text);
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->kind, "x");
  }
  auto copy = Envelope::make("output", Json::parse(R"({"b":1,"a":[1,{"z":2}]})"));
  Envelope other = copy;
  other.payload["b"] = 5;
  EXPECT_EQ(copy.payload["b"], 1);
}

}  // namespace
}  // namespace qiv::frame
