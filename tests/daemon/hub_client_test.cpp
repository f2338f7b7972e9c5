/*
 * Runs the client operations drive_take, drive_write and drive_clear against a scripted hub on a
 * local socket. An operation dials, sends a hello and then its request; the take also waits for a
 * reply, so a hub that hangs up early fails it and leaves the other two successful. The hub thread
 * records what it read in plain fields without a lock, so a test must join that thread before
 * looking at them.
 */
#include "daemon/local/hub_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/shell/drivehub.h"
#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::hub {
namespace {

using drivehub::DriveClearReq;
using drivehub::DriveTakeReq;
using drivehub::DriveWriteReq;

const DriveTakeReq kTake{"o", "s", "t"};
const DriveWriteReq kWrite{"o", "s", "t", "f"};
const DriveClearReq kClear{"o", "s"};

// A hub stand-in for one connection: it reads the hello and at most one request,
// answers with `reply` when one is given, then hangs up. What it read is kept.
struct OneShotHub {
  // Members are initialised in declaration order: the name comes from the directory and the
  // listener from the name, so these three must stay in this order.
  qiv::testing::TempDir dir;
  std::string name = daemon::drive_socket_name(dir.str());
  transport::LocalListener listener = transport::bind(name).value();
  std::optional<frame::Envelope> request;
  bool saw_hello = false;
  std::thread thread;

  explicit OneShotHub(std::optional<frame::Envelope> reply = std::nullopt) {
    // Started in the constructor body, when the members it uses through this are all built.
    thread = std::thread([this, reply] {
      auto s = listener.accept();
      if (!s) return;
      saw_hello = transport::expect_hello(*s, frame::Role::Brain).has_value();
      // A failed read leaves request empty, which is how a test sees that a client sent its hello
      // and nothing more.
      if (auto env = codec::read_frame<frame::Envelope>(*s)) request = std::move(*env);
      if (reply) (void)codec::write_frame(*s, *reply);
    });
  }
  ~OneShotHub() {
    // The thread uses this object, so it must end first; a test may have joined it already. The
    // thread ends only after a client has connected or accept has failed, so a test that makes a
    // hub must also dial it.
    if (thread.joinable()) thread.join();
  }
};

TEST(HubClient, WithNoHubEveryOperationFailsAtTheDial) {
  qiv::testing::TempDir dir;
  std::string name = daemon::drive_socket_name(dir.str());
  EXPECT_EQ(drivehub::drive_take(name, kTake).error().kind, IoKind::ConnectionRefused);
  EXPECT_EQ(drivehub::drive_write(name, kWrite).error().kind, IoKind::ConnectionRefused);
  EXPECT_EQ(drivehub::drive_clear(name, kClear).error().kind, IoKind::ConnectionRefused);
}

TEST(HubClient, AHubThatHangsUpAfterTheRequestSatisfiesOnlyTheNoReplyOperations) {
  {
    OneShotHub hub;
    EXPECT_TRUE(drivehub::drive_write(hub.name, kWrite));
    hub.thread.join();
    EXPECT_TRUE(hub.saw_hello);
    ASSERT_TRUE(hub.request);
    EXPECT_EQ(hub.request->kind, "drive_write");
    EXPECT_EQ(json_compact_lossy(hub.request->payload), R"({"owner":"o","shell_id":"s","token":"t","frame":"f"})");
  }
  {
    OneShotHub hub;
    EXPECT_TRUE(drivehub::drive_clear(hub.name, kClear));
  }
  OneShotHub hub;
  // The hub reads this request and closes without an answer, so the wait for a reply meets the end
  // of the stream.
  auto r = drivehub::drive_take(hub.name, kTake);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
}

// The reply is read by its payload alone, whatever its kind.
TEST(HubClient, TakeRepliesAreReadByTheirPayload) {
  struct Case {
    const char* payload;
    std::optional<std::string> frame;
  };
  // A missing frame and a null one both mean no frame, while an empty string is a frame of its own
  // and must not be folded into them.
  for (const Case& c : {Case{"{}", std::nullopt}, Case{R"({"frame":null})", std::nullopt},
                        Case{R"({"frame":"","extra":1})", std::string()}, Case{R"({"frame":"x"})", "x"}}) {
    OneShotHub hub(frame::Envelope::make("error", Json::parse(c.payload)));
    auto r = drivehub::drive_take(hub.name, kTake);
    ASSERT_TRUE(r) << c.payload << ": " << r.error().message;
    EXPECT_EQ(*r, c.frame) << c.payload;
  }
}

TEST(HubClient, APayloadThatIsNoRecordIsInvalidData) {
  for (const char* payload : {"null", "5", "\"x\""}) {
    OneShotHub hub(frame::Envelope::make("drive_result", Json::parse(payload)));
    auto r = drivehub::drive_take(hub.name, kTake);
    ASSERT_FALSE(r) << payload;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData) << payload;
  }
}

TEST(HubClient, ATooLargeRequestIsRefusedAfterTheHelloBeforeAnyOfItIsWritten) {
  OneShotHub hub;
  // The frame text alone is MAX_FRAME_LEN bytes, so the JSON around it pushes the whole message
  // over the limit.
  DriveWriteReq big{"o", "s", "t", std::string(codec::MAX_FRAME_LEN, 'x')};
  auto r = drivehub::drive_write(hub.name, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_TRUE(r.error().message.starts_with("frame too large: ")) << r.error().message;
  hub.thread.join();
  EXPECT_TRUE(hub.saw_hello);
  EXPECT_FALSE(hub.request) << "nothing of the request reached the hub";
}

}  // namespace
}  // namespace qiv::hub
