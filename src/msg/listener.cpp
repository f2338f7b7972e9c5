#include "msg/listener.h"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/local_socket.h"
#include "platform/sockdiag.h"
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
  l.address_ = std::move(*addr);
  l.fd_ = std::move(*fd);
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
    fd_ = std::move(o.fd_);
  }
  return *this;
}

MsgListener::~MsgListener() { release(); }

void MsgListener::release() {
  if (!fd_) return;  // moved from, or never bound
  if (!keep_registration)
    (void)liveregistry::remove_registration(id_, static_cast<uint32_t>(::getpid()), address_, home_);
  fd_.reset();
}

std::optional<Incoming> MsgListener::read_one(Fd conn) {
  // Every local user can reach a loopback port: a connection owned by anyone but this
  // process's user (or root) is closed before a byte of it is read.
  auto owner = sockdiag::tcp_peer_uid(conn.get());
  if (!owner || !local_socket::peer_allowed(::geteuid(), *owner)) return std::nullopt;
  auto deadline = tcp::Clock::now() + FRAME_IO_TIMEOUT;
  auto frame = read_frame(conn.get(), deadline);
  if (!frame) return std::nullopt;
  Incoming in;
  in.frame = std::move(*frame);
  // The request byte follows the frame in the same write; a sender that asks for nothing
  // has closed by now, so this read ends at once with the end of the stream.
  char request = 0;
  in.wants_ack_ = tcp::read_exact(conn.get(), &request, 1, deadline).has_value() && request == ACK_REQUEST;
  in.conn_ = std::move(conn);
  return in;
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

bool Incoming::ack() {
  if (!wants_ack_) return true;
  if (!conn_) return false;
  char ack = ACK;
  bool told = tcp::write_all(conn_.get(), &ack, 1, tcp::Clock::now() + FRAME_IO_TIMEOUT).has_value();
  conn_.reset();
  return told;
}

void Incoming::give_back(const std::filesystem::path& perch_dir) {
  if (!wants_ack_) (void)spool::enqueue(perch_dir, frame.from, frame.body);
  conn_.reset();
}

std::optional<Incoming> MsgListener::try_recv() {
  if (!fd_) return std::nullopt;
  auto conn = tcp::accept(fd_.get());
  if (!conn) return std::nullopt;
  return read_one(std::move(*conn));
}

std::optional<Incoming> MsgListener::recv_poll() {
  if (!fd_) return std::nullopt;
  int32_t wait = poll_ms_.value_or(DEFAULT_POLL_MS);
  if (!tcp::wait_readable(fd_.get(), std::chrono::milliseconds(wait))) return std::nullopt;
  auto conn = tcp::accept(fd_.get());
  if (!conn) return std::nullopt;
  return read_one(std::move(*conn));
}

}  // namespace qiv::msg
