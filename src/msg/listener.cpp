#include "msg/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/local_socket.h"
#include "platform/sockdiag.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/liveregistry.h"
#include "store/perch.h"
#include "store/spool.h"

namespace qiv::msg {

std::expected<MsgListener, std::string> MsgListener::bind(std::string_view id) {
  return bind_in(id, perch::ulkery_root(), std::nullopt);
}

std::expected<MsgListener, std::string> MsgListener::bind_with_poll(std::string_view id, std::chrono::nanoseconds wait) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  if (ms < 0) ms = 0;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  return bind_in(id, perch::ulkery_root(), static_cast<int32_t>(ms));
}

std::expected<MsgListener, std::string> MsgListener::bind_in(std::string_view id, const std::filesystem::path& root,
                                                             std::optional<int32_t> poll_ms) {
  // The id names the perch directory and the registry row: refuse one that could name
  // anything else.
  if (auto valid = validate_endpoint_id(id); !valid)
    return std::unexpected(fmt::format("invalid endpoint id {}: {}", id, valid.error().message()));
  MsgListener l;
  l.id_ = std::string(id);
  l.home_ = root;
  l.perch_dir_ = perch::resolve_under(root, id, perch::ParentHint::Infer());
  l.poll_ms_ = poll_ms;
  auto fd = tcp::listen_loopback(LISTEN_BACKLOG);
  if (!fd) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", fd.error().message));
  // Non-blocking even with a wait: the wait is a poll, and a connection that is reset
  // between the poll and the accept must not leave accept blocking.
  if (auto nb = tcp::set_nonblocking(fd->get(), true); !nb)
    return std::unexpected(fmt::format("Failed to set non-blocking: {}", nb.error().message));
  auto addr = tcp::local_address(fd->get());
  if (!addr) return std::unexpected(fmt::format("Failed to get local address: {}", addr.error().message));
  if (auto r = liveregistry::register_agent(id, *addr, root); !r)
    return std::unexpected(fmt::format("Failed to register address: {}", r.error().text()));
  socklen_t self_len = sizeof l.self_;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&l.self_), &self_len) != 0)
    return std::unexpected(fmt::format("Failed to get local address: {}", io_error_from_errno(errno).message));
  if (auto peers = sockdiag::PeerLookup::open()) l.peers_.emplace(std::move(*peers));
  l.address_ = std::move(*addr);
  l.fd_ = std::move(*fd);
  if (auto db = liveregistry::open(root)) {
    l.registry_.emplace(std::move(*db));
    (void)liveregistry::note_row(*l.registry_, l.id_, root, l.noted_);
  }
  return l;
}

MsgListener& MsgListener::operator=(MsgListener&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::move(o.id_);
    home_ = std::move(o.home_);
    perch_dir_ = std::move(o.perch_dir_);
    address_ = std::move(o.address_);
    poll_ms_ = o.poll_ms_;
    keep_registration = o.keep_registration;
    render_ahead = o.render_ahead;
    fd_ = std::move(o.fd_);
    self_ = o.self_;
    wake_fd_ = o.wake_fd_;
    peers_ = std::move(o.peers_);
    registry_ = std::move(o.registry_);
    noted_ = std::move(o.noted_);
    pending_ = std::move(o.pending_);
    ready_ = std::move(o.ready_);
    kept_ = std::move(o.kept_);
    o.kept_ = std::make_shared<std::vector<Fd>>();
  }
  return *this;
}

MsgListener::~MsgListener() { release(); }

void MsgListener::release() {
  if (!fd_) return;  // moved from, or never bound
  if (!keep_registration) {
    (void)liveregistry::remove_registration(id_, static_cast<uint32_t>(::getpid()), address_, home_);
    // The note now says the endpoint is away, so its senders spool without a lookup.
    // A note that could not be written names a state gone by now and answers nothing.
    std::string seen;
    if (registry_) (void)liveregistry::note_row(*registry_, id_, home_, seen);
    else liveregistry::forget_note(id_, home_);
  }
  ready_.clear();  // their senders hear no answer and spool their copies
  pending_.clear();
  kept_->clear();
  fd_.reset();
  registry_.reset();
}

