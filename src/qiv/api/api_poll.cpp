#include "qiv/api/api_poll.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/session/resting.h"

#include "msg/render.h"
#include "platform/file.h"
#include "qiv/api/api.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/api_workers.h"
#include "runtime/manifest.h"
#include "store/jsonfile.h"
#include "store/perch.h"
#include "store/spool.h"

namespace qiv::api {

namespace fs = std::filesystem;

namespace {

fs::path perch_of(std::string_view id, const fs::path& root) {
  return perch::resolve_under(root, id, perch::ParentHint::Infer());
}

// A removal that cannot fail visibly: an absent file is the state asked for.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

fs::path sentinel_path(std::string_view id, std::string_view file, const fs::path& root) {
  return perch_of(id, root) / file;
}

int api_state(std::string_view id, std::string_view state, bool no_gate, const fs::path& root) {
  const fs::path idle = sentinel_path(id, kIdleFile, root);
  if (state == "idle") {
    if (auto r = file::touch(idle); !r) {
      print_err(fmt::format("STATE_FAIL:{}: {}\n", id, r.error().message));
      return 1;
    }
    if (!no_gate) (void)file::touch(sentinel_path(id, kEchoGateFile, root));
    print_err(fmt::format("IDLE:{}{}\n", id, no_gate ? " (no-gate)" : " (gate-armed)"));
    return 0;
  }
  if (state == "busy") {
    remove_quietly(idle);
    print_err(fmt::format("BUSY:{}\n", id));
    return 0;
  }
  print_err(fmt::format("USAGE: state must be busy|idle, got {}\n", state));
  return 1;
}

int api_echo_gate(std::string_view id, std::string_view action, const fs::path& root) {
  const fs::path gate = sentinel_path(id, kEchoGateFile, root);
  if (action == "set") {
    if (auto r = file::touch(gate); !r) {
      print_err(fmt::format("ECHO_GATE_FAIL:{}: {}\n", id, r.error().message));
      return 1;
    }
    print_err(fmt::format("ECHO_GATE_SET:{}\n", id));
    return 0;
  }
  if (action == "clear") {
    remove_quietly(gate);
    print_err(fmt::format("ECHO_GATE_CLEAR:{}\n", id));
    return 0;
  }
  print_err(fmt::format("USAGE: echo-gate must be set|clear, got {}\n", action));
  return 1;
}

std::vector<spool::DrainedMsg> poll_drain(std::string_view id, bool include_deferred, const fs::path& root) {
  const fs::path dir = perch_of(id, root);
  // Deferred rows wait for an awake endpoint: a resting one gets its ordinary mail only.
  auto rows = include_deferred && !resting::is_resting(dir) ? spool::drain_all_at(dir) : spool::drain_non_deferred_at(dir);
  if (!rows) return {};
  return std::move(*rows);
}

namespace {

IoResult<> print_drained_line(std::string_view from, std::string_view body) {
  std::string line = msg::render_delivery_text(from, body) + "\n";
  // Written straight to the descriptor: when it returns the line has left this process.
  return fd_write_all(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

bool print_drained(std::string_view from, std::string_view body) { return print_drained_line(from, body).has_value(); }

int api_poll(std::string_view id, bool include_deferred, const fs::path& root) {
  const fs::path dir = perch_of(id, root);
  auto db = spool::open_consumer(dir);
  if (!db) return 0;  // a spool that cannot be opened holds nothing to hand out
  // A spool that broke and was set aside is said; with nothing to hand out, nothing
  // could be read.
  const bool set_aside = jsonfile::report_set_aside(dir / spool::kDbFile);
  // Deferred rows wait for an awake endpoint: a resting one gets its ordinary mail only.
  auto rows = spool::claim(*db, include_deferred && !resting::is_resting(dir));
  if (!rows) return 0;
  if (rows->empty() && set_aside) return 1;
  // Each row is marked delivered only once its line is out; the first line that cannot
  // be written leaves it and the rest in the spool for the next consumer.
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& m = (*rows)[i];
    if (auto w = print_drained_line(m.from, m.body); !w) {
      auto left = std::span<const spool::ClaimedMsg>(*rows).subspan(i);
      (void)spool::release(*db, left);
      print_err(fmt::format("POLL_WRITE_FAIL:{}: standard output: {}; {} message(s) left in the spool\n", id,
                            w.error().message, left.size()));
      return 1;
    }
    (void)spool::finish(*db, m);
  }
  return 0;
}

bool is_idle(std::string_view id, const fs::path& root) { return present(sentinel_path(id, kIdleFile, root)); }

bool echo_gate_armed(std::string_view id, const fs::path& root) {
  return present(sentinel_path(id, kEchoGateFile, root));
}

std::vector<manifest::InjectMethod> inject_channels(const manifest::Manifest* manifest, bool idle) {
  using manifest::InjectMethod;
  std::vector<InjectMethod> out;
  if (manifest && manifest->inject) {
    for (auto m : idle ? manifest->inject->idle : manifest->inject->activity)
      if (m != InjectMethod::Pty) out.push_back(m);
  }
  if (out.empty()) out.push_back(InjectMethod::Hook);
  return out;
}

void install_delivery_handlers(Services& s) {
  using namespace cli::api_verb;
  const fs::path root = s.root;
  s.handler<State>() = [root](const Call& c) {
    const auto& v = std::get<State>(c.args.cmd);
    return api_state(v.id, v.state, v.no_gate, root);
  };
  s.handler<EchoGate>() = [root](const Call& c) {
    const auto& v = std::get<EchoGate>(c.args.cmd);
    return api_echo_gate(v.id, v.action, root);
  };
  s.handler<Poll>() = [root](const Call& c) {
    const auto& v = std::get<Poll>(c.args.cmd);
    return api_poll(v.id, v.include_deferred, root);
  };
}

}  // namespace qiv::api
