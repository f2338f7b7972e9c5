#include "qiv/subnet/subnet_handlers.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <chrono>

#include "daemon/local/brain.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "daemon/peer/serve/serveprobe.h"
#include "net/subreg_resolve.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/program_pair.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "proto/keys.h"
#include "qiv/api/api_auth.h"
#include "qiv/api/api_logs.h"
#include "qiv/howto/helpfmt.h"
#include "qiv/notif/notif_handlers.h"
#include "qiv/subnet/subnet_code.h"
#include "qiv/subnet/subnet_membership.h"
#include "qiv/subnet/subnet_status.h"
#include "runtime/calling.h"
#include "store/attachment.h"
#include "store/info.h"
#include "store/nodeid.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::subnetcmd {
namespace {

namespace fs = std::filesystem;
using namespace cli::subnet_cmd;

Printed line(int code, std::string text) { return {code, "", std::move(text) + "\n"}; }

std::optional<std::string> own_node_id() {
  auto key = nodeid::read_node_key();
  if (!key) return std::nullopt;
  return identity::pubkey_hex(identity::public_key(*key));
}

// When this node last heard from each peer, as the daemon's registry host records it;
// empty when it has recorded nothing readable.
HeardTable load_heard(const fs::path& registry_dir) {
  auto text = file::read_all(registry_dir / "heard.meta");
  if (!text) return {};
  auto heard = rec::from_text<HeardTable>(*text);
  return heard ? *heard : HeardTable{};
}

// A gossiped label comes from another machine: its control characters are not let
// through to the terminal.
std::optional<std::string> printable(std::optional<std::string> label) {
  if (!label) return label;
  std::string out;
  for (size_t i = 0; i < label->size();) {
    char32_t c = utf8::next(*label, i);
    if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) c = U'?';
    utf8::append(out, c);
  }
  return out;
}

// Which node of the rows reads online. With the daemon's connection list: this node,
// and a node the host holds a connection to that answers a probe over it now (without
// a probe to ask with, the connection alone); a node with no connection is offline,
// whatever the gossip heard of it earlier (the heard table outlives a restart of
// either side). Without the list (no daemon, or no bound endpoint), the gossip's settling
// alone: rows settled Probe read offline, there being no connection to ask over.
std::vector<bool> nodes_online(const std::vector<NodeStatusRow>& rows, const std::optional<Context::NetView>& net,
                               std::string_view own, std::string_view subnet, const probe::Probe& ask) {
  std::vector<bool> online(rows.size(), false);
  if (!net) {
    for (size_t i = 0; i < rows.size(); ++i) online[i] = rows[i].settle == NodeSettle::Online;
    return online;
  }
  std::vector<probe::ProbeItem> items;
  std::vector<size_t> of_item;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].node == own) {
      online[i] = true;
      continue;
    }
    // The newest connection to the node: the list is oldest first.
    std::optional<uint64_t> conn;
    for (const auto& [id, peer] : net->conns)
      if (peer == rows[i].node) conn = id;
    if (!conn) continue;
    items.emplace_back(rows[i].node, fmt::format("{} {}", *conn, subnet));
    of_item.push_back(i);
  }
  std::vector<bool> answers(items.size(), true);
  if (ask && !items.empty()) answers = probe::probe_all(items, PROBE_CEILING, PROBE_CAP, ask);
  for (size_t k = 0; k < items.size(); ++k) online[of_item[k]] = answers[k];
  return online;
}