bool Incoming::sender_waiting() const {
  if (!wants_ack_ || !conn_) return false;
  // Nothing more is due from a waiting sender: any readiness is its hang-up.
  pollfd p{conn_.get(), POLLIN | POLLRDHUP, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

std::vector<bool> Incoming::senders_waiting(std::span<const Incoming> burst) {
  std::vector<bool> out(burst.size(), false);
  std::vector<pollfd> fds;
  std::vector<size_t> of;
  for (size_t i = 0; i < burst.size(); ++i) {
    if (!burst[i].wants_ack_ || !burst[i].conn_) continue;
    fds.push_back(pollfd{burst[i].conn_.get(), POLLIN | POLLRDHUP, 0});
    of.push_back(i);
  }
  if (fds.empty()) return out;
  int n;
  while ((n = ::poll(fds.data(), fds.size(), 0)) < 0 && errno == EINTR) {
  }
  // A failed wait tells nothing: each is asked alone.
  for (size_t k = 0; k < fds.size(); ++k)
    out[of[k]] = n < 0 ? burst[of[k]].sender_waiting() : fds[k].revents == 0;
  return out;
}

bool Incoming::ack() {
  if (!wants_ack_) return true;
  if (!conn_) return false;
  char ack = ACK;
  // A waiting sender has read all it was sent, so its buffer has room: the answer goes at
  // once, and only a full buffer waits (up to the frame timeout).
  ssize_t sent;
  while ((sent = ::send(conn_.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  bool told = sent == 1 ||
              (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
               tcp::write_all(conn_.get(), &ack, 1, tcp::Clock::now() + FRAME_IO_TIMEOUT).has_value());
  if (auto keep = keep_.lock(); told && keep) keep->push_back(std::move(conn_));
  conn_.reset();
  return told;
}

void Incoming::give_back(const std::filesystem::path& perch_dir) {
  if (!wants_ack_) (void)spool::enqueue(perch_dir, frame.from, frame.body, msg_id_);
  conn_.reset();
}

namespace {

uint32_t be32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// The most a connection's buffer holds: a frame of the largest length and its trailer.
constexpr size_t kMaxHeld = 4 + size_t(MAX_FRAME_LEN) + 1 + MSG_ID_LEN;

enum class Parse { More, Whole, Bad };

// A frame whose body is at least this long has its head set apart (see Conn).
constexpr size_t kSplitFrom = 64 * 1024;

// Sets a long frame's head apart once it came whole, the bytes after it moved to a
// buffer of the body's size (with the trailer's room): no more than the first read's
// worth is copied.
void split_head(std::string& head, std::string& bytes) {
  if (!head.empty() || bytes.size() < 8) return;
  const uint32_t n = be32(bytes.data());
  const size_t f = be32(bytes.data() + 4);
  if (n > MAX_FRAME_LEN || n < 4 + f || bytes.size() < 8 + f || n - 4 - f < kSplitFrom) return;
  std::string body;
  body.reserve(n - 4 - f + 1 + MSG_ID_LEN);
  body.append(bytes, 8 + f);
  head.assign(bytes, 0, 8 + f);
  bytes = std::move(body);
}

// Whether the bytes so far (`head`, when set apart, then `bytes`) hold a whole frame and
// its trailer. `closed`: the sender has finished writing, so a missing trailer means it
// asked for nothing. A whole frame takes its body out of `bytes` when its head was set
// apart.
Parse parse(std::string_view head, std::string& bytes, bool closed, MsgFrame& frame, bool& wants_ack,
            std::string& msg_id, size_t checked = 0) {
  const size_t held = head.size() + bytes.size();
  if (held < 4) return closed ? Parse::Bad : Parse::More;
  uint32_t n = be32(head.empty() ? bytes.data() : head.data());
  if (n > MAX_FRAME_LEN) return Parse::Bad;
  size_t end = 4 + static_cast<size_t>(n);
  if (held < end) return closed ? Parse::Bad : Parse::More;
  size_t trailer = held - end;
  if (trailer == 0 && !closed) return Parse::More;
  // A head set apart ends inside the payload: the trailer lies in `bytes`.
  const std::string_view tail = std::string_view(bytes).substr(end - head.size());
  wants_ack = false;
  msg_id.clear();
  if (trailer > 0 && tail[0] == ACK_REQUEST) {
    wants_ack = true;
  } else if (trailer > 0 && tail[0] == ACK_REQUEST_ID) {
    if (trailer < 1 + MSG_ID_LEN) {
      if (!closed) return Parse::More;
      // A cut-off id: the sender still waits for its answer.
      wants_ack = true;
    } else {
      wants_ack = true;
      msg_id = msg_id_text(tail.substr(1, MSG_ID_LEN));
    }
  }
  if (head.empty()) {
    auto decoded = decode_frame(std::string_view(bytes).substr(4, n));
    if (!decoded) return Parse::Bad;
    frame = std::move(*decoded);
    return Parse::Whole;
  }
  std::string body = std::move(bytes);
  body.resize(end - head.size());
  auto decoded = decode_frame(head.substr(4), std::move(body), checked);
  if (!decoded) return Parse::Bad;
  frame = std::move(*decoded);
  return Parse::Whole;
}

}  // namespace

void MsgListener::render_more(Conn& c) const {
  if (c.bad_text) return;
  // The head was set apart only once whole and of a long body (split_head).
  const size_t body_len = be32(c.head.data()) - 4 - be32(c.head.data() + 4);
  const std::string_view body = std::string_view(c.bytes).substr(0, std::min(c.bytes.size(), body_len));
  // UTF-8 up to the start of the last character so far, which may go on in the next read
  // (a look back of at most four bytes, so text without ASCII is not checked again).
  auto byte = [&](size_t i) { return static_cast<unsigned char>(body[i]); };
  size_t upto = body.size();
  for (int k = 0; k < 3 && upto > c.checked && (byte(upto - 1) & 0xC0) == 0x80; ++k) --upto;
  if (upto > c.checked && byte(upto - 1) >= 0xC0) --upto;
  if (upto > c.checked && !utf8::valid(body.substr(c.checked, upto - c.checked))) {
    c.bad_text = true;  // refused once whole: rendering it is wasted
    c.ahead.reset();
    return;
  }
  c.checked = upto;
  if (!c.ahead) c.ahead = std::make_unique<DeliveryRenderer>(std::string_view(c.head).substr(8), body_len);
  c.ahead->advance(body);
}

void MsgListener::accept_pending() {
  const uid_t self_uid = ::geteuid();
  while (pending_.size() < MAX_PENDING) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;  // none pending (or a failure the next wake tries again)
    }
    Fd conn(c);
    // Every local user can reach a loopback port: a connection owned by anyone but this
    // process's user (or root) is closed before a byte of it is read.
    auto owner = peers_ ? peers_->peer_uid(self_, peer) : sockdiag::tcp_peer_uid(conn.get());
    if (!owner || !local_socket::peer_allowed(self_uid, *owner)) continue;
    pending_.push_back(Conn{std::move(conn), {}, tcp::Clock::now() + FRAME_IO_TIMEOUT});
  }
}

std::optional<Incoming> MsgListener::receive(std::chrono::milliseconds wait) {
  if (!fd_) return std::nullopt;
  const auto until = tcp::Clock::now() + wait;
  std::vector<pollfd> fds;
  for (bool first = true;; first = false) {
    // Connections whose message was acknowledged wait for their sender's next frame.
    for (auto& fd : *kept_) {
      if (pending_.size() >= MAX_PENDING) break;  // the rest close: their senders connect again
      pending_.push_back(Conn{std::move(fd), {}, tcp::Clock::now() + KEEP_OPEN});
    }
    kept_->clear();
    if (!ready_.empty()) {
      Incoming in = std::move(ready_.front());
      ready_.pop_front();
      return in;
    }
    auto now = tcp::Clock::now();
    if (!first && now >= until) return std::nullopt;
    // Peers that have not finished in time are let go; a whole frame whose sender kept
    // the connection open without asking for anything still counts.
    std::erase_if(pending_, [&](Conn& c) {
      if (c.deadline > now) return false;
      Incoming in;
      if (parse(c.head, c.bytes, true, in.frame, in.wants_ack_, in.msg_id_, c.checked) == Parse::Whole &&
          !in.wants_ack_) {
        in.conn_ = std::move(c.fd);
        ready_.push_back(std::move(in));
      }
      return true;
    });
    auto next = until;
    for (const auto& c : pending_) next = std::min(next, c.deadline);
    fds.clear();
    fds.push_back(pollfd{fd_.get(), static_cast<short>(pending_.size() < MAX_PENDING ? POLLIN : 0), 0});
    for (const auto& c : pending_) fds.push_back(pollfd{c.fd.get(), POLLIN | POLLRDHUP, 0});
    const size_t conns_end = fds.size();
    if (wake_fd_ >= 0) fds.push_back(pollfd{wake_fd_, POLLIN, 0});
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, ms)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const bool woken = wake_fd_ >= 0 && fds.back().revents != 0;
    // Read before accepting, so the indexes still match the connections polled.
    std::vector<size_t> done;
    for (size_t i = 1; i < conns_end; ++i) {
      if (fds[i].revents == 0) continue;
      Conn& c = pending_[i - 1];
      bool closed = false;
      char buf[65536];
      for (;;) {
        // What of the frame and its trailer is still to come, once its length is known.
        // More than a chunk is read straight into the connection's buffer, in one read,
        // with no bounce through this loop's; a short frame goes through it as it comes.
        size_t rest = 0;
        const size_t held = c.head.size() + c.bytes.size();
        if (held >= 4)
          if (const uint32_t n = be32(c.head.empty() ? c.bytes.data() : c.head.data()); n <= MAX_FRAME_LEN)
            if (const size_t whole = 4 + size_t(n) + 1 + MSG_ID_LEN; whole > held) rest = whole - held;
        ssize_t got = 0;
        size_t want = sizeof buf;
        if (rest > sizeof buf) {
          want = rest;
          const size_t had = c.bytes.size();
          c.bytes.resize_and_overwrite(had + want, [&](char* p, size_t) {
            got = ::recv(c.fd.get(), p + had, want, MSG_DONTWAIT);
            return had + (got > 0 ? static_cast<size_t>(got) : 0);
          });
        } else {
          got = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
          if (got > 0) {
            // Once the frame's length is known its buffer is made that large at once,
            // instead of growing (and copying) by doubling through a long message; a
            // long body gets a buffer of its own once its head is whole (split_head).
            if (held < 4 && held + static_cast<size_t>(got) >= 4) {
              char head[4];
              std::memcpy(head, c.bytes.data(), held);
              std::memcpy(head + held, buf, 4 - held);
              const uint32_t n = be32(head);
              if (n <= MAX_FRAME_LEN && n < kSplitFrom) c.bytes.reserve(4 + size_t(n) + 1 + MSG_ID_LEN);
            }
            c.bytes.append(buf, static_cast<size_t>(got));
            if (c.bytes.size() <= 2 * sizeof buf) split_head(c.head, c.bytes);
          }
        }
        if (got > 0) {
          if (c.head.size() + c.bytes.size() > kMaxHeld) break;
          // A short read took all there was: the next poll says when more comes.
          if (static_cast<size_t>(got) < want) break;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closed = true;  // end of stream, or a reset: nothing more will come
        break;
      }
      if (render_ahead && !c.head.empty()) render_more(c);
      Incoming in;
      switch (parse(c.head, c.bytes, closed, in.frame, in.wants_ack_, in.msg_id_, c.checked)) {
        case Parse::More: continue;
        case Parse::Bad: done.push_back(i - 1); continue;
        case Parse::Whole:
          if (c.ahead && !c.bad_text) in.rendered_ = c.ahead->finish(in.frame.from, in.frame.body);
          in.conn_ = std::move(c.fd);
          in.keep_ = kept_;
          ready_.push_back(std::move(in));
          done.push_back(i - 1);
      }
    }
    for (auto it = done.rbegin(); it != done.rend(); ++it) pending_.erase(pending_.begin() + static_cast<long>(*it));
    if (fds[0].revents & POLLIN) accept_pending();
    if (woken && ready_.empty()) return std::nullopt;
  }
}

std::vector<Incoming> MsgListener::take_ready() {
  std::vector<Incoming> out;
  out.reserve(ready_.size());
  while (!ready_.empty()) {
    out.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  return out;
}

std::optional<Incoming> MsgListener::try_recv() { return receive(std::chrono::milliseconds(0)); }

std::optional<Incoming> MsgListener::recv_poll() {
  auto in = receive(std::chrono::milliseconds(poll_ms_.value_or(DEFAULT_POLL_MS)));
  // A quiet moment: the note of this endpoint's row follows a registry that changed.
  if (!in && registry_) (void)liveregistry::note_row(*registry_, id_, home_, noted_);
  return in;
}

}  // namespace qiv::msg
