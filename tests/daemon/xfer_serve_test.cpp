// The transfer server's file side: which paths a peer may name, where a push writes
// while it runs, and when it commits; and how a file's ranges are asked of the broker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "daemon/local/codec.h"
#include "daemon/local/transport_names.h"
#include "daemon/peer/serve/xfer.h"
#include "net/transfer_records.h"
#include "platform/base64.h"
#include "testutil.h"

namespace qiv::xfer {
namespace {

namespace fs = std::filesystem;
using qiv::testing::read_file;
using qiv::testing::TempDir;
using qiv::testing::write_file;

TEST(XferConfine, PathsByTheSameRulesOnEveryPlatform) {
  struct Case {
    const char* path;
    const char* error;  // nullptr: accepted
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"a/./b", nullptr, {"a", "b"}},
      {"a\\b", nullptr, {"a", "b"}},
      {"a//b/", nullptr, {"a", "b"}},
      {"notes.txt", nullptr, {"notes.txt"}},
      {"", "refused empty path", {}},
      {".", "refused empty path", {}},
      {"./.", "refused empty path", {}},
      {"../x", "refused path ../x: must be root-relative", {}},
      {"a/../../b", "refused path a/../../b: must be root-relative", {}},
      {"a/..", "refused path a/..: must be root-relative", {}},
      {"/x", "refused path /x: must be root-relative", {}},
      {"/etc/passwd", "refused path /etc/passwd: must be root-relative", {}},
      {"\\x", "refused path \\x: must be root-relative", {}},
      {"C:\\x", "refused path C:\\x: must be root-relative", {}},
      {"C:x", "refused path C:x: must be root-relative", {}},
      {"\\\\server\\share\\x", "refused path \\\\server\\share\\x: must be root-relative", {}},
      {"a/b:stream", "refused path a/b:stream: must be root-relative", {}},
      {"..\\x", "refused path ..\\x: must be root-relative", {}},
  };
  for (const auto& c : cases) {
    auto r = confine_path("bob", c.path);
    if (c.error) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, c.components) << c.path;
    }
  }
  // A NUL or control character would name another file at the system call.
  EXPECT_EQ(confine_path("bob", std::string("a\0/../../x", 10)).error().substr(0, 13), "refused path ");
  EXPECT_FALSE(confine_path("bob", "a\nb"));
  EXPECT_EQ(confine_path("../bob", "x").error(), "refused endpoint ../bob: not an endpoint id");
  EXPECT_FALSE(confine_path("", "x"));
}

TEST(XferConfine, TempNamesDifferWhereSafeIdsCollide) {
  EXPECT_TRUE(temp_name("report.pdf", "a:b/1", "report.pdf", 3).starts_with("report.pdf.a_b_1-"));
  EXPECT_TRUE(temp_name("x", "a/b c", "x", 1).ends_with(".part"));
  EXPECT_NE(temp_name("x", "a/b", "x", 1), temp_name("x", "a_b", "x", 1));
  EXPECT_NE(temp_name("x", "a", "x", 1), temp_name("x", "a", "x", 2));
  EXPECT_EQ(temp_name("x", "a", "x", 1), temp_name("x", "a", "x", 1));
}