Printed status_view(const std::optional<std::string>& name, bool nodes, bool hints, const Context& ctx) {
  // A membership list that did not read is no proof of being standalone.
  if (auto why = subnet::SubnetStore::damage_at(perch::subnet_path()))
    return line(1, fmt::format("CORRUPT_STORE:{}: {} \u2014 fix or remove it; until then this node counts as in no "
                               "subnet",
                               perch::subnet_path().string(), *why));
  auto store = subnet::SubnetStore::load();
  if (name && !store.get(*name)) return line(2, fmt::format("NO_SUCH_SUBNET:{}", *name));
  auto roster = roster::RosterStore::load();
  auto registry_dir = subnet_registry::registry_dir();
  auto snapshots = subnet_registry::load_snapshots(registry_dir);
  auto own = own_node_id();

  auto rows = subnet_status_rows(store, snapshots, roster, own, name);
  // The caveat and the node blocks sit with the rows they qualify, the hints last.
  std::string view = render_subnet_status(rows, ctx.daemon_running, false);
  // A member tombstoned this node's key there: it is outside the subnet until it pairs again.
  // A detached one is held but not served, which its row alone does not tell.
  const auto attached = attachment::AttachmentStore::load();
  // A damaged file counts every subnet detached, yet attach refuses to change it: told
  // once, with the cure, rather than as a detached line per subnet.
  if (attached.damage && !rows.empty())
    view += fmt::format("ATTACHMENT_STORE_DAMAGED:{}: {} — fix or remove it; until then every subnet here counts as "
                        "detached\n",
                        attachment::path().string(), *attached.damage);
  for (const auto& r : rows) {
    if (own && roster.is_tombstoned(r.name, *own))
      view += fmt::format("REVOKED:{}: a member revoked this node (its key is tombstoned there); it takes and sends "
                          "none of the subnet's traffic until it pairs again\n",
                          r.name);
    if (!attached.damage && attached.is_detached(r.name))
      view += fmt::format("DETACHED:{}: held here but not served — this node neither advertises into, pairs for nor "
                          "connects to it; `qiv subnet attach {}` serves it again\n",
                          r.name, r.name);
  }
  if (!rows.empty())
    if (auto caveat = daemon_caveat(ctx.daemon_running)) view += "\n" + *caveat;
  if (nodes && !rows.empty()) {
    // The connections the host holds, listed live: what says which node is online.
    std::optional<Context::NetView> net;
    if (ctx.net_conns) net = ctx.net_conns();
    else if (ctx.net_bound && ctx.net_bound()) net.emplace();
    auto heard = load_heard(registry_dir);
    for (const auto& r : rows) {
      if (own && roster.is_tombstoned(r.name, *own)) {
        // Its members no longer take this node's connections: probing them says nothing.
        view += fmt::format("\nSUBNET {}\n  ({}; its nodes are not listed)\n", r.name,
                            attachment::not_served_text(attachment::NotServed::Revoked, r.name));
        continue;
      }
      auto it = snapshots.find(r.name);
      const subnet_registry::SubnetRegistry empty;
      auto settled = node_status_rows(it == snapshots.end() ? empty : it->second, trust_rows(roster, r.name), heard,
                                      own.value_or(""), ctx.now_ms, FRESH_WINDOW_MS);
      std::vector<bool> online = nodes_online(settled, net, own.value_or(""), r.name, ctx.probe);
      std::vector<NodeRow> drawn;
      for (size_t i = 0; i < settled.size(); ++i) {
        settled[i].label = printable(std::move(settled[i].label));
        drawn.push_back({std::move(settled[i]), online[i]});
      }
      view += "\n" + render_node_rows(r.name, drawn);
    }
    // The peer pump's heartbeat with the connections.
    view += "\n";
    if (net) {
      if (net->conns.empty()) view += "connection: no peer connected\n";
      for (const auto& [id, peer] : net->conns) view += fmt::format("connection: {} conn {}\n", peer, id);
    }
    view += connection_lines(net.has_value(), net ? net->pump_tick_ms : std::nullopt, ctx.now_ms, PUMP_STALL_MS);
  }
  if (hints) view += subnet_hint_footer();
  return {0, helpfmt::render_markup(view, ctx.color), ""};
}

// The identity directory and the store, made by root in a home root that belongs to
// the requester, become the requester's; a home root of anyone else is left alone.
std::optional<std::string> hand_to_requester(const deelevate::DropTarget& who) {
  struct stat home{};
  if (::stat(perch::home_root().c_str(), &home) != 0 || home.st_uid != who.uid) return std::nullopt;
  // The store's lock too when this command made it: the requester's daemon takes it.
  const fs::path lock = subnet::lock_path(perch::subnet_path());
  for (const fs::path& p : {perch::identity_dir(), perch::subnet_path(), lock}) {
    if (::fchownat(AT_FDCWD, p.c_str(), who.uid, who.gid, AT_SYMLINK_NOFOLLOW) != 0 && !(p == lock && errno == ENOENT))
      return fmt::format("SUBNET_OWNER_WARN:{}: {} (the store stays root's; run qiv subnet commands elevated)",
                         p.string(), io_error_from_errno(errno).message);
  }
  return std::nullopt;
}

