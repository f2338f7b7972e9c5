// The rendezvous meet over a small in-process network: endpoints are found by id, and
// each connection is a real socket pair, so probes, replies and closes cross a kernel
// socket. The host's meet endpoint answers with the host's address; the joiner finds it
// from the subnet name and its own step, one step either way.
#include "net/pair_meet.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "net/pair_bytes.h"

namespace qiv::pairing {
namespace {

// A stream over a descriptor the connection shares, so closing the connection ends it.
class SharedStream final : public peerlink::Stream {
 public:
  explicit SharedStream(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  IoResult<> write_all(std::string_view b) override { return fd_write_all(fd_->get(), b.data(), b.size()); }
  IoResult<size_t> read_some(char* out, size_t n) override { return fd_read_some(fd_->get(), out, n); }
  // Shuts down the sending direction only: the peer reads end of stream, while this side can still
  // read the answer.
  IoResult<> finish() override {
    if (::shutdown(fd_->get(), SHUT_WR) != 0) return std::unexpected(io_error_from_errno(errno));
    return {};
  }

 private:
  // Shared ownership keeps the descriptor open for as long as a stream or its connection exists,
  // so a late read can't land on a reused descriptor number.
  std::shared_ptr<Fd> fd_;
};

// Close reasons from all connections of one Net, guarded by mu. The flag host_finish_late is read
// without the lock, so set it before the host thread starts.
struct CloseLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;
  // The host's streams finish only after the prober closed or a second passed, failing
  // in the first case as a closed QUIC connection does: the widest race a close right
  // after the answer can meet.
  bool host_finish_late = false;
};

// A host's stream that, asked to, finishes as late as the log says.
class LateFinishStream final : public peerlink::Stream {
 public:
  LateFinishStream(std::unique_ptr<peerlink::Stream> s, std::shared_ptr<CloseLog> log)
      : s_(std::move(s)), log_(std::move(log)) {}
  IoResult<> write_all(std::string_view b) override { return s_->write_all(b); }
  IoResult<size_t> read_some(char* out, size_t n) override { return s_->read_some(out, n); }
  IoResult<> finish() override {
    std::unique_lock lock(log_->mu);
    // The wait gives up the mutex, which lets close() record its reason meanwhile. Any recorded
    // reason ends the wait with an error; after a quiet second the real finish runs.
    if (log_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return !log_->reasons.empty(); }))
      return std::unexpected(IoError{IoKind::ConnectionReset, "connection lost: closed by peer"});
    return s_->finish();
  }

 private:
  std::unique_ptr<peerlink::Stream> s_;
  std::shared_ptr<CloseLog> log_;
};

// One end of a socket pair as a connection. The socket carries a single byte stream, so open_bi
// and accept_bi both wrap the same descriptor, and a connection can serve just one exchange.
class SocketMeetConn final : public MeetConn {
 public:
  SocketMeetConn(Fd fd, std::shared_ptr<CloseLog> log) : fd_(std::make_shared<Fd>(std::move(fd))), log_(std::move(log)) {}
  IoResult<std::unique_ptr<peerlink::Stream>> open_bi() override { return std::make_unique<SharedStream>(fd_); }
  IoResult<std::unique_ptr<peerlink::Stream>> accept_bi() override {
    std::unique_ptr<peerlink::Stream> s = std::make_unique<SharedStream>(fd_);
    // Only the accepting side is wrapped, so the delay hits the host's answer and never the
    // prober's own finish.
    if (log_->host_finish_late) return std::make_unique<LateFinishStream>(std::move(s), log_);
    return s;
  }
  // The reason is logged before the shutdown, so a peer that sees the end of stream can already
  // find it in the log. Shutting down, rather than closing the descriptor, also wakes a read
  // blocked on either end while the number stays valid.
  void close(uint64_t, std::string_view reason) override {
    {
      std::lock_guard lock(log_->mu);
      log_->reasons.emplace_back(reason);
    }
    log_->cv.notify_all();
    ::shutdown(fd_->get(), SHUT_RDWR);
  }
  // Discards input until end of stream or an error. A peer's finish() also reads as end of stream,
  // so this can return before the peer has called close().
  void wait_closed() override {
    char buf[64];
    while (true) {
      auto n = fd_read_some(fd_->get(), buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  }

 private:
  std::shared_ptr<Fd> fd_;
  std::shared_ptr<CloseLog> log_;
};

// Declared early because the two classes need each other: Net creates listeners, and a listener
// calls back into Net. That is why accept() and close() are defined further down.
class Net;

class NetListener final : public MeetListener {
 public:
  NetListener(Net& net, std::string id) : net_(net), id_(std::move(id)) {}
  // Net holds a plain pointer to this listener, so the id must be unbound before the object goes.
  // It follows that the Net has to outlive its listeners.
  ~NetListener() override { close(); }
  std::optional<std::expected<std::unique_ptr<MeetIncoming>, std::string>> accept() override;
  void close() override;
  void push(Fd fd) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(fd));
    cv_.notify_all();
  }

