/*
 * Gathers what is known of this node and prints it as the status view. status_handler fills one
 * NodeFacts from two sources: a running daemon, asked over its broker socket for network state,
 * connections and sessions, and the home's own stores, read for subnets, roster, endpoints and
 * config problems. render then turns that record into text. The daemon's share may be absent and
 * the stores are read regardless, so a stopped or silent daemon still gets a view.
 */
#include "qiv/daemon/node_status.h"

#include <set>

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/local/brain.h"
#include "daemon/local/config.h"
#include "daemon/local/daemon_start.h"
#include "daemon/local/transport_names.h"
#include "platform/io.h"
#include "qiv/endpoint/hosted.h"
#include "qiv/subnet/probe.h"
#include "qiv/subnet/subnet_status.h"
#include "proto/keys.h"
#include "store/attachment.h"
#include "store/nodeid.h"
#include "store/perch.h"
#include "store/subnet.h"

namespace qiv::nodestatus {

namespace {

// Covers the connect and both requests together, not each one separately.
constexpr std::chrono::milliseconds ASK_BOUND{3000};

// Joins the values of the one-key objects under "addrs" with spaces, dropping the keys:
// [{"A":"x"},{"B":7}] gives "x 7". Entries of another shape are skipped, and a missing list gives
// an empty string.
std::string addr_list(const Json& addr) {
  std::string out;
  if (!addr.is_object() || !addr.contains("addrs")) return out;
  for (const auto& t : addr["addrs"]) {
    if (!t.is_object() || t.size() != 1) continue;
    const Json& value = t.begin().value();
    out += (out.empty() ? "" : " ") + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

// The subnets a connected peer is a live member of here.
std::vector<std::string> peer_subnets(const NodeFacts& f, const std::string& peer) {
  std::vector<std::string> out;
  for (const auto& s : f.subnets)
    if (f.roster.is_member(s.name, peer)) out.push_back(s.name);
  return out;
}

}  // namespace

std::string render(const NodeFacts& f) {
  std::string out;
  // f.net is empty both for a stopped daemon and for one that gave no answer, so daemon_running
  // has to be tested first to tell them apart.
  if (!f.daemon_running) {
    out += "DAEMON: not running — `qiv daemon start` starts it\n";
  } else if (!f.net) {
    out += "DAEMON: running, not answering\n";
  } else {
    out += fmt::format("DAEMON: running — node {}\n", f.net->node_id_hex.value_or("?"));
  }
  // With no answer from the daemon neither NET line appears, as nothing is known of its network.
  if (f.net && f.net->enabled)
    out += fmt::format("NET: bound {}\n", addr_list(f.net->addr));
  else if (f.net)
    out += "NET: not bound — the daemon's log says why; restart it with `qiv daemon stop` then `qiv daemon start`\n";
  if (f.net && f.net->relay) {
    const auto& r = *f.net->relay;
    if (r.connected)
      out += fmt::format("RELAY: {} connected, seen as {}\n", r.url, r.reflexive.empty() ? "-" : r.reflexive);
    else
      out += fmt::format("RELAY: {} not connected: {}\n", r.url, r.last_error.empty() ? "connecting" : r.last_error);
  }

  if (f.net && f.net->key_elsewhere) {
    const auto& k = *f.net->key_elsewhere;
    // The peer id is cut to eight characters and the age to whole seconds, rounded down: 1999 ms
    // shows as 1s.
    out += fmt::format(
        "IDENTITY: key also in use at {} (peer {}… saw it {}s ago; this node at {}): a copy of this home takes this "
        "node's traffic; stop the copy, give it a home of its own and pair it again\n",
        k.there, k.peer.substr(0, 8), k.ago_ms / 1000, k.here.empty() ? "-" : k.here);
  }
  if (f.net && f.net->peer_key_twice) {
    const auto& k = *f.net->peer_key_twice;
    out += fmt::format(
        "IDENTITY: peer {}… proves its key from both {} and {} ({}s ago): two daemons run with one node key, and "
        "this node's traffic for it goes to either\n",
        k.peer.substr(0, 8), k.here, k.there, k.ago_ms / 1000);
  }
  std::vector<std::pair<std::string, std::string>> banner;
  for (const auto& s : f.subnets) {
    // Peers, not connections: a peer may hold two for a moment (a re-dial racing the
    // old one's end).
    std::set<std::string_view> connected;
    // A peer that belongs to several subnets is counted in each of them. The set's views borrow
    // from f.conns, which stays unchanged throughout.
    for (const auto& c : f.conns)
      if (f.roster.is_member(s.name, c.remote_id_hex)) connected.insert(c.remote_id_hex);
    const size_t peers = connected.size();
    std::string state = s.detached ? "detached" : "attached";
    // Revoked replaces both other states. The peer count is added only to an attached subnet while
    // the network is bound; without that, "no connection" would say nothing about the subnet.
    if (s.revoked) state = "revoked (this node's key is tombstoned there: it must pair again)";
    else if (!s.detached && f.net && f.net->enabled)
      state += peers == 0 ? ", no connection" : fmt::format(", {} peer{} connected", peers, peers == 1 ? "" : "s");
    banner.emplace_back(s.name, std::move(state));
  }
  out += subnetcmd::render_subnets_joined(banner);
  // One line per connection here, unlike the counts above: a peer holding two connections is
  // listed twice.
  for (const auto& c : f.conns) {
    auto subs = peer_subnets(f, c.remote_id_hex);
    std::string in;
    for (const auto& s : subs) in += (in.empty() ? "" : ",") + s;
    const std::string path = c.path ? " path " + *c.path : "";
    out += fmt::format("PEER {} conn {}{} subnets {}\n", c.remote_id_hex, c.conn_id, path, in.empty() ? "-" : in);
  }
  out += fmt::format("ENDPOINTS: {} local\n", f.endpoints.size());
  for (const auto& e : f.endpoints)
    out += fmt::format("  {}  {}  {}\n", e.id, e.kind, e.state.value_or("-"));
  if (!f.hosted.empty()) {
    out += fmt::format("HOSTED: {} session{}\n", f.hosted.size(), f.hosted.size() == 1 ? "" : "s");
    std::string section = rows::render_hosted_section(f.hosted);
    // Drops the section's first line, since the HOSTED count stands in its place. Without a
    // newline, npos + 1 wraps to 0 and the whole text is kept.
    out += section.substr(section.find('\n') + 1);
  }
  for (const auto& line : f.config_problems) out += line + "\n";
  return out;
}

// Returns 0 whether or not the daemon runs or answers, so a caller learns its state from the text,
// not from the exit status.
int status_handler() {
  NodeFacts f;
  f.daemon_running = daemon::is_up();
  if (f.daemon_running) {
    struct Got {
      msg::NetStatusReply net;
      std::vector<msg::NetConnInfo> conns;
      std::vector<msg::SessionInfo> sessions;
    };
    using Answer = std::optional<Got>;
    // The work takes the socket name by value and hands back an owned Got, touching nothing in
    // this frame; f is filled only after the call returns.
    auto got = probe::run_bounded(ASK_BOUND, Answer{}, [socket = daemon::broker_socket_name()]() -> Answer {
      auto client = brain::BrainClient::connect(socket, brain::now_stamp());
      if (!client) return std::nullopt;
      auto c = client->net_connections();
      if (!c) return std::nullopt;
      Got g{std::move(c->first), std::move(c->second), {}};
      // A failed sessions request still leaves the network facts usable, with no hosted rows.
      // Sessions without an endpoint are left out.
      if (auto s = client->sessions()) {
        for (auto& one : *s)
          if (!one.endpoint.empty()) g.sessions.push_back(std::move(one));
      }
      return g;
    });
    if (got) {
      f.net = std::move(got->net);
      f.conns = std::move(got->conns);
      f.hosted = hosted::hosted_rows(got->sessions);
    }
  }
  auto store = subnet::SubnetStore::load();
  auto att = attachment::AttachmentStore::load();
  // Loaded before the loop below, which asks the roster about tombstones; render uses it again for
  // membership.
  f.roster = roster::RosterStore::load();
  std::optional<std::string> own;
  // Without a readable node key `own` stays empty, and no subnet is then marked revoked.
  if (auto key = nodeid::read_node_key()) own = identity::pubkey_hex(identity::public_key(*key));
  for (const auto& s : store.subnets)
    f.subnets.push_back({s.name, att.is_detached(s.name), own && f.roster.is_tombstoned(s.name, *own)});
  f.endpoints = rows::local_perch_rows(perch::ulkery_root());
  f.config_problems = config::check(config::daemon_json_path(perch::home_root()));
  std::string view = render(f);
  (void)fd_write_all(STDOUT_FILENO, view.data(), view.size());
  return 0;
}

}  // namespace qiv::nodestatus
