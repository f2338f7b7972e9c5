/*
 * Runs the verbs a hosted shell calls for sensory events, drive frames and its tunnel, plus a
 * listing of the adapter's hostable types. The installer binds each verb to a handler; the three
 * link verbs take owner and instance from the proven link holder, not from the id typed on the
 * command line. Payload goes to standard output and status lines to standard error, so a caller
 * can read the data unmixed.
 */
#include "qiv/api/api_shellside.h"

#include <fmt/format.h>
#include <unistd.h>

#include "daemon/shell/drivehub.h"
#include "daemon/shell/hub_tunnel.h"
#include "daemon/shell/shell_frame.h"
#include "daemon/local/transport_names.h"
#include "msg/send.h"
#include "platform/io.h"
#include "qiv/api/api_logs.h"
#include "runtime/manifest.h"
#include "runtime/registry_option.h"
#include "store/perch.h"
#include "store/shellinfo.h"

namespace qiv::api {
namespace {

namespace fs = std::filesystem;
using namespace cli::api_verb;

void out(std::string_view s) { (void)fd_write_all(STDOUT_FILENO, s.data(), s.size()); }

// Puts the separator before an item once the text is non-empty: "a" and "b" give "a, b".
std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) {
    if (!s.empty()) s += ", ";
    s += i;
  }
  return s;
}

// Finds the allowed types in two steps: the instance's perch record names the adapter, and that
// adapter's manifest lists the vocabulary. The id argument appears only in messages.
int api_emit(const Emit& v, const auth::LinkHolder& holder, const fs::path& root) {
  auto info = shellinfo::read_shell_info(perch::shell_instance_dir(root, holder.owner, holder.instance));
  if (!info) {
    print_err(fmt::format("EMIT_REFUSED:{}: shell perch record unreadable\n", v.id));
    return 1;
  }
  auto loaded = registry::load_option(perch::adapters_dir(), info->adapter_name);
  // All three conditions must pass before the shell table is dereferenced below; an adapter of
  // another kind is reported as not registered too.
  if (!loaded || loaded->manifest.adapter.kind != manifest::AdapterKind::Shell || !loaded->manifest.shell) {
    print_err(fmt::format("EMIT_REFUSED:{}: adapter {} not registered\n", v.id, info->adapter_name));
    return 1;
  }
  const auto& types = loaded->manifest.shell->sensory.types;
  if (std::find(types.begin(), types.end(), v.type) == types.end()) {
    print_err(fmt::format("SENSORY_TYPE_UNKNOWN:{}: the shell's sensory vocabulary is [{}]\n", v.type, joined(types)));
    return 1;
  }
  std::string frame = shellchan::sensory_frame(holder.instance, v.type, v.payload);
  // The send is tried only when the owner is ready. Not ready and a failed send both end as a
  // drop, which still exits 0, so the status alone does not show delivery.
  if (msg::is_ready(holder.owner, root) && msg::send_live(holder.owner, "", frame, root)) {
    print_err(fmt::format("SENSORY_DELIVERED:{} -> {} type={}\n", holder.instance, holder.owner, v.type));
  } else {
    print_err(fmt::format("SENSORY_DROPPED:{} type={} (owner {} not live — sensory is never spooled)\n",
                          holder.instance, v.type, holder.owner));
  }
  return 0;
}

// The result has two layers: an error from the hub gives 1, while a successful answer holding no
// frame is an ordinary empty poll and gives 0.
int api_drive_poll(const DrivePoll& v, const auth::LinkHolder& holder) {
  auto got = drivehub::drive_take(daemon::drive_socket_name(), {holder.owner, holder.instance, v.link});
  if (!got) {
    print_err(fmt::format("DRIVE_POLL_FAIL:{}: {}\n", holder.instance, got.error().message));
    return 1;
  }
  if (!*got) {
    print_err(fmt::format("DRIVE_EMPTY:{} (no pending drive)\n", holder.instance));
    return 0;
  }
  out(**got + "\n");
  print_err(fmt::format("DRIVE_DELIVERED:{} owner={}\n", holder.instance, holder.owner));
  return 0;
}