// create and show-code: select, render, save a minted subnet before showing it.
Printed material(const std::optional<std::string>& name, const std::optional<std::string>& mint,
                 const Context& ctx) {
  // A subnet is named in addresses ("subnet:id@node"), whose parts all follow the
  // endpoint-id rules: a name outside them could never be addressed.
  if (mint)
    if (auto valid = validate_endpoint_id(*mint); !valid)
      return line(2, fmt::format("INVALID_ID:{}: {}", api::shown_id(*mint), valid.error().message()));
  // Held to the save: a seed the daemon rotates or adopts meanwhile stays.
  const auto file_lock = subnet::change_lock(perch::subnet_path());
  auto store = subnet::SubnetStore::load();
  auto sel = select_subnet(store, name, mint);
  CodeOutcome o = mint ? subnet_create(sel, ctx.now_secs, ctx.level) : subnet_show_code(sel, ctx.now_secs, ctx.level);
  if (o.persist) {
    // The material of a subnet this node failed to keep must never be shown.
    auto saved = file_lock ? store.save() : std::unexpected(subnet::SubnetStoreError{
                                                subnet::SubnetStoreError::Kind::Io, file_lock.error()});
    if (!saved)
      return line(1, fmt::format("SUBNET_SAVE_FAIL:{}: {}", std::get<selection::Selected>(sel).name,
                                 saved.error().message()));
    if (ctx.requester)
      if (auto warn = hand_to_requester(*ctx.requester)) o.msg += "\n" + *warn;
  }
  // The static front draws no QR (it can open no shared library): said, not left out
  // without a word.
  if (o.out && program_pair::linked_statically())
    o.msg += "\nQR_UNAVAILABLE: the QR encoder could not be loaded: this qiv is linked statically and its companion "
             "program (qiv-dyn) is missing or from another build; the code and URI above pair all the same";
  if (o.exit_code == 0 && ctx.ensure_daemon)
    if (auto up = ctx.ensure_daemon(); !up)
      o.msg += fmt::format("\nDAEMON_START_WARN: {} — a joiner pairs with this machine only while its daemon runs: "
                           "`qiv daemon start`",
                           up.error().message);
  return {o.exit_code, o.out.value_or(""), o.msg + "\n"};
}

// One answer typed on the terminal after a prompt on standard error; none when
// standard input is no terminal or ends first.
std::optional<std::string> prompt(std::string_view question) {
  if (!::isatty(STDIN_FILENO)) return std::nullopt;
  (void)fd_write_all(STDERR_FILENO, question.data(), question.size());
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') break;
    line.push_back(c);
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  return line;
}

bool six_digits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The environment's responder address (an endpoint address as JSON) skips the search:
// the join dials that machine directly.
std::optional<Json> responder_from_env() {
  const char* v = std::getenv("QIV_JOIN_ADDR");
  if (!v || !*v) return std::nullopt;
  Json parsed = Json::parse(v, nullptr, false);
  if (parsed.is_discarded()) return Json(std::string(v));  // the daemon answers with the decoder's words
  return parsed;
}

// Whether a member tombstoned this node's key in the subnet.
bool revoked_from(std::string_view subnet) {
  auto own = own_node_id();
  return own && roster::RosterStore::load().is_tombstoned(subnet, *own);
}

std::optional<subnet::SubnetRecord> held_record(const std::string& name) {
  const auto store = subnet::SubnetStore::load();  // `get` points into it
  const auto* rec = store.get(name);
  return rec ? std::optional(*rec) : std::nullopt;
}

// The daemon's connection ended before its answer (the daemon killed, crashed or
// stopped mid-join; it drops no connection that waits on it otherwise): what the stores
// show instead. The daemon stores the seed, then the roster, then answers: a seed
// stored since the join began is a join that went through here.
Printed join_cut_short(const std::string& name, const IoError& e, const std::optional<subnet::SubnetRecord>& before) {
  if (e.kind != IoKind::UnexpectedEof) return line(1, fmt::format("NET_UNAVAILABLE:join: {}", e.message));
  if (held_record(name) == before)
    return line(1, fmt::format("NET_UNAVAILABLE:join: the daemon ended during the join; nothing was stored — run "
                               "`qiv subnet join {}` again with the current code",
                               name));
  // Started again only if it died: one stopped on purpose meanwhile stays stopped.
  auto up = daemon::restart_if_died();
  return line(1, fmt::format("NET_UNAVAILABLE:join: the daemon ended as the join finished; this node holds the seed "
                             "of '{}' now{} — `qiv subnet status {}` shows its members",
                             name, up && *up == daemon::DaemonLook::Started ? " and its daemon was started again" : "", name));
}

