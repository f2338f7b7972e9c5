/*
 * Turns a session into a bound endpoint, either directly through api_bind or in two steps:
 * api_seed stores a seed with the daemon under a pid, and bind_from_seed later takes it and fills
 * a request from it. Both routes meet in bind_core, which checks for a live holder, settles the
 * subnet, then writes the record, the marker and the token in that order. Refusals travel back as
 * BindError values and become text only in bind_error_line. Exchanges with the daemon run through
 * bounded, so a silent daemon costs a limited wait.
 */
#include "qiv/api/bind.h"

#include <cerrno>

#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "msg/send.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/resurface.h"
#include "runtime/manifest.h"
#include "store/home.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/proc.h"
#include "store/sessions.h"
#include "store/subnet.h"
#include "store/timefmt.h"
#include "store/visibility.h"

namespace qiv::api {

namespace fs = std::filesystem;
using namespace bind_error;

namespace {

// A daemon that accepted the connection but never answers must not hold a hook forever.
constexpr std::chrono::seconds SEED_EXCHANGE_LIMIT{10};

// Runs the exchange on a detached thread and waits for its answer up to the limit. The thread
// shares ownership of the task, so the task outlives this call after a timeout, and a future from
// a packaged_task does not block when destroyed, as one from std::async would. A timeout cancels
// nothing: the exchange may still finish later, so what it uses must be captured by value.
template <class T>
IoResult<T> bounded(std::function<IoResult<T>()> exchange) {
  auto task = std::make_shared<std::packaged_task<IoResult<T>()>>(std::move(exchange));
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (answer.wait_for(SEED_EXCHANGE_LIMIT) != std::future_status::ready)
    return io_fail(IoKind::TimedOut, fmt::format("the daemon did not answer within {} s", SEED_EXCHANGE_LIMIT.count()));
  return answer.get();
}

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (ec) return std::nullopt;
  return utf8::lossy(dir.string());
}

}  // namespace

std::optional<std::string> worker_id_refusal(std::string_view id, std::string_view endpoint_type,
                                             const fs::path& root) {
  // Other endpoint types are not held to the worker name form here.
  if (endpoint_type != "worker") return std::nullopt;
  // A worker's perch sits inside its parent's, found again from the id alone: an id of
  // any other shape would land at the top level, and one naming no endpoint would
  // make up a parent directory.
  if (!perch::is_worker_name(id)) return "a worker id is its parent's id followed by -w and digits";
  // For `a-w3` the parent is `a`, which must already have a perch under root.
  auto parent = perch::nested_parent(id, perch::NestKind::Worker);
  if (!parent || !msg::has_perch(*parent, root))
    return fmt::format("the parent {} of this worker has no perch on this node", parent.value_or(""));
  return std::nullopt;
}

// Does nothing without a manifest or a psyche_init role. It needs the perch record to exist, so
// callers run it after the bind; a failure is printed and does not undo the bind.
void mark_online_for_psyche(std::string_view id, const manifest::Manifest* manifest, const fs::path& perch_dir) {
  if (!manifest || !manifest->session.psyche_init) return;
  if (auto r = info::set_status(perch_dir, "online"); !r)
    print_err(fmt::format("LIVE_ONLINE_FAIL:{}: {}\n", id, r.error().message));
}

std::string bind_error_line(const BindError& e) {
  // One overload for each alternative: std::visit does not compile if BindError gains a kind that
  // has no line here. Each line carries its own newline.
  struct V {
    std::string operator()(const NoSeed& v) const { return fmt::format("NO_SEED:{} (no seed for this parent pid)\n", v.pid); }
    std::string operator()(const StaleSeed& v) const {
      return fmt::format("STALE_SEED:{} (anchor process is dead)\n", v.pid);
    }
    std::string operator()(const EmptySession&) const { return "EMPTY_SESSION: seed carried no session id\n"; }
    std::string operator()(const Conflict& v) const {
      return fmt::format("CONFLICT:{} is live under session {}\n", v.id, v.held);
    }
    std::string operator()(const Home& v) const { return fmt::format("HOME_REFUSED: {}\n", v.text); }
    std::string operator()(const Io& v) const { return fmt::format("BIND_IO: {}\n", v.text); }
  };
  return std::visit(V{}, e);
}