 private:
  Net& net_;
  std::string id_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fd> pending_;
  bool closed_ = false;
};

// Endpoints by id; a dial to an unbound id fails at once.
class Net final : public MeetDialer {
 public:
  std::shared_ptr<CloseLog> closes = std::make_shared<CloseLog>();

  std::unique_ptr<NetListener> bind_id(const std::string& id_hex) {
    auto l = std::make_unique<NetListener>(*this, id_hex);
    std::lock_guard lock(mu_);
    bound_[id_hex] = l.get();
    return l;
  }
  // Binds under the public key of the secret it is given, so a joiner that derives the same key
  // can dial the host by id alone. The returned function keeps a pointer to this Net.
  MeetBind binder() {
    return [this](const identity::SecretKey& k) -> std::expected<std::unique_ptr<MeetListener>, std::string> {
      return bind_id(identity::pubkey_hex(identity::public_key(k)));
    };
  }
  void unbind(const std::string& id) {
    std::lock_guard lock(mu_);
    bound_.erase(id);
  }
  std::expected<std::unique_ptr<MeetConn>, std::string> connect(const Json& addr, std::string_view alpn,
                                                                MeetClock::time_point) override {
    // The lock is held through the push, so a listener being destroyed waits in unbind() and its
    // pointer stays good. Locks nest in one order, the Net's and then the listener's.
    std::lock_guard lock(mu_);
    auto it = bound_.find(addr["id"].get<std::string>());
    if (it == bound_.end()) return std::unexpected(std::string("connect failed: no route to endpoint"));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(std::string("socketpair"));
    // The far end is queued for the listener and the near end goes to the caller. A dial therefore
    // succeeds before anyone accepts it, and the deadline argument plays no part.
    it->second->push(Fd(sv[1]));
    dialled_alpns.emplace_back(alpn);
    return std::make_unique<SocketMeetConn>(Fd(sv[0]), closes);
  }
  // Holds successful dials only, in order; a dial to an unbound id returns before it gets here.
  std::vector<std::string> dialled_alpns;

 private:
  std::mutex mu_;
  std::map<std::string, NetListener*> bound_;
};

class NetIncoming final : public MeetIncoming {
 public:
  NetIncoming(Fd fd, std::shared_ptr<CloseLog> log) : fd_(std::move(fd)), log_(std::move(log)) {}
  std::expected<std::unique_ptr<MeetConn>, std::string> complete() override {
    // Moves the descriptor out, so complete() may be called once per incoming connection.
    return std::make_unique<SocketMeetConn>(std::move(fd_), log_);
  }

 private:
  Fd fd_;
  std::shared_ptr<CloseLog> log_;
};

std::optional<std::expected<std::unique_ptr<MeetIncoming>, std::string>> NetListener::accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
  // The queue is checked, not closed_, so connections queued before a close are still handed out.
  // An empty optional means closed and drained.
  if (pending_.empty()) return std::nullopt;
  Fd fd = std::move(pending_.front());
  pending_.pop_front();
  return std::make_unique<NetIncoming>(std::move(fd), net_.closes);
}

