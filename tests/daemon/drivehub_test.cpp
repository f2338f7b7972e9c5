/*
 * Checks a mailbox that holds one pending frame per slot, first by calling DriveHub directly and
 * then through drive_write, drive_take and drive_clear over a local socket. Both halves build
 * their requests with the same two helpers, so a write and a take meet in one slot with one token
 * unless a test overrides them. For the socket half, Hub serves a fixed number of connections on a
 * thread, and each client call uses up one, so a test must pass in exactly as many as it makes.
 */
#include "daemon/shell/drivehub.h"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::drivehub {
namespace {

DriveWriteReq write_req(std::string frame, std::string token = "t") { return {"o", "s", std::move(token), std::move(frame)}; }
DriveTakeReq take_req(std::string token = "t") { return {"o", "s", std::move(token)}; }

TEST(DriveHub, LatestWriteWinsAndATakeEmptiesTheSlot) {
  DriveHub hub;
  hub.write(write_req("one"));
  hub.write(write_req("two"));
  EXPECT_EQ(hub.take(take_req()), "two");
  EXPECT_EQ(hub.take(take_req()), std::nullopt);
}

TEST(DriveHub, TakeNeedsTheWritersToken) {
  DriveHub hub;
  hub.write(write_req("f", "secret"));
  // Differs from the stored token only in the case of its last letter, so the match has to be
  // exact.
  EXPECT_EQ(hub.take(take_req("secreT")), std::nullopt);
  EXPECT_EQ(hub.take(take_req("")), std::nullopt);
  EXPECT_EQ(hub.take(DriveTakeReq{"o", "other", "secret"}), std::nullopt);
  EXPECT_EQ(hub.take(take_req("secret")), "f") << "a refused take leaves the frame pending";
}

TEST(DriveHub, ClearEmptiesTheSlot) {
  DriveHub hub;
  hub.write(write_req("f"));
  hub.write(DriveWriteReq{"o", "s2", "t", "g"});
  hub.clear(DriveClearReq{"o", "s"});
  EXPECT_EQ(hub.take(take_req()), std::nullopt);
  EXPECT_EQ(hub.take(DriveTakeReq{"o", "s2", "t"}), "g");
}

// The hub on a socket of its own, serving one connection after the other so that
// requests of separate connections are seen in the order they were made.
struct Hub {
  // Order matters: name is derived from dir and listener binds name, and members are initialized
  // as declared. The thread starts in the constructor body, when the socket is already bound.
  qiv::testing::TempDir dir;
  std::string name = daemon::drive_socket_name(dir.str());
  DriveHub hub;
  transport::LocalListener listener = transport::bind(name).value();
  // Filled by the thread without a lock; read it only after joining.
  std::vector<IoResult<>> results;
  std::thread thread;

  explicit Hub(int connections) {
    thread = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) {
        auto s = listener.accept();
        if (!s) return;
        results.push_back(serve_connection(std::move(*s), hub));
      }
    });
  }
  ~Hub() {
    if (thread.joinable()) thread.join();
  }
};

TEST(DriveClients, WriteWriteTakeTake) {
  Hub h(4);
  ASSERT_TRUE(drive_write(h.name, write_req("first")));
  ASSERT_TRUE(drive_write(h.name, write_req("second")));
  auto a = drive_take(h.name, take_req());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, "second");
  auto b = drive_take(h.name, take_req());
  ASSERT_TRUE(b);
  // An empty slot is a successful reply holding no frame, not an error.
  EXPECT_EQ(*b, std::nullopt);
  // The last client can have its reply before the thread has stored that connection's result.
  h.thread.join();
  for (const auto& r : h.results) EXPECT_TRUE(r);
}

TEST(DriveClients, WriteClearTake) {
  Hub h(3);
  ASSERT_TRUE(drive_write(h.name, write_req("f")));
  ASSERT_TRUE(drive_clear(h.name, DriveClearReq{"o", "s"}));
  auto r = drive_take(h.name, take_req());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
}

TEST(DriveClients, ReplyThatIsNoDriveResultIsInvalidData) {
  qiv::testing::TempDir dir;
  std::string name = daemon::drive_socket_name(dir.str());
  auto listener = transport::bind(name).value();
  std::thread server([&] {
    auto s = listener.accept().value();
    (void)transport::expect_hello(s, frame::Role::Brain);
    (void)codec::read_frame<frame::Envelope>(s);
    (void)codec::write_frame(s, frame::Envelope::make("whatever", Json::parse(R"({"frame":5})")));
  });
  auto r = drive_take(name, take_req());
  server.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
}

TEST(DriveClients, NoHubIsAConnectionError) {
  qiv::testing::TempDir dir;
  // Nothing ever bound the name derived from this fresh directory.
  auto r = drive_write(daemon::drive_socket_name(dir.str()), write_req("f"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::ConnectionRefused);
}

}  // namespace
}  // namespace qiv::drivehub