void print_bind_error(const BindError& e) { print_err(bind_error_line(e)); }

// Only errors from bind_core's directory and file writes carry an os_code. Those from take_seed
// leave it 0, so a daemon that cannot be reached is not mistaken for a full disk.
bool out_of_space(const BindError& e) {
  const auto* io = std::get_if<Io>(&e);
  return io && (io->os_code == ENOSPC || io->os_code == EDQUOT);
}

SeedLink default_seed_link() {
  SeedLink link;
  link.ensure_daemon = [] { return daemon::ensure_daemon(); };
  link.socket_name = daemon::seed_socket_name(perch::home_root().string());
  return link;
}

std::string unix_seconds_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? "0" : std::to_string(secs.count());
}

// An end of file where an acknowledgement was due gets its own advice; other errors pass their
// message on. The text has no newline, which api_seed adds.
std::string seed_fail_text(uint32_t pid, const IoError& e) {
  if (e.kind == IoKind::UnexpectedEof)
    return fmt::format(
        "SEED_FAIL:{}: the daemon did not acknowledge the seed (a stale pre-0.9.0 broker cannot read the new seed "
        "format) — run `qiv daemon stop`, then retry (the broker restarts on the next `qiv api` call)",
        pid);
  return fmt::format("SEED_FAIL:{}: {}", pid, e.message);
}

std::expected<std::string, BindError> bind_core(const BindRequest& req, const fs::path& root) {
  const fs::path dir = perch::resolve_under(root, req.id, perch::ParentHint::Infer());
  auto prior = info::read_info(dir);

  if (prior) {
    // A conflict needs a running process and a different, non-empty session. If session `s1` holds
    // the perch with a running pid, a bind from `s2` is refused while `s1` may bind again; once
    // that process is gone, `s2` may take the perch over.
    auto pid = info::read_pid(dir);
    if (pid && proc::pid_running(*pid) && !prior->session_id.empty() && prior->session_id != req.session_id)
      return std::unexpected(Conflict{req.id, prior->session_id});
  }

  // "live_agent" is also the request's default type, so it does not override a recorded state: a
  // perch recorded as "worker" stays "worker". Another type replaces the state.
  std::string state = req.endpoint_type;
  if (req.endpoint_type == "live_agent" && prior && !prior->state.empty()) state = prior->state;
  auto next = info::InfoJson::make(req.id, unix_seconds_text(), static_cast<uint32_t>(::getpid()), req.session_id,
                                   state);
  next.parent_pid = req.anchor;
  // A bind is the endpoint at work: a new notification goes to the most recently active.
  next.last_active_ms = clock::wall_ms();

  // The home subnet is settled before anything is created, so a refusal leaves no trace.
  auto subnets = subnet::SubnetStore::load();
  auto vis = visibility::VisibilityStore::load();
  // These views point into req, which outlives the call. An empty subnet is still passed on as a
  // request, while an empty adapter counts as none.
  std::optional<std::string_view> requested;
  if (req.subnet) requested = *req.subnet;
  std::optional<std::string_view> adapter;
  if (req.adapter && !req.adapter->empty()) adapter = *req.adapter;
  auto assigned = home::resolve_home_subnet(next, prior ? &*prior : nullptr, subnets, vis, requested, adapter);
  if (!assigned) return std::unexpected(Home{assigned.error().message()});

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Io{ec.message(), ec.value()});
  // The visibility store is saved only when the subnet step returned true, and only once the
  // directory exists. A failed save does not stop the bind.
  if (*assigned) (void)vis.save();

  // Keep on a perch with no prior record leaves the flag unset rather than false.
  switch (req.hosting) {
    case Hosting::NotControllable: next.controllable = false; break;
    case Hosting::Controllable: next.controllable = true; break;
    case Hosting::Keep: next.controllable = prior ? prior->controllable : std::nullopt; break;
  }
  // A caller that could not tell its directory does not erase the one recorded before.
  next.cwd = req.cwd ? req.cwd : (prior ? prior->cwd : std::nullopt);

  // The record goes first, so the marker is not created for a perch whose record failed to be
  // written: live_child_paths wants both.
  if (auto r = info::write_info(dir, next); !r) return std::unexpected(Io{r.error().message, r.error().code});
  if (auto r = file::touch(dir / "ready"); !r) return std::unexpected(Io{r.error().message, r.error().code});
  if (!req.session_id.empty())
    (void)sessions::append_session(dir, sessions::SessionEntry{timefmt::now_utc(), req.session_id,
                                                               sessions::SessionTrigger::Boot, next.cwd});

  // The stored token goes to the session that holds the perch, or to a caller that
  // already knows it; anyone else binding over the perch gets a fresh one.
  auto token = auth::read_token(dir);
  if (token && prior && !prior->session_id.empty() && prior->session_id != req.session_id &&
      !(req.proof.token && auth::ct_eq(*req.proof.token, *token)))
    token.reset();
  // Suppose `s1` left token T and its process is gone. `s1` binding again gets T, `s2` showing T
  // gets T, and `s2` without it gets a new token, which replaces T on disk.
  std::string out = token ? *token : auth::mint_token();
  if (auto r = auth::write_token(dir, out); !r) return std::unexpected(Io{r.error().message, r.error().code});
  return out;
}

