#include "msg/send.h"

#include <poll.h>

#include <algorithm>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "msg/frame.h"
#include "platform/tcp.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/liveness.h"
#include "store/liveregistry.h"
#include "store/perch.h"
#include "store/proc.h"
#include "store/spool.h"

namespace qiv::msg {
namespace {

namespace fs = std::filesystem;

bool valid_id(std::string_view id) { return validate_endpoint_id(id).has_value(); }

fs::path perch_of(std::string_view target, const fs::path& root) {
  return perch::resolve_under(root, target, perch::ParentHint::Infer());
}

SendResult spooled(const sqlite::Result<>& r) {
  if (!r) return std::unexpected(SendError{fmt::format("spool append failed: {}", r.error().text())});
  return DeliverOutcome::Queued;
}

}  // namespace

std::string_view outcome_name(DeliverOutcome o) {
  switch (o) {
    case DeliverOutcome::Sent: return "Sent";
    case DeliverOutcome::Queued: return "Queued";
    case DeliverOutcome::UnknownTarget: return "UnknownTarget";
    case DeliverOutcome::EmptyBody: return "EmptyBody";
  }
  return "UnknownTarget";
}

bool is_ready(std::string_view target, const fs::path& root) {
  if (!valid_id(target)) return false;
  fs::path dir = perch_of(target, root);
  std::error_code ec;
  if (!fs::exists(dir / "ready", ec)) return false;
  return info::perch_is_online(dir);
}

bool has_perch(std::string_view target, const fs::path& root) {
  if (!valid_id(target)) return false;
  std::error_code ec;
  return fs::exists(perch::info_path_in(perch_of(target, root)), ec);
}

SendResult send(std::string_view target, std::string_view sender, std::string_view body, const fs::path& root,
                const SpoolRelay& relay) {
  std::string_view trimmed = utf8::trim(body);
  if (trimmed.empty()) return DeliverOutcome::EmptyBody;
  // A perch with an info.json is a known target whatever its ready marker says: the
  // marker and the info.json behind it are read only for one without.
  if (!has_perch(target, root) && !is_ready(target, root)) return DeliverOutcome::UnknownTarget;
  return deliver(target, sender, trimmed, root, relay);
}

SendResult deliver(std::string_view target, std::string_view sender, std::string_view body, const fs::path& root,
                   const SpoolRelay& relay) {
  if (!valid_id(target)) return DeliverOutcome::UnknownTarget;
  std::string id = new_msg_id();
  if (send_live_as(target, sender, body, root, id)) return DeliverOutcome::Sent;
  if (relay && relay(target, sender, body, msg_id_text(id))) return DeliverOutcome::Queued;
  const fs::path perch = perch_of(target, root);
  // Over the connection the lookup opened, when the spool is one it can take.
  if (sqlite::Db* db = liveregistry::lookup_connection(root)) {
    auto r = spool::enqueue_attached(*db, perch, sender, body, msg_id_text(id));
    if (!r) return spooled(std::unexpected(r.error()));
    if (*r) return DeliverOutcome::Queued;
  }
  return spooled(spool::enqueue(perch, sender, body, msg_id_text(id)));
}

namespace {

// The connections a sending thread keeps to the listeners it sent to last: a thread that
// sends again to the same listener writes its next frame on the same connection (the
// listener keeps an acknowledged connection open a while for it).
struct KeptConn {
  fs::path root;
  std::string target;
  std::string address;
  Fd fd;
};
constexpr size_t kKeptPerThread = 4;
thread_local std::vector<KeptConn> t_kept;

// The kept connection to this listener, when there is one the listener has not closed.
Fd take_kept(const fs::path& root, std::string_view target, std::string_view address) {
  for (auto it = t_kept.begin(); it != t_kept.end(); ++it) {
    if (it->target != target || it->address != address || it->root != root) continue;
    Fd fd = std::move(it->fd);
    t_kept.erase(it);
    // Nothing is due from the listener between messages: any readiness is its close.
    pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) return Fd();
    return fd;
  }
  return Fd();
}

void keep(const fs::path& root, std::string_view target, std::string_view address, Fd fd) {
  if (t_kept.size() >= kKeptPerThread) t_kept.erase(t_kept.begin());
  t_kept.push_back(KeptConn{root, std::string(target), std::string(address), std::move(fd)});
}

enum class Answer : uint8_t { Acked, None, ClosedFirst };

std::string_view id_trailer(std::string_view msg_id, char (&out)[1 + MSG_ID_LEN]) {
  out[0] = ACK_REQUEST_ID;
  std::copy(msg_id.begin(), msg_id.end(), out + 1);
  return std::string_view(out, sizeof out);
}

// A body from this long on is written from where it lies, between the frame's head and
// its trailer, instead of being copied into one buffer with them.
constexpr size_t kGatherFrom = 64 * 1024;

// One frame on one connection and the listener's answer to it. ClosedFirst: the
// connection was closed (or reset) before any answer, which on a kept connection means
// the listener let it go while idle.
Answer exchange(int fd, std::span<const std::string_view> parts) {
  const auto deadline = tcp::Clock::now() + FRAME_IO_TIMEOUT;
  auto wrote = parts.size() == 1 ? tcp::write_all(fd, parts[0].data(), parts[0].size(), deadline)
                                 : tcp::write_all(fd, parts, deadline);
  if (!wrote)
    return wrote.error().kind == IoKind::TimedOut ? Answer::None : Answer::ClosedFirst;
  char answer = 0;
  auto read = tcp::read_exact(fd, &answer, 1, tcp::Clock::now() + ACK_TIMEOUT);
  if (read) return answer == ACK ? Answer::Acked : Answer::None;
  return read.error().kind == IoKind::TimedOut ? Answer::None : Answer::ClosedFirst;
}

}  // namespace