void NetListener::close() {
  // Unbinding comes first and outside mu_: connect() takes the Net's lock and then this one, so
  // the reverse nesting here could deadlock. A second call, as from the destructor after an
  // explicit close, does no harm.
  net_.unbind(id_);
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Filling the secret with one repeated byte gives the same identity on every run.
identity::PublicKey key_of(uint8_t b) {
  identity::SecretKey s;
  s.bytes.fill(b);
  return identity::public_key(s);
}

// Must stay above kHostAddr: constants of one source file are initialised in order, and the
// address is built from this key.
const identity::PublicKey kHostKey = key_of(0x44);
const Json kHostAddr{{"id", identity::pubkey_hex(kHostKey)},
                     {"addrs", Json::array({Json{{"Relay", "https://relay.invalid./"}}, Json{{"Ip", "127.0.0.1:4242"}}})}};
constexpr uint64_t kWindow = 58'000'000;

TEST(Meet, JoinerFindsHostWithinOneWindow) {
  for (int64_t host_offset : {0, 1, -1}) {
    SCOPED_TRACE(host_offset);
    Net net;
    auto host_listener = net.bind_id(identity::pubkey_hex(kHostKey));  // the host's real endpoint
    // The cast of -1 wraps, and so does the sum, which gives 57,999,999 as intended.
    auto meet = meet_host("lab", kWindow + static_cast<uint64_t>(host_offset), net.binder());
    ASSERT_TRUE(meet.has_value());
    std::expected<void, MeetError> served;
    std::thread host([&] { served = meet_serve(**meet, kHostAddr); });

    auto conn = meet_join(net, "lab", kWindow);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    host.join();
    EXPECT_TRUE(served.has_value()) << served.error().message();
    EXPECT_EQ(net.dialled_alpns.back(), PAIR_ALPN);  // the ceremony dial goes to the host itself
    // The joiner's last dial is waiting in this queue. Without it, accept() would block.
    auto incoming = host_listener->accept();
    ASSERT_TRUE(incoming && *incoming);
    std::lock_guard lock(net.closes->mu);
    EXPECT_NE(std::ranges::find(net.closes->reasons, "met"), net.closes->reasons.end());
  }
}

// Had the prober closed as soon as it held the address, the host's delayed finish would fail and
// served would carry an error. The probe has to read to the end of the stream first, and its 10 s
// limit leaves room for the one-second delay.
TEST(Meet, TheJoinerClosesOnlyAfterTheHostEndedItsAnswer) {
  Net net;
  net.closes->host_finish_late = true;
  auto meet = meet_host("lab", kWindow, net.binder());
  ASSERT_TRUE(meet.has_value());
  std::expected<void, MeetError> served;
  std::thread host([&] { served = meet_serve(**meet, kHostAddr); });
  auto found = meet_probe(net, meet_endpoint_id(rendezvous_value("lab", kWindow)), std::chrono::milliseconds(10000));
  host.join();
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, kHostAddr);
  EXPECT_TRUE(served.has_value()) << served.error().message();
}

TEST(Meet, HostTwoWindowsAwayIsNotFound) {
  Net net;
  // The joiner tries steps kWindow - 1 to kWindow + 1, so a host at kWindow + 2 has an id it never
  // dials.
  auto meet = meet_host("lab", kWindow + 2, net.binder());
  ASSERT_TRUE(meet.has_value());
  auto conn = meet_join(net, "lab", kWindow);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "rendezvous meet: connect failed: no route to endpoint");
}

TEST(Meet, ClosedMeetEndpointEndsServing) {
  Net net;
  auto meet = meet_host("lab", kWindow, net.binder());
  (*meet)->close();
  auto served = meet_serve(**meet, kHostAddr);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "rendezvous meet: endpoint bind failed: meet endpoint closed");
}