// There are three outcomes: an error when the daemon fails, an empty optional when it holds no
// seed for this anchor, or the seed itself. An empty ensure_daemon skips the start.
std::expected<std::optional<seedmap::Seed>, BindError> take_seed(uint32_t anchor, const SeedLink& link) {
  if (link.ensure_daemon)
    if (auto r = link.ensure_daemon(); !r) return std::unexpected(Io{fmt::format("daemon unavailable: {}", r.error().message)});
  std::string name = link.socket_name;
  // The name is copied into the exchange because its thread may outlive this call.
  auto got = bounded<std::optional<seedmap::Seed>>([name, anchor] { return seedmap::take(name, anchor); });
  if (!got) return std::unexpected(Io{got.error().message});
  return std::move(*got);
}

std::expected<std::string, BindError> bind_from_seed(std::string_view id, uint32_t anchor,
                                                     std::optional<std::string> subnet,
                                                     std::optional<std::string> adapter, const SeedLink& link,
                                                     const fs::path& root) {
  // The seed is consumed here and no refusal below puts it back, so a retry needs a new one from
  // api_seed.
  auto seed = take_seed(anchor, link);
  if (!seed) return std::unexpected(seed.error());
  if (!*seed) return std::unexpected(NoSeed{anchor});
  const auto& s = **seed;
  if (s.session_id.empty()) return std::unexpected(EmptySession{});
  // A seed whose anchor process has died belongs to a session that is over, so it must not bind
  // the endpoint.
  if (!proc::pid_alive(s.parent_pid)) return std::unexpected(StaleSeed{s.parent_pid});
  // endpoint_type keeps its default, so a recorded state survives, and proof stays empty, so a
  // different session cannot obtain the stored token this way.
  BindRequest req;
  req.id = std::string(id);
  req.session_id = s.session_id;
  req.anchor = s.parent_pid;
  if (adapter && !adapter->empty()) req.adapter = std::move(adapter);
  req.subnet = std::move(subnet);
  req.hosting = Hosting::NotControllable;
  req.cwd = s.cwd;
  return bind_core(req, root);
}