Printed join(const Join& j, const Context& ctx) {
  if (auto refused = elevation::join_elevation_refusal(ctx.level)) return line(1, *refused);
  auto name = j.name ? j.name : prompt("Subnet to join (its name on the member machine): ");
  if (!name || name->empty())
    return line(2, "JOIN_NEEDS_NAME: name the subnet: `qiv subnet join <name> --code <6 digits>`");
  if (auto valid = validate_endpoint_id(*name); !valid)
    return line(2, fmt::format("INVALID_ID:{}: {}", api::shown_id(*name), valid.error().message()));
  // A member joining again would pair with itself: refused before a code is asked for,
  // with nothing changed. A node revoked from the subnet must pair again, so it may.
  if (subnet::SubnetStore::load().get(*name) && !revoked_from(*name))
    return line(2, exists_text(*name));
  auto code = j.code ? j.code : prompt("Current 6-digit code (`qiv subnet show-code` on a member machine): ");
  if (!code || code->empty())
    return line(2, fmt::format("JOIN_NEEDS_CODE:{}: give the current code: `qiv subnet join {} --code <6 digits>`",
                               *name, *name));
  if (!six_digits(*code))
    return line(2, fmt::format("INVALID_CODE:{}: a pairing code is six digits (`qiv subnet show-code` on a member "
                               "machine)",
                               *name));
  if (auto up = daemon::ensure_daemon(); !up) return line(1, fmt::format("DAEMON_START_FAIL: {}", up.error().message));
  auto client = brain::BrainClient::connect(daemon::broker_socket_name(), ctx.now_ms);
  if (!client) return line(1, fmt::format("DAEMON_UNREACHABLE: {}", client.error().message));
  const auto held_before = held_record(*name);
  auto reply = client->pair_join(msg::PairJoinReq{*name, *code, responder_from_env()});
  if (!reply) return join_cut_short(*name, reply.error(), held_before);
  if (reply->ok) return line(0, fmt::format("SUBNET_JOINED:{}: {}", *name, reply->detail));
  return line(1, fmt::format("JOIN_FAILED:{}:{}: {}", *name, reply->class_name.value_or("other"), reply->detail));
}

Printed prune(const Prune& p, const Context& ctx) {
  if (auto refused = elevation::trust_mutation_refusal(ctx.level, "pruning")) return line(1, *refused);
  auto found = resolve_node(roster::RosterStore::load(), p.node);
  if (!found) return found.error();
  return prune_node(*found, ctx.now_ms);
}

// Posts into the subnet named, else the issuer's home subnet.
Printed notify(const Notify& n, const cli::Subnet& cmd) {
  auto issuer = n.from ? n.from : runtime::own_perch_id();
  if (issuer) {
    if (auto valid = validate_endpoint_id(*issuer); !valid)
      return line(2, fmt::format("INVALID_ID:{}: {}", api::shown_id(*issuer), valid.error().message()));
  }
  std::optional<std::string> home;
  if (issuer)
    if (auto info = info::read_info(perch::resolve_perch_path(*issuer, perch::ParentHint::Infer())))
      home = info->home_subnet;
  auto subnet = resolve_notify_subnet(subnet::SubnetStore::load(), n.target, home);
  if (!subnet) return line(1, subnet.error());
  (void)cmd;
  std::string body = n.body ? *n.body : api::read_stdin_bytes().value_or("");
  if (utf8::trim(body).empty()) return line(1, "EMPTY_BODY: the notification text is empty");
  return Printed{cli::notif_post(*subnet, issuer.value_or("user"), utf8::trim(body)), "", ""};
}

}  // namespace

