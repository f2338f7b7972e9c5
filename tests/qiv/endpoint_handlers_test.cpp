/*
 * Checks the exit code and the stderr text of endpoint_rest when the operation goes to a peer. The
 * sender in RestDeps is replaced by a lambda, so a test picks the WanOpOutcome that comes back and
 * records the id and verb that were handed over. capture_err wraps the call and returns both
 * results for an exact comparison.
 */
#include "qiv/endpoint/endpoint_handlers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qiv::cli {
namespace {

using resting::RestEvent;

struct Out {
  int rc = -1;
  std::string err;
};

template <class F>
Out capture_err(F f) {
  ::testing::internal::CaptureStderr();
  Out o;
  o.rc = f();
  // Reading the text also ends the capture, so it has to follow f; gtest allows one stderr capture
  // at a time.
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

struct RemoteCase {
  WanOpOutcome outcome;
  int rc;
  std::string err;
};

// Every outcome of a rest operation sent to a peer, and the verb it was sent with.
TEST(EndpointRest, RemoteOutcomes) {
  // Edge and NoEdge return 0, since in both the target state holds afterwards; the other five
  // outcomes return 1.
  const std::vector<RemoteCase> cases = {
      {wan_op::Edge{"far", "Active->Suspended"}, 0, "SUSPEND:a@far (Active->Suspended) at far\n"},
      {wan_op::NoEdge{"far"}, 0, "NO_EDGE:a@far (already in the target state) at far\n"},
      {wan_op::NoReply{"far"}, 1, "SUSPEND_REFUSED:a@far: far closed the stream without a reply (access gate)\n"},
      {wan_op::RemoteFail{"far", "boom"}, 1, "SUSPEND_FAIL:a@far at far: boom\n"},
      {wan_op::Ambiguous{"held in lab and home"}, 1, "AMBIGUOUS:a@far — held in lab and home\n"},
      {wan_op::NotFound{}, 1, "NO_ENDPOINT:a@far: no routable remote instance in any visible subnet\n"},
      {wan_op::Failed{"dial: timed out"}, 1, "SUSPEND_FAIL:a@far: dial: timed out\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    RestDeps deps;
    deps.send_rest_op = [&](std::string_view id, std::string_view verb) {
      sent.push_back(std::string(id) + " " + std::string(verb));
      return c.outcome;
    };
    auto r = capture_err([&] { return endpoint_rest("a@far", RestEvent::suspend(), "SUSPEND", deps); });
    EXPECT_EQ(r.rc, c.rc) << c.err;
    EXPECT_EQ(r.err, c.err);
    // One entry means one send. The verb is lower case, while the messages use the label passed as
    // the third argument.
    EXPECT_EQ(sent, std::vector<std::string>{"a@far suspend"});
  }
}

TEST(EndpointRest, OnlySuspendAndWakeTravel) {
  std::vector<std::string> sent;
  RestDeps deps;
  deps.send_rest_op = [&](std::string_view id, std::string_view verb) {
    sent.push_back(std::string(id) + " " + std::string(verb));
    return WanOpOutcome(wan_op::NoEdge{"far"});
  };
  EXPECT_EQ(capture_err([&] { return endpoint_rest("lab:a", RestEvent::wake(), "WAKE", deps); }).rc, 0);
  auto r = capture_err([&] { return endpoint_rest("a@far", RestEvent::attach_ended(), "DETACH", deps); });
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "DETACH_FAIL:a@far: event has no remote arm\n");
  // The detach attempt failed before reaching the sender, so the wake is still the one entry.
  EXPECT_EQ(sent, std::vector<std::string>{"lab:a wake"});
}

}  // namespace
}  // namespace qiv::cli