int api_seed(uint32_t pid, std::string_view session_id, const SeedLink& link) {
  if (session_id.empty()) {
    print_err("USAGE: seed requires a non-empty --session-id\n");
    return 1;
  }
  seedmap::Seed seed;
  seed.parent_pid = pid;
  seed.session_id = std::string(session_id);
  // Backslashes become slashes, so `C:\work` is stored as `C:/work`. When the directory cannot be
  // read, cwd stays unset and bind_core falls back to the prior record's.
  if (auto cwd = current_dir_text()) {
    std::string c = *cwd;
    for (char& ch : c)
      if (ch == '\\') ch = '/';
    seed.cwd = std::move(c);
  }
  seed.created = unix_seconds_text();
  if (link.ensure_daemon)
    if (auto r = link.ensure_daemon(); !r) {
      print_err(fmt::format("SEED_FAIL:{}: daemon unavailable: {}\n", pid, r.error().message));
      return 1;
    }
  std::string name = link.socket_name;
  // The seed is captured by copy for the detached thread, and success becomes std::monostate
  // because bounded expects a value.
  auto put = bounded<std::monostate>([name, seed]() -> IoResult<std::monostate> {
    if (auto r = seedmap::put(name, seed); !r) return std::unexpected(r.error());
    return std::monostate{};
  });
  if (!put) {
    print_err(seed_fail_text(pid, put.error()) + "\n");
    return 1;
  }
  print_err(fmt::format("SEEDED:{}\n", pid));
  return 0;
}

int api_bind(const cli::api_verb::Bind& verb, const std::optional<std::string>& adapter, const SeedLink&,
             const fs::path& root, const manifest::Manifest* manifest) {
  if (auto v = validate_endpoint_id(verb.id); !v) {
    print_err(fmt::format("INVALID_ID:{}: {}\n", shown_id(verb.id), v.error().message()));
    return 1;
  }
  if (auto refusal = worker_id_refusal(verb.id, verb.endpoint_type, root)) {
    print_err(fmt::format("INVALID_ID:{}: {}\n", shown_id(verb.id), *refusal));
    return 1;
  }
  // The first source that is present wins, even when it is empty: an empty --set-session-id is not
  // replaced by $ULK_SESSION_ID but ends in the usage error.
  std::optional<std::string> session;
  if (verb.bind_session) session = verb.bind_session;
  else if (verb.auth.session_id) session = verb.auth.session_id;
  else if (auto env = perch::process_env("ULK_SESSION_ID")) session = env;
  if (session && session->empty()) session.reset();
  if (!session) {
    print_err("USAGE: bind needs --set-session-id (or $ULK_SESSION_ID)\n");
    return 1;
  }
  BindRequest req;
  req.id = verb.id;
  req.session_id = *session;
  // Without a parent pid, this process serves as its own anchor.
  req.anchor = proc::current_parent_pid().value_or(static_cast<uint32_t>(::getpid()));
  if (adapter && !adapter->empty()) req.adapter = adapter;
  req.subnet = verb.subnet;
  req.endpoint_type = verb.endpoint_type;
  // A live agent bound directly is marked controllable; other types keep what the prior record
  // says.
  req.hosting = verb.endpoint_type == "live_agent" ? Hosting::Controllable : Hosting::Keep;
  std::error_code ec;
  auto dir = fs::current_path(ec);
  if (!ec) req.cwd = utf8::lossy(dir.string());
  req.proof.token = auth::AuthProof::from_flags(verb.auth.token, std::nullopt).token;
  auto token = bind_core(req, root);
  if (!token) {
    print_bind_error(token.error());
    return 1;
  }
  print_err(fmt::format("BOUND:{} token={}\n", verb.id, *token));
  if (verb.endpoint_type == "live_agent")
    mark_online_for_psyche(verb.id, manifest, perch::resolve_under(root, verb.id, perch::ParentHint::Infer()));
  // The bind already stands and its token is printed, so what these two steps do leaves the exit
  // status at 0.
  queue_shell_context(verb.id, root);
  (void)resurface_notifs(verb.id, ResurfaceRoute::Send, root);
  return 0;
}

}  // namespace qiv::api