TEST(XferConfine, ALinkBelowTheEndpointIsNeverFollowed) {
  TempDir root, outside;
  fs::create_directories(root.path() / "bob" / "in");
  fs::create_symlink(outside.path(), root.path() / "bob" / "out");
  fs::create_symlink(outside.path(), root.path() / "eve");
  EXPECT_TRUE(open_beneath(root.path(), {"bob", "in"}, false));
  auto r = open_beneath(root.path(), {"bob", "out"}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Too many levels of symbolic links");
  EXPECT_FALSE(open_beneath(root.path(), {"eve"}, true));
  EXPECT_FALSE(open_beneath(root.path(), {"bob", "out", "deeper"}, true));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // A push whose target is a link fails to open; nothing lands outside.
  auto t = InboundTransfer::begin(root.path() / "bob", {"out", "f"}, "x", "out/f", 3);
  EXPECT_FALSE(t);
  fs::create_symlink(outside.path() / "f", root.path() / "bob" / "lnk");
  auto t2 = InboundTransfer::begin(root.path() / "bob", {"lnk"}, "x", "lnk", 3);
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error(), "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(XferInbound, CommitsOnlyWhenEveryByteIsThere) {
  TempDir root;
  const fs::path dir = root.path() / "bob";
  auto t = InboundTransfer::begin(dir, {"sub", "f.bin"}, "id-1", "sub/f.bin", 6);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->resume_offset(), 0u);
  // Sized to the total from the start.
  const fs::path temp = dir / "sub" / temp_name("f.bin", "id-1", "sub/f.bin", 6);
  EXPECT_EQ(fs::file_size(temp), 6u);
  // Out of order and repeated chunks leave the same file.
  ASSERT_TRUE(t->write_chunk(3, "def"));
  ASSERT_TRUE(t->write_chunk(3, "def"));
  // Past the total, or with an offset that would overflow: refused, nothing written.
  auto past = t->write_chunk(4, "xyz");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "chunk at 4 with 3 bytes runs past the total 6");
  EXPECT_FALSE(t->write_chunk(UINT64_MAX, "a"));
  // A hole is no complete file, even though the temporary file has the total's length.
  auto early = t->finish(6);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "incomplete transfer id-1: temp holds neither 6 bytes nor a committed final");
  EXPECT_FALSE(fs::exists(dir / "sub" / "f.bin"));

  auto again = InboundTransfer::begin(dir, {"sub", "f.bin"}, "id-1", "sub/f.bin", 6);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->write_chunk(0, "abc"));
  ASSERT_TRUE(again->write_chunk(3, "def"));
  ASSERT_TRUE(again->finish(6));
  EXPECT_EQ(read_file(dir / "sub" / "f.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(temp));
  auto after = again->write_chunk(0, "a");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "chunk after commit");

  // A repeat of the committed transfer with only its done: the target already holds the
  // total, the fresh temporary file goes.
  auto repeat = InboundTransfer::begin(dir, {"sub", "f.bin"}, "id-1", "sub/f.bin", 6);
  ASSERT_TRUE(repeat);
  ASSERT_TRUE(repeat->finish(6));
  EXPECT_EQ(read_file(dir / "sub" / "f.bin"), "abcdef");
  EXPECT_FALSE(fs::exists(temp));
  // A done whose total is not the push's commits nothing.
  auto other = InboundTransfer::begin(dir, {"g"}, "id-2", "g", 2);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->write_chunk(0, "hi"));
  EXPECT_FALSE(other->finish(3));
  EXPECT_FALSE(fs::exists(dir / "g"));
}

TEST(XferInbound, AnInterruptedPushResumesFromItsCommittedPrefix) {
  TempDir root;
  const fs::path dir = root.path() / "bob";
  const uint64_t total = kDurableBytes * 2 + 10;
  const std::string block(kDurableBytes, 'q');
  {
    auto t = InboundTransfer::begin(dir, {"big"}, "id-r", "big", total);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->write_chunk(0, block));  // reaches a checkpoint, flushed beside the writes
    ASSERT_TRUE(t->write_chunk(kDurableBytes, "tail-not-flushed"));
    // Dropped without a checkpoint: as if the daemon was killed.
  }
  {
    auto t = InboundTransfer::begin(dir, {"big"}, "id-r", "big", total);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->resume_offset(), kDurableBytes);
    // A second stream of the same push is kept out while this one writes.
    auto rival = InboundTransfer::begin(dir, {"big"}, "id-r", "big", total);
    ASSERT_FALSE(rival);
    EXPECT_EQ(rival.error(), "another push of transfer id-r is writing it");
    ASSERT_TRUE(t->write_chunk(kDurableBytes, block));
    ASSERT_TRUE(t->write_chunk(2 * kDurableBytes, "0123456789"));
    ASSERT_TRUE(t->finish(total));
  }
  EXPECT_EQ(fs::file_size(dir / "big"), total);
  // Another total is another push: it starts from nothing.
  auto fresh = InboundTransfer::begin(dir, {"big2"}, "id-r", "big2", 5);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->resume_offset(), 0u);
}