std::optional<LiveListener> live_listener(std::string_view target, const fs::path& root) {
  if (!valid_id(target)) return std::nullopt;
  // Only the target's own row is looked at: the cost of a send does not grow with the
  // number of listeners. A row is pruned by its process alone: a listener that still runs
  // keeps its row whatever its perch's status text says.
  auto row = liveregistry::agent_row(target, root);
  if (!row) return std::nullopt;
  if (!proc::pid_alive(row->pid)) {
    (void)liveregistry::remove_registration(target, row->pid, row->address, root);
    return std::nullopt;
  }
  auto addr = tcp::parse_addr(row->address);
  if (!addr) return std::nullopt;
  return LiveListener{std::move(row->address), *addr, row->pid};
}

void forget_if_gone(std::string_view target, const LiveListener& listener, const fs::path& root) {
  // A listener that died since the check left its row; a live one that refused keeps it.
  if (!proc::pid_alive(listener.pid))
    (void)liveregistry::remove_registration(target, listener.pid, listener.address, root);
}

std::string frame_with_id(std::string_view sender, std::string_view body, std::string_view msg_id) {
  std::string bytes = frame_bytes(sender, body);
  char trailer[1 + MSG_ID_LEN];
  bytes += id_trailer(msg_id, trailer);
  return bytes;
}

// The live attempt with the message's id in its trailer, so the copy spooled after a
// missing answer is the same message to every consumer.
bool send_live_as(std::string_view target, std::string_view sender, std::string_view body, const fs::path& root,
                  std::string_view msg_id) {
  if (msg_id.size() != MSG_ID_LEN) return false;
  auto row = live_listener(target, root);
  if (!row) return false;
  const tcp::Addr4* addr = &row->addr;
  const bool gather = body.size() >= kGatherFrom;
  std::string bytes = gather ? frame_head(sender, body.size()) : frame_bytes(sender, body);
  char trailer_bytes[1 + MSG_ID_LEN];
  const std::string_view trailer = id_trailer(msg_id, trailer_bytes);
  if (!gather) bytes += trailer;
  const std::string_view whole[] = {bytes};
  const std::string_view gathered[] = {bytes, body, trailer};
  const std::span<const std::string_view> parts = gather ? std::span<const std::string_view>(gathered) : whole;
  // A kept connection the listener closed while this thread was not sending is tried
  // again on a fresh one; the id makes a second copy harmless.
  if (Fd kept = take_kept(root, target, row->address)) {
    switch (exchange(kept.get(), parts)) {
      case Answer::Acked: keep(root, target, row->address, std::move(kept)); return true;
      case Answer::None: return false;  // closed here first: a late reader sees the sender gone
      case Answer::ClosedFirst: break;
    }
  }
  auto conn = tcp::connect(*addr, CONNECT_TIMEOUT);
  if (!conn) {
    forget_if_gone(target, *row, root);
    return false;
  }
  if (exchange(conn->get(), parts) != Answer::Acked) return false;
  keep(root, target, row->address, std::move(*conn));
  return true;
}

bool send_live(std::string_view target, std::string_view sender, std::string_view body, const fs::path& root) {
  return send_live_as(target, sender, body, root, new_msg_id());
}

SendResult queue_deferred(std::string_view target, std::string_view sender, std::string_view body,
                          const fs::path& root) {
  std::string_view trimmed = utf8::trim(body);
  if (trimmed.empty()) return DeliverOutcome::EmptyBody;
  if (!has_perch(target, root)) return DeliverOutcome::UnknownTarget;
  return spooled(spool::enqueue_deferred(perch_of(target, root), sender, trimmed));
}

}  // namespace qiv::msg
