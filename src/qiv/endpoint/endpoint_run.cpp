/*
 * Turns an adapter name and an endpoint id into a running session held by the broker. The request
 * is checked and the command line is built first; only then is the daemon started and asked for
 * its sessions. An id that already has a session skips the spawn, otherwise the spawn request and
 * the launch seed go out in that order. The broker connection is closed before control passes to
 * the remote-control command, whose status becomes the result unless --start ended the run
 * earlier.
 */
#include "qiv/endpoint/endpoint_run.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/seedmap.h"
#include "daemon/local/transport_names.h"
#include "platform/io.h"
#include "proto/identity.h"
#include "proto/keys.h"
#include "qiv/howto/helpfmt.h"
#include "qiv/picker/picker_cmd.h"
#include "qiv/rc/rc.h"
#include "runtime/registry_option.h"
#include "runtime/roles.h"
#include "runtime/template.h"
#include "store/perch.h"
#include "store/seed.h"

namespace qiv::cli {

namespace {

namespace fs = std::filesystem;

constexpr uint16_t kDefaultRows = 30;
constexpr uint16_t kDefaultCols = 100;

// Hands back the code it was given, so a caller can report and return in one statement. Where the
// result is dropped, as with SEED_PUT_FAIL, the run goes on.
int line(int code, std::string_view text) {
  std::string s = std::string(text) + "\n";
  (void)fd_write_all(STDERR_FILENO, s.data(), s.size());
  return code;
}

// The secret generator serves as the source of randomness: the first 16 bytes, written as hex,
// give a 32-character id.
std::string mint_session_id() {
  auto secret = identity::generate_secret();
  const auto& b = identity::secret_bytes(secret);
  return identity::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), 16));
}

// Returns rows, then columns. Standard output is asked first, then standard input, so a run with
// redirected output can still take the size of the terminal it reads from. A size with a zero in
// it counts as unknown.
std::pair<uint16_t, uint16_t> spawn_size() {
  struct winsize ws{};
  for (int fd : {STDOUT_FILENO, STDIN_FILENO})
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) return {ws.ws_row, ws.ws_col};
  return {kDefaultRows, kDefaultCols};
}

// The adapter's own tree (the registry's copy), else the directory it was registered from.
fs::path adapter_tree(const registry::AdapterRecord& record) {
  fs::path copy = perch::adapters_dir() / record.name;
  std::error_code ec;
  // A directory without manifest.toml does not count as a copy. A failed check goes into ec
  // instead of throwing and also leads to source_dir.
  if (fs::exists(copy / "manifest.toml", ec)) return copy;
  return fs::path(record.source_dir);
}

// The adapter's idle-translation helper, found as `adapter translate-proof` finds it: in
// the adapter's own tree, else in the directory it was registered from. Absolute when
// found, so the broker runs this file whatever its own working directory; a helper found
// nowhere is still named, and the broker says it could not start it and types raw.
std::optional<std::string> translation_binary(const registry::MergedOption& option) {
  const auto& section = option.manifest.message_idle_translation_binary;
  // No helper section means no helper at all, which differs from a helper that is named but found
  // nowhere: that one still yields a path.
  if (!section) return std::nullopt;
  std::error_code ec;
  auto program = runtime::resolve_program(section->path, registry::adapter_tree(perch::adapters_dir(), option.record));
  if (!fs::is_regular_file(program, ec)) program = runtime::resolve_program(section->path, option.record.source_dir);
  if (fs::is_regular_file(program, ec)) {
    if (auto abs = fs::absolute(program, ec); !ec) program = abs;
  }
  return program.string();
}

}  // namespace