Context current_context() {
  Context ctx;
  ctx.level = elevation::current();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  ctx.now_secs = static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  ctx.now_ms =
      static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  if (deelevate::is_process_elevated()) ctx.requester = deelevate::drop_target(perch::process_env);
  ctx.daemon_running = daemon::is_up();
  ctx.ensure_daemon = [] { return daemon::ensure_daemon_quietly(); };
  ctx.color = helpfmt::color_from_env(helpfmt::Stream::Stdout);
  ctx.net_conns = [running = ctx.daemon_running, stamp = ctx.now_ms] {
    using View = std::optional<Context::NetView>;
    if (!running) return View{};
    return probe::run_bounded(NET_STATUS_BOUND, View{}, [socket = daemon::broker_socket_name(), stamp]() -> View {
      auto client = brain::BrainClient::connect(socket, stamp);
      if (!client) return std::nullopt;
      auto got = client->net_connections();
      if (!got || !got->first.enabled) return std::nullopt;
      Context::NetView out;
      out.pump_tick_ms = got->first.pump_tick_ms;
      for (const auto& c : got->second) {
        out.conns.emplace_back(c.conn_id, c.remote_id_hex);
        if (!c.heard_ms || *c.heard_ms <= IN_TOUCH_HEARD_MS) out.heard_lately.insert(c.remote_id_hex);
      }
      return out;
    });
  };
  // A node the host holds a connection to is asked over that connection (a serve probe:
  // an answer that it serves the subnet; one that detached it reads offline), never
  // over a new one: a connection the peer left without a word
  // stays listed until the transport gives up on it, and only an answer tells. The
  // ceiling bounds the broker's replies too, so a wedged broker costs one ceiling.
  ctx.probe = [running = ctx.daemon_running, stamp = ctx.now_ms](const std::string&, const std::string& over) {
    if (!running) return false;
    uint64_t conn = 0;
    auto sp = over.find(' ');
    auto [end, ec] = std::from_chars(over.data(), over.data() + std::min(sp, over.size()), conn);
    if (ec != std::errc() || sp == std::string::npos) return false;
    auto client = brain::BrainClient::connect_bounded(daemon::broker_socket_name(), stamp, PROBE_CEILING);
    if (!client) return false;
    auto serving = serveprobe::probe(*client, conn, over.substr(sp + 1), PROBE_CEILING);
    return serving && *serving;
  };
  ctx.net_bound = [running = ctx.daemon_running, stamp = ctx.now_ms] {
    if (!running) return false;
    // A broker that does not answer must not hold the view up: it reads as unbound.
    return probe::run_bounded(NET_STATUS_BOUND, false, [socket = daemon::broker_socket_name(), stamp] {
      auto client = brain::BrainClient::connect(socket, stamp);
      if (!client) return false;
      auto status = client->net_status();
      return status && status->enabled;
    });
  };
  return ctx;
}

Printed run(const cli::Subnet& cmd, const Context& ctx) {
  if (!cmd.action) return status_view(std::nullopt, false, true, ctx);
  return std::visit(
      [&](const auto& a) -> Printed {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Status>) {
          return status_view(a.name, a.nodes, false, ctx);
        } else if constexpr (std::is_same_v<T, Create>) {
          return material(std::nullopt, a.name, ctx);
        } else if constexpr (std::is_same_v<T, ShowCode>) {
          return material(a.name, std::nullopt, ctx);
        } else if constexpr (std::is_same_v<T, Join>) {
          return join(a, ctx);
        } else if constexpr (std::is_same_v<T, Leave>) {
          if (auto refused = elevation::trust_mutation_refusal(ctx.level, "leaving")) return line(1, *refused);
          return leave(a);
        } else if constexpr (std::is_same_v<T, Prune>) {
          return prune(a, ctx);
        } else if constexpr (std::is_same_v<T, Revoke>) {
          if (auto refused = elevation::trust_mutation_refusal(ctx.level, "revoking")) return line(1, *refused);
          std::set<std::string, std::less<>> connected;
          // Only a scheduled rotation asks which members this node is in touch with: a
          // connection counts while its peer is heard on it, not while it is merely listed.
          if (!a.force_rotate_seed && ctx.net_conns)
            if (auto view = ctx.net_conns()) connected = std::move(view->heard_lately);
          return revoke(a, own_node_id(), ctx.now_ms, connected);
        } else if constexpr (std::is_same_v<T, Detach>) {
          return detach(a);
        } else if constexpr (std::is_same_v<T, Attach>) {
          return attach(a);
        } else {
          // Every subnet verb has its handler: a new one fails to build until it does.
          static_assert(std::is_same_v<T, Notify>, "a subnet verb without a handler");
          return notify(a, cmd);
        }
      },
      *cmd.action);
}

int subnet_handler(const cli::Subnet& cmd) {
  Printed p = run(cmd, current_context());
  // Result lines and views: a closed pipe is not worth failing the command over.
  (void)fd_write_all(STDOUT_FILENO, p.out.data(), p.out.size());
  (void)fd_write_all(STDERR_FILENO, p.err.data(), p.err.size());
  return p.exit_code;
}

}  // namespace qiv::subnetcmd