// The stream is resolved before the direction is looked at, so a misspelled direction gives
// NO_TUNNEL and 1 when no tunnel is live, and the usage line with 2 only when one is.
int api_tunnel(const Tunnel& v, const auth::LinkHolder& holder) {
  const std::string socket = daemon::tunnel_socket_name();
  const std::string& id = holder.instance;
  auto stream = tunnelhub::tunnel_resolve(socket, holder.owner, id, tunnelhub::TunnelEnd::Shell, v.link);
  if (!stream) {
    print_err(fmt::format("TUNNEL_FAIL:{}: resolve: {}\n", id, stream.error().message));
    return 1;
  }
  if (!*stream) {
    print_err(fmt::format("NO_TUNNEL:{}: no live tunnel (declare [shell.tunnel] + relink)\n", id));
    return 1;
  }
  if (v.direction == "send") {
    // Reads raw bytes, since a tunnel payload need not be UTF-8. Input is collected to its end
    // before anything is sent, so the sender must close it.
    auto bytes = api::read_stdin_bytes();
    if (!bytes) {
      print_err(fmt::format("TUNNEL_FAIL:{}: stdin read: {}\n", id, bytes.error().message));
      return 1;
    }
    if (auto r = tunnelhub::tunnel_send(socket, **stream, *bytes, false); !r) {
      print_err(fmt::format("TUNNEL_FAIL:{}: send: {}\n", id, r.error().message));
      return 1;
    }
    print_err(fmt::format("TUNNEL_SENT:{} bytes={}\n", id, bytes->size()));
    return 0;
  }
  if (v.direction == "recv") {
    auto got = tunnelhub::tunnel_recv(socket, **stream);
    if (!got) {
      print_err(fmt::format("TUNNEL_FAIL:{}: recv: {}\n", id, got.error().message));
      return 1;
    }
    // Written without an added line feed, unlike a drive frame, because an extra byte would change
    // the stream. An empty buffer is still a success, reported as bytes=0.
    out(got->bytes);
    print_err(fmt::format("TUNNEL_RECV:{} bytes={}{}\n", id, got->bytes.size(), got->finished ? " (eof)" : ""));
    return 0;
  }
  print_err(fmt::format("USAGE: api tunnel <id> <send|recv> --link <token> (got '{}')\n", v.direction));
  return 2;
}

int api_capability(const AgentCtx& ctx) {
  // Must come before the manifest is dereferenced. A manifest with no hostable types prints
  // nothing and still returns 0.
  if (ctx.empty()) {
    print_err("NO_MANIFEST: capability needs --manifest\n");
    return 1;
  }
  std::string text;
  for (const auto& t : ctx.manifest->adapter.hostable_types) text += t + "\n";
  out(text);
  return 0;
}

}  // namespace

void install_shell_side_handlers(Services& s) {
  // Copied so that the emit handler owns its path and does not depend on this Services object
  // staying in place.
  const fs::path root = s.root;
  s.handler<Emit>() = [root](const Call& c) {
    // Guards the dereference on the next line.
    if (!c.link) return 1;  // the dispatcher proves the link before this runs
    return api_emit(std::get<Emit>(c.args.cmd), *c.link, root);
  };
  s.handler<DrivePoll>() = [](const Call& c) {
    if (!c.link) return 1;
    return api_drive_poll(std::get<DrivePoll>(c.args.cmd), *c.link);
  };
  s.handler<Tunnel>() = [](const Call& c) {
    if (!c.link) return 1;
    return api_tunnel(std::get<Tunnel>(c.args.cmd), *c.link);
  };
  s.handler<Capability>() = [](const Call& c) { return api_capability(c.ctx); };
}

}  // namespace qiv::api