int endpoint_run(const endpoint_cmd::Run& run) {
  if (!run.adapter && !run.id) {
    // Both ends must be terminals. A picker that returns no status falls through to the usage
    // line.
    if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1)
      if (auto rc = picker::picker_command()) return *rc;
    return line(2, "USAGE: endpoint run without --adapter and --id opens the picker, which needs an interactive "
                   "terminal; pass both --adapter <adapter>[:profile] and --id <id>");
  }
  if (!run.adapter || !run.id)
    return line(2, "USAGE: endpoint run needs both --adapter <adapter>[:profile] and --id <id> (or neither, for the "
                   "picker)");
  const std::string& id = *run.id;
  // Tested ahead of the id rule so that a qualified address such as bob@lab gets the LOCAL_ONLY
  // line and not a complaint about its characters.
  if (id.find('@') != std::string::npos || id.find(':') != std::string::npos)
    return line(1, fmt::format("LOCAL_ONLY: endpoint run brings an endpoint up on this node; '{}' is a qualified "
                               "address",
                               id));
  if (auto v = validate_endpoint_id(id); !v) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: {}", id, v.error().message()));
  // Later code asks only whether resume is set, so an empty value would otherwise become the
  // session id.
  if (run.resume && run.resume->empty()) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: empty --resume session id", id));

  auto option = registry::load_option(perch::adapters_dir(), *run.adapter);
  if (!option) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: adapter '{}': {}", id, *run.adapter, option.error().display()));
  if (option->record.kind != manifest::AdapterKind::Harness)
    return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: adapter '{}' is not a harness adapter", id, *run.adapter));
  const auto& session_table = option->manifest.session;
  // A resume request on a manifest without a resume role runs the self role, still with the
  // session id the caller gave.
  const bool use_resume_role = run.resume && session_table.resume.has_value();
  const char* role_name = use_resume_role ? "resume" : "self";
  runtime::SessionRuntime rt(session_table, adapter_tree(option->record));
  auto role = runtime::role_table(rt, role_name);
  if (!role) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: {}", id, role.error().message()));

  const std::string session_id = run.resume ? *run.resume : mint_session_id();
  // This ec is read again when the spawn request and the seed are filled in: a failed lookup puts
  // "." in the cwd key but leaves the caller's directory out of both. Do not reuse the variable in
  // between.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  runtime::Keys keys{{"id", id}, {"session_id", session_id}, {"adapter_name", option->record.name},
                     {"cwd", ec ? std::string(".") : cwd.string()}};
  auto prepared = runtime::role_command(rt, **role, keys);
  if (!prepared) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: {}", id, prepared.error().message()));
  const auto& argv = prepared->command.argv;
  // Guards argv.front() and the begin() + 1 range below, which need at least one element.
  if (argv.empty()) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: command template produced an empty command", id));

  // Comes after the checks on the request, so a bad id, adapter or template does not start the
  // daemon.
  if (auto up = daemon::ensure_daemon(); !up) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: daemon start: {}", id, up.error().message));
  const std::string socket = daemon::broker_socket_name();
  bool live = false;
  {
    auto client = brain::BrainClient::connect(socket, brain::now_stamp());
    if (!client) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: broker connect: {}", id, client.error().message));
    auto sessions = client->sessions();
    if (!sessions) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: list sessions: {}", id, sessions.error().message));
    // One session with this id is enough. The command and session id prepared above then go
    // unused, so --resume has no effect on a session that is already running.
    for (const auto& s : *sessions) live = live || s.endpoint == id;
    if (!live) {
      msg::SpawnReq req;
      // The first element is the program and the rest are its arguments: {"tool", "-c", "x"} gives
      // program "tool" and args {"-c", "x"}.
      req.program = argv.front();
      req.args.assign(argv.begin() + 1, argv.end());
      auto [rows, cols] = spawn_size();
      req.rows = rows;
      req.cols = cols;
      req.endpoint = id;
      // The role's directory wins over the caller's; with neither, req.cwd stays as constructed.
      if (prepared->command.cwd) req.cwd = prepared->command.cwd->string();
      else if (!ec) req.cwd = cwd.string();
      for (const auto& e : prepared->command.env)
        if (e.value) req.env[e.name] = *e.value;
      // Assigned after the adapter's own variables, so these three values replace any the template
      // set under the same names.
      req.env["QIV_ENDPOINT_ID"] = id;
      req.env["ULK_SESSION_ID"] = session_id;
      req.env["QIV_HOME"] = perch::home_root().string();
      req.translation_binary = translation_binary(*option);
      auto spawned = client->spawn(req);
      if (!spawned) return line(1, fmt::format("ENDPOINT_RUN_FAIL:{}: broker spawn: {}", id, spawned.error().message));
      // The harness's listener binds under this process and takes the seed.
      if (spawned->pid) {
        // The seed needs the pid the broker reported, so it can only follow the spawn. Failing to
        // store it is reported but does not fail the run, since the harness has already been
        // started.
        auto seed = seed::make_seed(*spawned->pid, session_id);
        if (!ec) seed.cwd = seed::seed_cwd(cwd.string());
        if (auto p = seedmap::put(daemon::seed_socket_name(), seed); !p)
          line(0, fmt::format("SEED_PUT_FAIL:{}: {}", id, p.error().message));
      }
    }
  }  // the spawning connection lets go of the session here
  const bool color = helpfmt::color_from_env(helpfmt::Stream::Stderr);
  // With --start both outcomes exit 0 without attaching. Without it, a live session is announced
  // and the call below attaches to it just as to a new one.
  if (live && run.start)
    return line(0, helpfmt::render_markup(fmt::format("ENDPOINT_RUN_LIVE:{} (already running — attach with `qiv rc {}`)", id, id), color));
  if (run.start)
    return line(0, helpfmt::render_markup(fmt::format("ENDPOINT_RUN_STARTED:{} (attach with `qiv rc {}`)", id, id), color));
  if (live) line(0, helpfmt::render_markup(fmt::format("ENDPOINT_RUN_LIVE:{} (already running — attach with `qiv rc {}`)", id, id), color));
  return rc::rc_command(id, run.view, false, true);
}

}  // namespace qiv::cli