// A meet endpoint whose answer the test writes itself.
std::expected<Json, MeetError> probe_answered_with(std::string reply) {
  Net net;
  // The probe is handed this id directly, so it needs no link to a subnet name or step.
  const identity::PublicKey id = key_of(0x55);
  auto l = net.bind_id(identity::pubkey_hex(id));
  std::thread server([&] {
    auto inc = l->accept();
    auto conn = (**inc)->complete().value();
    auto s = conn->accept_bi().value();
    char probe;
    (void)s->read_exact(&probe, 1);
    (void)s->write_all(reply);
    (void)s->finish();
    // Reads off the rest of the probe before the connection is dropped; on Linux, closing a Unix
    // socket with unread data can reset the peer while it is still reading the reply.
    conn->wait_closed();
  });
  auto r = meet_probe(net, id, std::chrono::milliseconds(5000));
  server.join();
  return r;
}

TEST(Meet, ReplyLengthLimit) {
  std::string addr = json_compact(kHostAddr).value();
  // JSON allows trailing spaces, so padding brings the body to exactly 4096 bytes without changing
  // the address it decodes to.
  std::string padded = addr + std::string(4096 - addr.size(), ' ');
  std::string at_limit;
  pairbytes::put_lp(at_limit, padded);
  auto ok = probe_answered_with(at_limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, kHostAddr);

  std::string over;
  // Only the length is sent, with no body behind it, so the refusal has to come from the number
  // itself.
  pairbytes::put_u32(over, 4097);
  auto big = probe_answered_with(over);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "rendezvous meet protocol error: meet reply too large: 4097");

  std::string junk;
  // An id that is present but not a string is reported as missing.
  pairbytes::put_lp(junk, "{\"id\": 1}");
  EXPECT_EQ(probe_answered_with(junk).error().message(),
            "rendezvous meet protocol error: decode addr: missing field `id`");
}

TEST(Meet, OverlongProbeGetsNoReply) {
  Net net;
  auto meet = meet_host("lab", kWindow, net.binder());
  std::expected<void, MeetError> served;
  std::thread host([&] { served = meet_serve(**meet, kHostAddr); });
  const auto id = meet_endpoint_id(rendezvous_value("lab", kWindow));
  // Dials by hand, since the test has to send a probe of its own making, one byte over the limit
  // of 4096.
  auto conn = net.connect(Json{{"id", identity::pubkey_hex(id)}}, MEET_ALPN, MeetClock::time_point::max()).value();
  auto s = conn->open_bi().value();
  (void)s->write_all(std::string(4097, '\x01'));
  (void)s->finish();
  char c;
  EXPECT_FALSE(s->read_exact(&c, 1).has_value());  // the host wrote nothing
  host.join();
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "rendezvous meet protocol error: read probe: the read is too long (limit 4096)");
}

TEST(Meet, SilentMeetEndpointTimesTheProbeOut) {
  Net net;
  const identity::PublicKey id = key_of(0x66);
  auto l = net.bind_id(identity::pubkey_hex(id));  // accepts nothing, answers nothing
  // The dial itself succeeds, because Net queues it at once; the 50 ms run out while waiting for
  // the reply.
  auto r = meet_probe(net, id, std::chrono::milliseconds(50));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "rendezvous meet protocol error: meet probe timed out");
}

// Refused in turn are cut-off JSON, an id of 2 characters where the host's has 64, and an object
// without addrs.
TEST(Meet, AddressDecoding) {
  EXPECT_TRUE(decode_meet_addr(json_compact(kHostAddr).value()).has_value());
  EXPECT_FALSE(decode_meet_addr("{").has_value());
  EXPECT_FALSE(decode_meet_addr(R"({"id":"ab","addrs":[]})").has_value());
  EXPECT_FALSE(decode_meet_addr(R"({"id":")" + std::string(64, 'a') + R"("})").has_value());
}

}  // namespace
}  // namespace qiv::pairing