// A broker played by the test, on a real local socket: what the sender asks is read back
// from `server`, the answers are written to it.
struct PlayedBroker {
  TempDir dir;
  std::string name = daemon::broker_socket_name(dir.str());
  transport::LocalListener listener = transport::bind(name).value();
  transport::LocalStream server;
  brain::BrainClient connect() {
    auto c = brain::BrainClient::connect(name, 7);
    EXPECT_TRUE(c);
    server = listener.accept().value();
    EXPECT_TRUE(transport::expect_hello(server, frame::Role::Brain));
    // A request that never comes fails the test instead of holding it.
    timeval limit{2, 0};
    ::setsockopt(server.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return std::move(*c);
  }
  // The next request; one of kind "none" when none came within the limit.
  frame::Envelope request() {
    auto r = codec::read_frame<frame::Envelope>(server);
    return r ? std::move(*r) : frame::Envelope::make("none", Json::object());
  }
  // Whether the sender wrote anything more within `ms`.
  bool quiet_for(int ms) {
    pollfd p{server.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 0;
  }
};

// Once the broker has read one range itself, the next range is asked before the last
// one's answer comes, one ahead, and each range is reported as its answer comes, in order.
TEST(XferSendSteps, TheNextRangeIsAskedAheadOnceTheBrokerHasReadOne) {
  PlayedBroker b;
  auto client = b.connect();
  TempDir work;
  write_file(work.path() / "f", std::string(32, 'x'));
  Fd file(::open((work.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  FileSender sender{client, 9, file.get(), "xf-1"};
  std::vector<uint64_t> reported;
  std::string broker_failure;
  std::thread broker([&] {
    auto answer = [&](uint64_t op) { (void)codec::write_frame(b.server, msg::envelope("net-sent", msg::NetSent{9, op, true})); };
    std::vector<std::pair<uint64_t, uint64_t>> asked;  // offset, length
    auto take = [&]() -> uint64_t {
      auto r = b.request();
      if (r.kind != "net-stream-send-file") {
        if (broker_failure.empty()) broker_failure = "asked " + r.kind + " after " + std::to_string(asked.size()) + " ranges";
        return 0;
      }
      asked.emplace_back(r.payload["offset"].get<uint64_t>(), r.payload["length"].get<uint64_t>());
      return r.payload["op_id"].get<uint64_t>();
    };
    const uint64_t first = take();
    if (!b.quiet_for(100)) broker_failure = "a second range was asked before the first was read";
    answer(first);
    const uint64_t second = take(), third = take();  // asked before the second's answer
    answer(second);
    const uint64_t fourth = take();
    answer(third);
    answer(fourth);
    if (broker_failure.empty() && asked != std::vector<std::pair<uint64_t, uint64_t>>{{0, 8}, {8, 8}, {16, 8}, {24, 8}})
      broker_failure = "other ranges asked";
  });
  auto r = send_steps(sender, 0, 32, 8, [&](uint64_t at) -> std::optional<IoError> {
    reported.push_back(at);
    return std::nullopt;
  }, nullptr, std::chrono::seconds(5));
  broker.join();
  EXPECT_EQ(broker_failure, "");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(reported, (std::vector<uint64_t>{8, 16, 24, 32}));
  EXPECT_TRUE(b.quiet_for(50));  // nothing asked past the end
}

// A broker from before files could be handed over refuses the first range: that range and
// every later one go as raw chunks in ordinary stream sends, and no other range is asked
// of it as a file.
TEST(XferSendSteps, AnOlderBrokerGetsEveryRangeAsStreamSends) {
  PlayedBroker b;
  auto client = b.connect();
  TempDir work;
  std::string bytes(20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i);
  write_file(work.path() / "f", bytes);
  Fd file(::open((work.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  FileSender sender{client, 9, file.get(), "xf-1"};
  std::vector<uint64_t> reported;
  std::string got, broker_failure;
  std::thread broker([&] {
    if (b.request().kind != "net-stream-send-file") broker_failure = "no file asked first";
    (void)codec::write_frame(b.server, msg::error_envelope(msg::unknown_command("\"net-stream-send-file\"")));
    wire::XferReader reader;
    while (got.size() < bytes.size() && broker_failure.empty()) {
      auto r = b.request();
      if (r.kind != "net-stream-send") {
        broker_failure = "asked " + r.kind;
        break;
      }
      auto data = base64::decode(r.payload["data_b64"].get<std::string>()).value();
      (void)reader.feed(data, [](wire::XferRecord&&) { return true; },
                        [&](const wire::XferRaw& h, uint64_t at, std::string_view piece) {
                          if (h.xfer_id != "xf-1" || at != got.size()) broker_failure = "out of order";
                          got += piece;
                          return true;
                        });
    }
  });
  auto r = send_steps(sender, 0, 20, 8, [&](uint64_t at) -> std::optional<IoError> {
    reported.push_back(at);
    return std::nullopt;
  }, nullptr, std::chrono::seconds(5));
  broker.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(broker_failure, "");
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(reported, (std::vector<uint64_t>{8, 16, 20}));
  EXPECT_FALSE(sender.broker_reads);
}

TEST(XferOutcome, DebugTexts) {
  EXPECT_EQ(debug(outcome::Refused{}), "Refused");
  EXPECT_EQ(debug(outcome::Sent{7}), "Sent { bytes: 7 }");
  EXPECT_EQ(debug(outcome::Received{7}), "Received { bytes: 7 }");
  EXPECT_EQ(debug(outcome::Failed{"refused empty path"}), "Failed(\"refused empty path\")");
  EXPECT_EQ(debug(outcome::Detached{}), "Detached");
  EXPECT_EQ(debug(outcome::NoEndpoint{}), "xfer refused: no endpoint named");
}

}  // namespace
}  // namespace qiv::xfer
