#include "daemon/shell/shell_deliver.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/shell/shell_host.h"
#include "daemon/local/transport_names.h"
#include "store/perch.h"
#include "store/spool.h"

namespace qiv::shellchan {

namespace {

// Past every output the session will ever number: no backlog is replayed, and every
// output that arrives reads as already seen and is passed over.
constexpr uint64_t kPastAllOutput = std::numeric_limits<uint64_t>::max();

}  // namespace

std::expected<void, std::string> spool_frame(const fs::path& ulkery, std::string_view owner, std::string_view instance,
                                             std::string_view stamped_line) {
  if (auto r = spool::enqueue(perch::shell_instance_dir(ulkery, owner, instance), "", stamped_line); !r)
    return std::unexpected(fmt::format("spool: {}", r.error().text()));
  return {};
}

std::expected<uint64_t, std::string> deliver(const fs::path& ulkery, std::string_view owner, std::string_view instance) {
  if (auto up = daemon::ensure_daemon(); !up) return std::unexpected(fmt::format("daemon start: {}", up.error().message));
  return deliver_via_broker(daemon::broker_socket_name(), ulkery, owner, instance);
}

std::expected<uint64_t, std::string> deliver_via_broker(std::string_view broker_socket, const fs::path& ulkery,
                                                        std::string_view owner, std::string_view instance) {
  const fs::path dir = perch::shell_instance_dir(ulkery, owner, instance);
  auto pending = spool::pending_at(dir);
  if (!pending) return std::unexpected(fmt::format("peek spool: {}", pending.error().text()));
  if (pending->empty()) return 0;

  auto client = brain::BrainClient::connect(broker_socket, brain::now_stamp());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  auto sessions = client->sessions();
  if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().message));
  const std::string key = instance_key(owner, instance);
  const msg::SessionInfo* session = nullptr;
  for (const auto& s : *sessions) {
    if (s.endpoint == key) {
      session = &s;
      break;
    }
  }
  if (!session) return std::unexpected(fmt::format("no broker session for {} (shell offline?)", key));
  if (auto r = client->subscribe_control(session->session_id, kPastAllOutput); !r)
    return std::unexpected(fmt::format("attach: {}", r.error().message));

  const std::string exited_text = "shell binary exited mid-delivery";
  // The broker acknowledges an input once it is on its way to the program's terminal,
  // and a program that reads the line and exits at once (a close frame) can have its
  // exit reach us first. The row's own answer still follows, since the broker answers
  // every acknowledged input: an acknowledged row counts whichever came first (or it
  // would stay spooled and go again), and no row goes after an exit. The bound only
  // keeps a broker that never answers from holding the delivery.
  constexpr std::chrono::milliseconds kAnswerAfterExit{5000};
  bool exited = false;
  uint64_t delivered = 0;
  for (const spool::PendingMsg& row : *pending) {
    if (exited) return std::unexpected(exited_text);
    const auto op_id = static_cast<uint64_t>(row.id);
    if (auto r = client->input(op_id, row.body + "\n"); !r)
      return std::unexpected(fmt::format("send row {}: {}", row.id, r.error().message));
    for (;;) {
      auto ev = exited ? client->read_event(kAnswerAfterExit) : client->next_event();
      if (!ev && exited) return std::unexpected(exited_text);
      if (!ev) return std::unexpected(fmt::format("read: {}", ev.error().message));
      if (ev->as<msg::ExitEvent>()) {
        exited = true;
        continue;
      }
      if (const auto* err = ev->as<msg::ErrorEvent>())
        return std::unexpected(exited ? exited_text : fmt::format("broker error: {}", err->message));
      const auto* applied = ev->as<msg::AppliedEvent>();
      if (!applied || applied->op_id != op_id) continue;
      const int64_t id = row.id;
      if (auto m = spool::mark_delivered(dir, std::span<const int64_t>(&id, 1)); !m)
        return std::unexpected(fmt::format("mark delivered: {}", m.error().text()));
      ++delivered;
      break;
    }
  }
  return delivered;
}

}  // namespace qiv::shellchan
