/*
 * Tests a hub that carries bytes between the two ends of a tunnel, first called directly and then
 * through its socket clients. Ensuring a link gives a pair of stream ids, owner end first; bytes
 * sent on one id are queued for the receiver on the other. Owner, shell id and token together name
 * the live link, and ensuring the same owner and shell with another token replaces both streams.
 * The fixture serves a hub on a background thread, and its tests reach it by name alone.
 */
#include "daemon/shell/hub_tunnel.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <thread>

#include "daemon/local/codec.h"
#include "daemon/local/transport_names.h"
#include "testutil.h"

namespace qiv::tunnelhub {
namespace {

TEST(TunnelHub, EachEndReceivesWhatTheOtherSentInOrder) {
  TunnelHub hub;
  auto [owner, shell] = hub.ensure({"alice", "pad-0", "tok"});
  EXPECT_NE(owner, shell);
  EXPECT_EQ(hub.ensure({"alice", "pad-0", "tok"}), std::pair(owner, shell)) << "kept under the same link";
  hub.send(owner, "ab", false);
  hub.send(owner, "c", false);
  hub.send(shell, "z", false);
  auto got = hub.recv(shell);
  // Two sends come back as one string: the hub keeps a byte stream, not message boundaries.
  EXPECT_EQ(got.bytes, "abc");
  EXPECT_FALSE(got.finished);
  EXPECT_EQ(hub.recv(shell).bytes, "") << "recv drains";
  EXPECT_EQ(hub.recv(owner).bytes, "z");
  hub.send(shell, "end", true);
  EXPECT_EQ(hub.recv(owner).bytes, "end");
  // Bytes sent along with the finish are still delivered; the flag is checked on the next receive,
  // once they are drained.
  EXPECT_TRUE(hub.recv(owner).finished);
}

TEST(TunnelHub, ResolvesOnlyUnderTheLiveLinkAndANewLinkDropsTheOld) {
  TunnelHub hub;
  auto [owner, shell] = hub.ensure({"alice", "pad-0", "old"});
  EXPECT_EQ(hub.resolve({"alice", "pad-0", TunnelEnd::Owner, "old"}), owner);
  EXPECT_EQ(hub.resolve({"alice", "pad-0", TunnelEnd::Shell, "old"}), shell);
  EXPECT_EQ(hub.resolve({"alice", "pad-0", TunnelEnd::Shell, "olD"}), std::nullopt);
  EXPECT_EQ(hub.resolve({"bob", "pad-0", TunnelEnd::Shell, "old"}), std::nullopt);
  // Left unread on purpose: if the queue were carried over to the new link, the receive on shell2
  // below would return it.
  hub.send(owner, "stale", false);

  auto [owner2, shell2] = hub.ensure({"alice", "pad-0", "new"});
  EXPECT_NE(owner2, owner);
  EXPECT_EQ(hub.resolve({"alice", "pad-0", TunnelEnd::Shell, "old"}), std::nullopt);
  EXPECT_EQ(hub.recv(shell2).bytes, "") << "nothing crosses link generations";
  EXPECT_TRUE(hub.recv(shell).finished) << "the old stream ended";
  hub.clear({"alice", "pad-0"});
  EXPECT_EQ(hub.resolve({"alice", "pad-0", TunnelEnd::Owner, "new"}), std::nullopt);
}

// A hub served on a socket of its own, with one tunnel ensured on it.
class ServedTunnelHub : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = transport::bind(name_);
    ASSERT_TRUE(bound) << bound.error().message;
    listener_.emplace(std::move(*bound));
    // The socket is bound before this thread starts, so the ensure below does not depend on how
    // soon the thread runs.
    server_ = std::thread([this] { (void)serve_listener(*listener_, hub_); });
    auto ensured = tunnel_ensure(name_, "alice", "pad-0", "tok");
    ASSERT_TRUE(ensured) << ensured.error().message;
    // The reply is a variant, and std::get throws, failing the set-up, if it holds anything but
    // the id pair.
    ids_ = std::get<std::pair<uint64_t, uint64_t>>(*ensured);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp. If the bind failed, there is no thread to join and
    // listener_ is empty, so it must not be dereferenced.
    if (!server_.joinable()) return;
    ::shutdown(listener_->fd(), SHUT_RDWR);
    // The shutdown wakes the blocked accept so that the serving loop can return; without it this
    // join would wait forever.
    server_.join();
  }

  qiv::testing::TempDir dir_;
  // Built from dir_, so it must be declared after it.
  const std::string name_ = daemon::tunnel_socket_name(dir_.str());
  std::shared_ptr<TunnelHub> hub_ = std::make_shared<TunnelHub>();
  std::optional<transport::LocalListener> listener_;
  std::thread server_;
  std::pair<uint64_t, uint64_t> ids_;  // owner end, shell end
};

TEST_F(ServedTunnelHub, ClientsOverTheSocket) {
  auto end = tunnel_resolve(name_, "alice", "pad-0", TunnelEnd::Owner, "tok");
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, ids_.first);
  // The length is passed because the data starts with a zero byte, at which a plain C string would
  // end. The byte 0xff is not valid UTF-8, so the pair shows that arbitrary bytes survive the
  // trip.
  ASSERT_TRUE(tunnel_send(name_, ids_.first, std::string("\0\xff", 2), false));
  Received got;
  // Polls up to 400 times with 5 ms between tries, about two seconds in all.
  for (int i = 0; i < 400 && got.bytes.empty(); ++i) {
    auto r = tunnel_recv(name_, ids_.second);
    ASSERT_TRUE(r) << r.error().message;
    got = *r;
    if (got.bytes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(got.bytes, std::string("\0\xff", 2));
  EXPECT_FALSE(got.finished);
}

// A send that returned is in the hub: the next receive has it, and sends made one after
// the other arrive in that order (each is a connection of its own, served on a thread of
// its own).
TEST_F(ServedTunnelHub, ASendThatReturnedIsThereForTheNextReceiveInOrder) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tunnel_send(name_, ids_.first, fmt::format("<{}>", i), false));
    auto r = tunnel_recv(name_, ids_.second);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->bytes, fmt::format("<{}>", i));
  }
  std::string want;
  // The loop above drained the stream after each send; here 50 sends pile up first, so one receive
  // must return them joined in order.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(tunnel_send(name_, ids_.first, fmt::format("<{}>", i), false));
    want += fmt::format("<{}>", i);
  }
  auto r = tunnel_recv(name_, ids_.second);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->bytes, want);
}

TEST(TunnelRecords, EnsureRepliesAndEndNames) {
  EXPECT_EQ(rec::to_json(TunnelResolveReq{"o", "s", TunnelEnd::Shell, "t"}).dump(),
            R"({"owner":"o","shell_id":"s","end":"Shell","token":"t"})");
  EXPECT_EQ(rec::to_json(TunnelSendReq{1, "", false}).dump(), R"({"stream_id":1,"data_b64":"","finish":false})");
  // The data field is required, while a missing finished flag reads as false.
  EXPECT_FALSE(rec::from_json<TunnelRecvResult>(Json::parse("{}")));
  auto r = rec::from_json<TunnelRecvResult>(Json::parse(R"({"data_b64":"AAE="})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->finished);
}

}  // namespace
}  // namespace qiv::tunnelhub
