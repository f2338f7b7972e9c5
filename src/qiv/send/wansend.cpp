#include "qiv/send/wansend.h"

#include "qiv/send/cli_ops.h"
#include "qiv/send/resend.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "daemon/local/codec.h"
#include "daemon/local/daemon_start.h"
#include "daemon/peer/feeds.h"
#include "daemon/peer/linkserve.h"
#include "daemon/peer/resthost.h"
#include "daemon/local/transport_names.h"
#include "daemon/net/net_host.h"
#include "net/endpoint.h"
#include "net/endpoint_addr.h"
#include "net/roster_addr.h"
#include "net/feed_records.h"
#include "net/ndjson.h"
#include "platform/clock.h"
#include "proto/addr.h"
#include "proto/keys.h"
#include "qiv/endpoint/endpoint_list.h"
#include "store/access.h"
#include "store/attachment.h"
#include "store/nodeid.h"
#include "store/peeraddrs.h"
#include "store/perch.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/visibility.h"

namespace qiv::wansend {

namespace {

using Clock = std::chrono::steady_clock;
namespace wo = cli::wan_op;

// One attempt's end: the answer, or whether another attempt may help.
struct Attempt {
  enum class Kind { Acked, NotTaken, Retry } kind = Kind::Retry;
  std::string error;
  bool on_held = false;     // it went on a connection the host already held
  uint64_t conn_id = 0;     // the connection it went on (0: none was had)
  bool node_seen = false;   // a connection was made to the node for it: the node is there
  // The record went on a connection the node ended before it answered: a daemon that
  // stops closes its connections, and may have taken the record just before.
  bool maybe_taken = false;
  // The broker wrote the record onto a connection to the node, and neither the node's
  // answer nor the stream's end came in time: a node that froze (or died) with it
  // unanswered in its socket may yet take it.
  bool unanswered = false;
  // A dial made for it reached the node, which proved a member of no subnet this node
  // shares with it (it detached, left, or was revoked): it runs, and takes none of their
  // traffic.
  bool serves_none = false;
  // The broker took the record back, as one that provably never reached the node: why.
  std::string taken_back;
  bool queued = false;      // Acked: the node spooled it for its target
  // The broker connection after the try: fine, owing a reply to a call that ran out of
  // time (it is done with: a later call could take that reply for its own), or lost.
  enum class Client { Fine, Owed, Lost } client = Client::Fine;
};

using Millis = std::chrono::milliseconds;
using clock::wall_ms;

Millis left_until(Clock::time_point t) {
  return std::max(Millis(1), std::chrono::duration_cast<Millis>(t - Clock::now()));
}

// What an error of a broker call leaves of the client: the broker's own refusals (error
// events) leave it fine; a call that ran out of time leaves a reply to come; anything
// else is the connection failing.
Attempt::Client client_after(const IoError& e) {
  if (e.kind == IoKind::Other) return Attempt::Client::Fine;
  return e.kind == IoKind::TimedOut ? Attempt::Client::Owed : Attempt::Client::Lost;
}
bool spoils_client(const IoError& e) { return client_after(e) != Attempt::Client::Fine; }
// A dial every address of which answered port unreachable: the node is up to its kernel,
// but its daemon does not run. As offline as a node that answers nothing, only known sooner.
bool nothing_listens(const IoError& e) { return e.message.find(endpoint::kPortUnreachable) != std::string::npos; }

// How long past a try's deadline the broker's own answer to it is awaited.
constexpr Millis kBrokerGrace{1'000};

// A broker call that ran out of the time the node had: what it was waiting for.
constexpr std::string_view kNotMadeInTime = "no connection to it was made in time";
std::string try_text(const IoError& e) { return e.kind == IoKind::TimedOut ? std::string(kNotMadeInTime) : e.message; }

// Records from this long on ask first whether the broker holds a connection to the node:
// the host's stream queues up to 4 MiB unacknowledged, so the broker's write of a shorter
// record returns at once however slowly the node takes it, and asking would only cost a
// round trip to the broker before the record leaves.
constexpr size_t kCarryAskFrom = 4u << 20;

// Whether the host holds a connection to the node now.
bool holds_connection(brain::BrainClient& client, std::string_view node) {
  auto listed = client.net_connections();
  return listed && std::ranges::any_of(listed->second, [&](const msg::NetConnInfo& c) { return c.remote_id_hex == node; });
}

// Whether the host still lists the connection, asked twice a little apart: the close of a
// connection and the end of its streams reach the host in either order.
bool connection_stands(brain::BrainClient& client, uint64_t conn_id) {
  for (int i = 0; i < 2; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto listed = client.net_connections();
    if (!listed) return false;
    if (std::none_of(listed->second.begin(), listed->second.end(),
                     [&](const msg::NetConnInfo& c) { return c.conn_id == conn_id; }))
      return false;
  }
  return true;
}

// Where a try's record went: the connection, the stream its answer comes on, and
// whether the connection was one the host already held.
struct Shipped {
  uint64_t conn_id = 0;
  uint64_t stream = 0;
  bool on_held = false;
  bool releases_at_end = false;  // the broker lets go of the stream once it has ended
};

// The record on a new stream, finished after it, with this client subscribed to it: in
// one request, or, from a broker that lacks it, in the four it stands for.
std::expected<Shipped, Attempt> ship(brain::BrainClient& client, const Resolved& to, const std::string& line,
                                     bool use_held, std::optional<uint64_t> unanswered, Clock::time_point reach_by,
                                     bool release_at_end, Millis write_carry, bool hold_sent) {
  auto failed_on = [](const IoError& e, bool on_held) {
    Attempt a{Attempt::Kind::Retry, try_text(e), on_held};
    a.client = client_after(e);
    a.serves_none = e.message == nethost::kSeedProofFailed;
    return std::unexpected(std::move(a));
  };
  if (!client.lacks_dial_send()) {
    // The broker sends nothing on a connection made after `reach_by`, and says so: its
    // answer is awaited a little past that, so that when this try is called offline the
    // record has not gone, and will not go, after all.
    client.set_read_deadline(left_until(reach_by) + kBrokerGrace + write_carry);
    const uint64_t send_by = wall_ms() + static_cast<uint64_t>(left_until(reach_by).count());
    auto sent = client.net_dial_send(to.addr, line, use_held, unanswered, send_by, release_at_end, hold_sent);
    if (sent) return Shipped{sent->conn_id, sent->stream_id, use_held && !sent->dialed_now, sent->releases_at_end};
    // The connection was made, only after this try's deadline: the node is there, and
    // a try before it may have reached it (a held connection's record whose answer was
    // slow). Calling it offline now could be false; the next try finds the connection made.
    if (sent.error().message == msg::kDialSendTooLate) {
      Attempt late{Attempt::Kind::Retry, std::string(kNotMadeInTime), false};
      late.node_seen = true;
      return std::unexpected(std::move(late));
    }
    // Refused by this client before a byte left: no later try is any smaller.
    if (sent.error().kind == IoKind::InvalidData && sent.error().message.starts_with("frame too large"))
      return std::unexpected(Attempt{Attempt::Kind::NotTaken,
                                     fmt::format("message too large to carry to another node ({}; at most {} bytes "
                                                 "go in one request to the broker)",
                                                 sent.error().message, codec::MAX_FRAME_LEN),
                                     false});
    // The broker already fell back from a held connection it could not use to a dial.
    if (!client.lacks_dial_send()) return failed_on(sent.error(), false);
  }
  auto dialed = use_held ? client.net_dial_held(to.addr) : client.net_dial_after(to.addr, unanswered);
  if (!dialed) return failed_on(dialed.error(), false);
  const Shipped at{dialed->conn_id, 0, use_held && !dialed->applied_now};
  auto opened = client.net_stream_open(at.conn_id, std::nullopt);
  if (!opened) return failed_on(opened.error(), at.on_held);
  if (auto s = client.subscribe_stream(opened->stream_id, 0); !s) return failed_on(s.error(), at.on_held);
  if (auto s = client.net_stream_send(opened->stream_id, line, std::nullopt, true); !s)
    return failed_on(s.error(), at.on_held);
  return Shipped{at.conn_id, opened->stream_id, at.on_held};
}

// One try, on the connection the host holds to the node (the peer pump keeps one to
// every live member) when `use_held` and there is one, else on one dialled for it. The
// broker's answer must come by `reach_by` (a dial made for the try is inside it); the
// node's answer then within `held_ack_bound` (and by `reach_by`) on a held connection,
// since a node that is there answers at once and a stale connection must not use up
// the time a fresh dial needs, or within `ack_bound` on a connection made for it.
// `travelling`, when set, runs once the record is with the broker, before the answer is
// awaited, and is cleared.
Attempt attempt_once(brain::BrainClient& client, const Resolved& to, const std::string& line, std::string_view op_id,
                     const MessageOptions& options, bool use_held, Clock::time_point reach_by,
                     std::function<void()>& travelling, std::optional<uint64_t> unanswered) {
  client.set_read_deadline(left_until(reach_by));
  // The broker answers once it has written the whole record, and a long one goes only as
  // fast as the node takes it. Where the broker holds a connection to the node it dials
  // nothing, and the writing gets the carry time too; where it must dial, reaching the
  // node keeps its bound, so a node with no path to it is still called offline in time.
  const Millis carry = carry_time(line.size());
  Millis write_carry{0};
  if (line.size() >= kCarryAskFrom && use_held && holds_connection(client, to.node)) write_carry = carry;
  client.set_read_deadline(left_until(reach_by) + write_carry);
  // With nothing to do while the record travels, the broker's answer may wait for the
  // node's, and the two wake this thread once.
  auto shipped =
      ship(client, to, line, use_held, unanswered, reach_by, options.release_streams, write_carry, !travelling);
  if (!shipped) return shipped.error();
  if (travelling) std::exchange(travelling, nullptr)();
  const uint64_t conn_id = shipped->conn_id;
  const uint64_t stream = shipped->stream;
  const bool on_held = shipped->on_held;
  bool ended = false;  // the stream's end came
  // Whatever the try ends with, a sender that stays up lets go of its stream, so the
  // host drops it now instead of keeping it for as long as this connection lasts. A
  // broker that lets go of it at its end is not asked once the answer or the end came
  // (the answer's end follows it), which saves a round trip per message.
  auto done = [&](Attempt r) {
    if (!options.release_streams || r.client != Attempt::Client::Fine) return r;
    if (shipped->releases_at_end && (r.kind == Attempt::Kind::Acked || ended)) {
      client.forget_stream(stream);
      return r;
    }
    client.set_read_deadline(kBrokerGrace);
    (void)client.release_stream(stream);
    return r;
  };
  auto a = [on_held, conn_id](Attempt::Kind kind, std::string error) {
    Attempt r{kind, std::move(error), on_held, conn_id};
    r.node_seen = !on_held;
    return r;
  };
  // The broker wrote the whole record before it answered: a long one went as the node
  // took it, and the node's answer to it may take as long again.
  const auto shipped_at = Clock::now();
  const auto deadline =
      on_held ? std::min(reach_by + carry, shipped_at + std::min(options.held_ack_bound, options.ack_bound) + carry)
              : shipped_at + options.ack_bound + carry;
  const auto waited = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  ndjson::RecvBuffer buf;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() <= 0) {
      Attempt silent = a(Attempt::Kind::Retry, fmt::format("no acknowledgement from {} within {} ms", node_shown(to),
                                                           std::max<int64_t>(0, waited.count())));
      // The node's transport took none of the record though the node was heard on that
      // connection since (the path died one way under it, as when the node moved behind
      // a NAT): the broker takes it back, so it cannot arrive later either, and the try
      // reached nothing. Otherwise (a node silent since may hold it unread in its
      // socket, or took some of it), or from a broker that cannot tell, it may arrive.
      client.set_read_deadline(kBrokerGrace);
      auto withdrawn = client.withdraw_stream(stream, std::chrono::duration_cast<Millis>(Clock::now() - shipped_at));
      if (!withdrawn) silent.client = client_after(withdrawn.error());
      silent.unanswered = !withdrawn || !withdrawn->withdrawn;
      if (withdrawn && withdrawn->withdrawn) silent.taken_back = cli::printable(withdrawn->why.value_or(""));
      return done(std::move(silent));
    }
    auto ev = client.read_event(left);
    if (!ev) {
      if (ev.error().kind == IoKind::TimedOut) continue;
      Attempt lost = a(Attempt::Kind::Retry, ev.error().message);
      lost.client = Attempt::Client::Lost;
      return lost;
    }
    if (auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == stream) {
      std::optional<peer::Ack> acked;
      std::optional<peer::Fail> failed;
      ndjson::for_each_line(buf, ev->data, [&](std::string_view l) {
        if (auto ack = peer::parse_ack(l)) {
          if (ack->op_id == op_id) acked = std::move(*ack);
        } else if (auto fail = peer::parse_fail(l); fail && fail->op_id == op_id) {
          failed = std::move(*fail);
        }
      });
      if (acked) {
        Attempt taken = a(Attempt::Kind::Acked, {});
        taken.queued = acked->queued;
        return done(std::move(taken));
      }
      // The node is there and says why it did not keep the message: no try is any better.
      if (failed)
        return done(a(Attempt::Kind::NotTaken, fmt::format("node {} could not keep the message: {}", node_shown(to),
                                                           cli::printable(failed->error))));
    } else if (auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == stream) {
      ended = true;
      // The node is stopping and says it did not take the record: it refused the stream,
      // or closed the connection once everything it took was answered. Nothing comes of
      // waiting for it.
      if (e->peer_stopping.value_or(false))
        return done(a(Attempt::Kind::NotTaken,
                      fmt::format("node {} is offline: it is stopping, and did not take the message", node_shown(to))));
      // A stream also ends when its connection breaks (a peer that restarted answers the
      // old connection with a reset): only an end on a connection still standing is the
      // peer's answer; otherwise another attempt may get through.
      if (!connection_stands(client, conn_id)) {
        Attempt ended = a(Attempt::Kind::Retry,
                          fmt::format("the connection to {} ended before an acknowledgement", node_shown(to)));
        ended.maybe_taken = true;
        return done(std::move(ended));
      }
      return done(a(Attempt::Kind::NotTaken,
                    fmt::format("{} did not take the message (its access gate refused it, or it holds no endpoint '{}')",
                                to.node, to.id)));
    } else if (auto* err = ev->as<msg::ErrorEvent>()) {
      return done(a(Attempt::Kind::Retry, err->message));
    }
  }
}

std::function<bool(std::string_view, std::string_view)> visibility_filter() {
  auto subnets = subnet::SubnetStore::load();
  auto vis = visibility::VisibilityStore::load();
  std::map<std::string, bool, std::less<>> hide_new;
  for (const auto& s : subnets.subnets) hide_new[s.name] = s.hide_new_endpoints;
  return [vis = std::move(vis), hide_new = std::move(hide_new)](std::string_view subnet, std::string_view id) {
    auto it = hide_new.find(subnet);
    return vis.is_hidden(id, subnet, it != hide_new.end() && it->second);
  };
}

// The steps every entry point shares before it sends: identity, snapshots, daemon.
// The snapshots of the subnets this node does not serve (detached here, or revoked
// from) are set apart: nothing is sent into them, and a target found only there is
// refused with the reason.
struct Prepared {
  std::string own_node;
  Snapshots snapshots;
  std::map<std::string, std::pair<attachment::NotServed, subnet_registry::SubnetRegistry>> unserved;
};

std::expected<Prepared, std::string> prepare() {
  auto key = nodeid::load_or_create();
  if (!key) return std::unexpected(fmt::format("node identity: {}", key.error().message()));
  Prepared p;
  p.own_node = identity::pubkey_hex(identity::public_key(*key));
  p.snapshots = load_snapshots(subnet_registry::registry_dir());
  const auto att = attachment::AttachmentStore::load();
  const auto roster = roster::RosterStore::load();
  for (auto it = p.snapshots.begin(); it != p.snapshots.end();) {
    if (auto why = attachment::not_served(att, roster, it->first, p.own_node)) {
      p.unserved.emplace(it->first, std::pair{*why, std::move(it->second)});
      it = p.snapshots.erase(it);
    } else {
      ++it;
    }
  }
  return p;
}

// Why a target that no served subnet holds cannot be reached: a subnet this node does
// not serve holds it (the reason, in the not-served words); none when none does.
std::optional<std::string> unserved_reason(const Prepared& p, std::string_view target,
                                           const std::function<bool(std::string_view, std::string_view)>& hidden) {
  for (const auto& [name, held] : p.unserved) {
    Snapshots only{{name, held.second}};
    auto there =
        resolve(only, p.own_node, target, [](std::string_view) -> std::expected<Json, std::string> { return Json::object(); }, hidden);
    auto* out = std::get_if<WanSendOutcome>(&there);
    if (!out || std::holds_alternative<sent::Ambiguous>(*out)) return attachment::not_served_text(held.first, name);
  }
  return std::nullopt;
}

// The target resolved among the served subnets; one found nowhere but in a subnet this
// node does not serve is refused with the reason, at once.
std::variant<Resolved, WanSendOutcome> resolve_served(const Prepared& p, std::string_view target) {
  const auto hidden = visibility_filter();
  auto r = resolve(p.snapshots, p.own_node, target, node_dial_addr, hidden);
  auto* done = std::get_if<WanSendOutcome>(&r);
  if (!done || !std::holds_alternative<sent::NotFound>(*done)) return r;
  if (auto why = unserved_reason(p, target, hidden)) return sent::Failed{std::move(*why)};
  return r;
}

IoResult<brain::BrainClient> connect_bounded() {
  return brain::BrainClient::connect_bounded(daemon::broker_socket_name(), wall_ms(), std::chrono::seconds(30));
}

std::expected<cli::CliOp, std::string> next_op(std::string_view node) {
  auto op = cli::next_cli_op(node);
  if (!op) return std::unexpected(fmt::format("op counter: {}", op.error().message));
  return *op;
}

// A broker connection that did not answer: the daemon is started (or found) and
// connected to now; then the next op number.
std::expected<std::pair<brain::BrainClient, cli::CliOp>, std::string> finish_broker_and_op(
    IoResult<brain::BrainClient> early, std::string_view node) {
  if (!early) {
    if (auto up = daemon::ensure_daemon(); !up) return std::unexpected(daemon::not_up_text(up.error()));
    early = connect_bounded();
    if (!early) return std::unexpected(fmt::format("broker connect: {}", early.error().message));
  }
  auto op = next_op(node);
  if (!op) return std::unexpected(op.error());
  return std::pair{std::move(*early), std::move(*op)};
}

}  // namespace

std::variant<Resolved, WanSendOutcome> resolve(const Snapshots& snapshots, std::string_view own_node,
                                               std::string_view target, const DialSource& dial_addr,
                                               const std::function<bool(std::string_view, std::string_view)>& is_hidden) {
  auto address = addr::parse(target);
  if (!address) return sent::Failed{fmt::format("bad address: {}", address.error().debug())};
  auto r = subnet_registry::resolve_unique(snapshots, *address, own_node, is_hidden);
  // An endpoint whose listener is away is still held by its node, which spools for it:
  // when no live instance matches, the offline ones are resolved by the same rules.
  if (std::holds_alternative<subnet_registry::NotFound>(r)) {
    Snapshots with_offline = snapshots;
    for (auto& [name, reg] : with_offline)
      for (auto& [id, list] : reg.by_id)
        for (auto& inst : list)
          if (inst.status == subnet_registry::Status::Offline) inst.status = subnet_registry::Status::Dormant;
    r = subnet_registry::resolve_unique(with_offline, *address, own_node, is_hidden);
  }
  if (auto* amb = std::get_if<subnet_registry::Ambiguity>(&r))
    return sent::Ambiguous{resolve_target(address->id, *amb, snapshots)};
  if (std::holds_alternative<subnet_registry::NotFound>(r)) return sent::NotFound{};
  const auto& inst = std::get<subnet_registry::Unique>(r).instance;
  if (inst.node == own_node) return sent::NotFound{};
  auto a = dial_addr(inst.node);
  if (!a) return sent::Failed{fmt::format("no dialable address for {}: {}", inst.node, a.error())};
  return Resolved{address->id, inst.node, std::move(*a), inst.node_label};
}

std::string node_shown(const Resolved& to) {
  const std::string short_id = subnet_registry::short_node_id(to.node);
  // A label comes from another machine: its control characters do not reach the terminal.
  if (to.node_label && !to.node_label->empty())
    return fmt::format("{} ({}\u2026)", cli::printable(*to.node_label), short_id);
  return short_id + "\u2026";
}

std::chrono::milliseconds carry_time(size_t bytes) {
  return std::chrono::milliseconds(static_cast<int64_t>(bytes * 1000 / kCarryBytesPerSec));
}

namespace {

// A bound as seconds and a tenth ("2.5s").
std::string tenths(std::chrono::milliseconds bound) {
  return fmt::format("{}.{}s", bound.count() / 1000, bound.count() % 1000 / 100);
}

// The text with what the last try met, when known.
std::string with_last(std::string text, std::string_view last) {
  if (!last.empty()) text += fmt::format(" (last try: {})", last);
  return text;
}

// The four ways a node is called offline, each after "node {shown} is offline: "; {} is
// the bound the node had, where the text names it.
enum class Gone { Nothing, Unanswered, Refused, Left };
constexpr std::string_view kGone[] = {
    "nothing reached it within {}",
    "it went silent with the message unanswered (no acknowledgement within {}), so it may still arrive should the "
    "node come back",
    "it answers, but serves no subnet it shares with this node (it left or detached them, or dropped this node)",
    "it left the subnets it shares with this node with the message unanswered (no acknowledgement within {}), so it "
    "may have taken it before it left; it takes nothing from this node now",
};

std::string gone_text(const Resolved& to, Gone why, std::chrono::milliseconds bound, std::string_view last) {
  return with_last("node " + node_shown(to) + " is offline: " +
                       fmt::format(fmt::runtime(kGone[static_cast<int>(why)]), tenths(bound)),
                   last);
}

}  // namespace

std::string offline_text(const Resolved& to, std::chrono::milliseconds bound, std::string_view last,
                         std::string_view why) {
  std::string text = gone_text(to, Gone::Nothing, bound, {});
  if (!why.empty()) text += fmt::format(": {}", why);
  return with_last(std::move(text), last);
}

std::string unanswered_text(const Resolved& to, std::chrono::milliseconds bound, std::string_view last) {
  return gone_text(to, Gone::Unanswered, bound, last);
}

std::string refused_text(const Resolved& to, std::string_view last) {
  return gone_text(to, Gone::Refused, {}, last);
}

std::string left_text(const Resolved& to, std::chrono::milliseconds bound, std::string_view last) {
  return gone_text(to, Gone::Left, bound, last);
}

WanSendOutcome send_message(brain::BrainClient& client, const std::function<IoResult<brain::BrainClient>()>& reconnect,
                            const Resolved& to, std::string_view from, std::string_view body, std::string_view op_id,
                            const MessageOptions& options) {
  const std::string line = wire::wan_message_line(to.id, from, body, op_id);
  auto reach_by = Clock::now() + options.offline_after;
  std::optional<Clock::time_point> broker_gone;  // since when no broker connection works
  std::string last;
  bool may_have_it = false;  // a try's record may be with the node, unanswered
  bool just_marked = false;  // the try before this one left the record so
  bool marked_before = false;  // may_have_it before that try's mark
  bool left_holding = false;  // it left the shared subnets right after a try's record went to it
  bool seen_waited = false, restart_waited = false;  // the longer waits below, each given once
  bool refused = false;  // the last try reached the node, which serves no subnet shared with this one
  bool broker_silent = false;  // the last try failed on the broker connection
  std::string taken_back;  // why a try's record was taken back, the latest
  bool may_reuse = options.reuse_held;
  std::function<void()> travelling = options.while_travelling;
  std::optional<brain::BrainClient> fresh;
  brain::BrainClient* c = &client;
  for (;;) {
    if (c) {
      // The first try goes on a connection the host already holds to the node, when it
      // has one. Should that connection have gone stale (the peer restarted: its reset
      // ends the connection, and the stream with it; or it went silent), the same record
      // goes at once on a connection dialled for it, and every later try dials too.
      auto a = attempt_once(*c, to, line, op_id, options, may_reuse, reach_by, travelling, std::nullopt);
      const bool tried_held = may_reuse && a.on_held;
      may_reuse = false;
      if (tried_held && a.kind == Attempt::Kind::Retry && a.client == Attempt::Client::Fine) {
        const bool held_maybe_taken = a.maybe_taken;
        std::string held_taken_back = std::move(a.taken_back);
        marked_before = may_have_it;
        may_have_it = may_have_it || a.unanswered;
        just_marked = a.maybe_taken || a.unanswered;
        a = attempt_once(*c, to, line, op_id, options, false, reach_by, travelling, a.conn_id);
        a.maybe_taken = a.maybe_taken || held_maybe_taken;
        if (a.taken_back.empty()) a.taken_back = std::move(held_taken_back);
      }
      // The try right after the one that left the record unanswered reached the node, and
      // it proved outside every subnet shared with it: it ran throughout (no crash or
      // restart in between, as a failed dial would show), left or detached, and drops
      // what comes from outside them, or cut as a stranger's the connection it came on.
      // No copy of that try's record waits in it for later, and no restart is to be waited
      // for; but it may have taken the record just before it left (its answer lost as it
      // cut the connection), so the failure says it may have. An earlier try's record may
      // still arrive.
      if (a.serves_none && just_marked) {
        left_holding = true;
        may_have_it = marked_before;
        a.maybe_taken = false;
      }
      marked_before = may_have_it;
      may_have_it = may_have_it || a.maybe_taken || a.unanswered;
      just_marked = a.maybe_taken || a.unanswered;
      if (a.kind == Attempt::Kind::Acked) return sent::Sent{to.node, a.queued};
      if (a.kind == Attempt::Kind::NotTaken) return sent::Failed{a.error};
      // It was there a moment ago: it has as long again to answer on a new connection.
      // Each of these waits is given once: a node that shows itself on every try and never
      // answers (wedged, or dying on every message) would otherwise be tried for ever.
      if (a.node_seen && !seen_waited) {
        reach_by = std::max(reach_by, Clock::now() + options.offline_after);
        seen_waited = true;
      }
      // It may hold the record already: calling it offline would have the caller send the
      // message again, and both copies arrive. It is given the time a restart takes to
      // answer the same op id, which it then acknowledges without taking it twice.
      if (a.maybe_taken && !restart_waited) {
        reach_by = std::max(reach_by, Clock::now() + options.restart_wait);
        restart_waited = true;
      }
      last = a.error;
      if (!a.taken_back.empty()) taken_back = a.taken_back;
      refused = a.serves_none;
      broker_silent = a.client != Attempt::Client::Fine;
      if (broker_silent) c = nullptr;
      if (a.client == Attempt::Client::Lost && !broker_gone) broker_gone = Clock::now();
    }
    const auto now = Clock::now();
    if (!broker_gone && now >= reach_by)
      return sent::Failed{may_have_it    ? unanswered_text(to, options.offline_after, last)
                          : left_holding ? left_text(to, options.offline_after, last)
                          : refused      ? refused_text(to, last)
                                         : offline_text(to, options.offline_after, last, taken_back),
                          may_have_it || left_holding, broker_silent};
    if (c) {
      std::this_thread::sleep_for(std::min(Millis(100), left_until(reach_by)));
      continue;
    }
    if (!broker_gone) {
      // A client that owes a reply is replaced at once: the broker itself is there.
      auto made = reconnect();
      if (made) {
        fresh.emplace(std::move(*made));
        c = &*fresh;
        continue;
      }
      broker_gone = now;
      last = fmt::format("broker connect: {}", made.error().message);
    }
    if (now >= *broker_gone + options.broker_wait) return sent::Failed{last, false, true};
    auto made = reconnect();
    if (made) {
      fresh.emplace(std::move(*made));
      c = &*fresh;
      // The broker that was away may belong to a daemon just started: its mesh is coming up.
      reach_by = std::max(reach_by, Clock::now() + options.offline_after);
      broker_gone.reset();
    } else {
      last = fmt::format("broker connect: {}", made.error().message);
      std::this_thread::sleep_for(Millis(250));
    }
  }
}

namespace {

// One question to the node. It goes first on the connection the host already holds to
// the node (no handshake), waiting `held_bound`; when that try fails short of the node's
// answer (the connection broke, or is gone, or the wait ran out), it goes once more on a
// connection dialled for it under a fresh open-op number (the broker's journal answers a
// number it has applied with the stream it opened then) and with the same op id inside
// the record, so the node acts on it once however many copies reach it.
template <class Reply>
IoResult<Reply> ask_node(brain::BrainClient& client, const Resolved& to, uint64_t open_op, const AskOptions& options,
                         const std::function<IoResult<Reply>(uint64_t conn, uint64_t open_op,
                                                             std::chrono::milliseconds bound)>& ask,
                         const std::function<bool(const Reply&)>& ended_unanswered) {
  const auto reach_by = Clock::now() + options.offline_after;
  const auto saved_deadline = client.read_deadline();
  auto offline = [&](const IoError& e) {
    return io_fail(IoKind::TimedOut, offline_text(to, options.offline_after, try_text(e)));
  };
  std::optional<uint64_t> conn;
  std::optional<uint64_t> held_conn;  // the held connection the first try went unanswered on
  if (options.reuse_held) {
    client.set_read_deadline(left_until(reach_by));
    auto held = client.net_dial_held(to.addr);
    if (!held && spoils_client(held.error())) return offline(held.error());
    client.set_read_deadline(saved_deadline);
    if (held) {
      if (held->applied_now) {
        conn = held->conn_id;  // none was held: this one was dialled for the question
      } else {
        auto r = ask(held->conn_id, open_op, std::min({options.held_bound, options.bound, left_until(reach_by)}));
        // A stream also ends when its connection breaks: only an end on a connection
        // still standing is the node's answer.
        if (r && !(ended_unanswered(*r) && !connection_stands(client, held->conn_id))) return r;
        if (!r && spoils_client(r.error()) && r.error().kind != IoKind::TimedOut) return r;
        held_conn = held->conn_id;
        auto again = options.fresh_open_op();
        if (!again) return io_fail(again.error().kind, fmt::format("op counter: {}", again.error().message));
        open_op = *again;
      }
    }
  }
  if (!conn) {
    client.set_read_deadline(left_until(reach_by));
    // After a try on the held connection: the host need not wait on that one again.
    auto dialed = client.net_dial_after(to.addr, held_conn);
    if (!dialed)
      return spoils_client(dialed.error()) || nothing_listens(dialed.error()) ? offline(dialed.error())
                                                                             : std::unexpected(dialed.error());
    client.set_read_deadline(saved_deadline);
    conn = dialed->conn_id;
  }
  return ask(*conn, open_op, options.bound);
}

}  // namespace

WanOpOutcome send_rest(brain::BrainClient& client, const Resolved& to, std::string_view event, std::string_view op_id,
                       uint64_t open_op, const AskOptions& options) {
  auto r = ask_node<resthost::RestReply>(
      client, to, open_op, options,
      [&](uint64_t conn, uint64_t op, std::chrono::milliseconds bound) {
        return resthost::request_remote(client, conn, to.id, event, op_id, op, bound);
      },
      [](const resthost::RestReply& r) { return std::holds_alternative<resthost::reply::Refused>(r); });
  if (!r) return wo::Failed{r.error().message};
  struct V {
    const std::string& node;
    WanOpOutcome operator()(const resthost::reply::Edge& e) const { return wo::Edge{node, e.detail}; }
    WanOpOutcome operator()(const resthost::reply::NoEdge&) const { return wo::NoEdge{node}; }
    WanOpOutcome operator()(const resthost::reply::Failed& e) const { return wo::RemoteFail{node, e.detail}; }
    WanOpOutcome operator()(const resthost::reply::Refused&) const { return wo::NoReply{node}; }
  };
  return std::visit(V{to.node}, *r);
}

WanOpOutcome send_shell_link(brain::BrainClient& client, const Resolved& to, std::string_view shell_ref,
                             std::string_view action, const std::vector<std::string>& args, std::string_view op_id,
                             uint64_t open_op, const AskOptions& options) {
  wire::ShellLinkRequest req{to.id, std::string(shell_ref), std::string(action), args, std::string(op_id)};
  auto r = ask_node<linkhost::LinkReply>(
      client, to, open_op, options,
      [&](uint64_t conn, uint64_t op, std::chrono::milliseconds bound) {
        return linkhost::request_remote(client, conn, req, op, bound);
      },
      [](const linkhost::LinkReply& r) { return std::holds_alternative<linkhost::link_reply::Refused>(r); });
  if (!r) return wo::Failed{r.error().message};
  struct V {
    const std::string& node;
    WanOpOutcome operator()(const linkhost::link_reply::Ok& e) const { return wo::Edge{node, e.detail}; }
    WanOpOutcome operator()(const linkhost::link_reply::NoShell&) const { return wo::NoEdge{node}; }
    WanOpOutcome operator()(const linkhost::link_reply::Failed& e) const { return wo::RemoteFail{node, e.detail}; }
    WanOpOutcome operator()(const linkhost::link_reply::Refused&) const { return wo::NoReply{node}; }
  };
  return std::visit(V{to.node}, *r);
}

std::expected<Json, std::string> node_dial_addr(std::string_view node) {
  return rosteraddr::dial_addr(roster::RosterStore::load(), peeraddrs::PeerAddrStore::load_at(peeraddrs::path()), node);
}

bool is_remote_target(std::string_view target) { return target.find('@') != std::string_view::npos; }

WanSendOutcome send_message_op(std::string_view target, std::string_view from, std::string_view body) {
  // Connected first, so the broker accepts the connection and reads its hello while this
  // process loads the identity and snapshots and resolves. On this thread: on a loaded
  // machine a new thread waits for a CPU longer than the work it would take off this one.
  auto early = connect_bounded();
  // A long body goes to the broker as it is when the broker reads it so: asked now, the
  // answer is there by the time the record is.
  if (early && body.size() >= brain::BrainClient::kRawDialSendFrom) (void)early->ask_raw_dial_send();
  auto p = prepare();
  if (!p) return sent::Failed{p.error()};
  auto r = resolve_served(*p, target);
  if (auto* done = std::get_if<WanSendOutcome>(&r)) return *done;
  const auto& to = std::get<Resolved>(r);
  auto ready = finish_broker_and_op(std::move(early), p->own_node);
  if (!ready) return sent::Failed{ready.error()};
  MessageOptions options;
  // The connection closes when this process ends, and lets go of the stream with it.
  options.release_streams = false;
  // The peer may answer this sender for a while even where its access list would not let
  // that node reach it unsolicited. The reply window's row is written while the record
  // travels (a row may precede its send), so its flush to disk adds nothing to the send.
  if (validate_endpoint_id(from))
    options.while_travelling = [&] { (void)access::RecentOutbound::note_contact(from, to.node, wall_ms()); };
  // A broker that went away mid-send: connected to again once it is back. Should no
  // daemon be coming (nothing answers on its seed socket), this command starts one, once,
  // as any command that needs the daemon does.
  bool started = false;
  auto reconnect = [&started]() -> IoResult<brain::BrainClient> {
    auto c = connect_bounded();
    if (c || started || daemon::is_up()) return c;
    started = true;
    if (auto up = daemon::ensure_daemon(); !up) return std::unexpected(up.error());
    return connect_bounded();
  };
  // The same message again after one the node may hold: under that one's op id.
  const std::string key = resend::message_key(to.node, to.id, from, body);
  const auto earlier = resend::op_for(key);
  auto outcome = send_message(ready->first, reconnect, to, from, body, earlier ? *earlier : ready->second.op_id, options);
  // A broker that took the connection and then never answered is this node's own daemon
  // stopped or swamped, not the node offline: the record waits in its socket, and goes
  // out once it runs on (sent again, under the same op id, it is delivered once). A
  // failure the broker answered (a refusal, the node's silence) is said as it is.
  if (auto* f = std::get_if<sent::Failed>(&outcome); f && f->broker_silent && !daemon::is_up())
    if (auto pid = daemon::running_pid()) {
      f->error = daemon::unanswering_text(*pid) + ", so the message may still go out once it answers";
      f->may_hold = true;
    }
  if (auto* f = std::get_if<sent::Failed>(&outcome); f && f->may_hold)
    resend::note(key, earlier ? *earlier : ready->second.op_id);
  else if (earlier && std::holds_alternative<sent::Sent>(outcome))
    resend::settle(key);
  return outcome;
}

std::variant<std::pair<Resolved, std::string>, WanSendOutcome> resolve_op(std::string_view target) {
  auto p = prepare();
  if (!p) return sent::Failed{p.error()};
  auto r = resolve_served(*p, target);
  if (auto* done = std::get_if<WanSendOutcome>(&r)) return *done;
  return std::pair{std::get<Resolved>(std::move(r)), p->own_node};
}

std::optional<std::string> no_longer_served(std::string_view target) {
  auto p = prepare();
  if (!p || p->unserved.empty()) return std::nullopt;
  const auto hidden = visibility_filter();
  // Whether the target resolves at all, not where to dial it: no roster read per try.
  auto r = resolve(
      p->snapshots, p->own_node, target, [](std::string_view) -> std::expected<Json, std::string> { return Json::object(); }, hidden);
  auto* done = std::get_if<WanSendOutcome>(&r);
  if (!done || !std::holds_alternative<sent::NotFound>(*done)) return std::nullopt;
  return unserved_reason(*p, target, hidden);
}

std::optional<std::string> membership_gone(std::string_view node) {
  if (node.empty()) return std::nullopt;
  const auto roster = roster::RosterStore::load();
  const auto subnets = subnet::SubnetStore::load().subnets;
  auto member_here = [&](const std::string& key) {
    return std::ranges::any_of(subnets, [&](const auto& s) { return roster.is_member(s.name, key); });
  };
  for (const auto& t : roster.tombstones) {
    if (!roster.is_tombstoned(t.subnet, t.pubkey_hex)) continue;  // outdated by a later admission
    const auto* e = roster.member(t.subnet, t.pubkey_hex);
    const bool named = t.pubkey_hex.starts_with(node) || (e && !e->label.empty() && e->label == node);
    if (!named || member_here(t.pubkey_hex)) continue;
    Resolved shown{{}, t.pubkey_hex, {}, e && !e->label.empty() ? std::optional(e->label) : std::nullopt};
    return fmt::format("node {} was revoked from subnet '{}'", node_shown(shown), t.subnet);
  }
  for (const auto& p : roster.prunes)
    if (p.pubkey_hex.starts_with(node) && !member_here(p.pubkey_hex))
      return fmt::format("node {}\u2026 was pruned from this node's roster (`qiv subnet prune`); it is a member here "
                         "again once it pairs again or proves it holds the current seed",
                         subnet_registry::short_node_id(p.pubkey_hex));
  return std::nullopt;
}

std::string no_endpoint_line(std::string_view target) {
  std::string line = fmt::format("NO_ENDPOINT:{}: no routable remote instance in any visible subnet", target);
  if (auto at = target.rfind('@'); at != std::string_view::npos)
    if (auto why = membership_gone(target.substr(at + 1))) line += "; " + *why;
  return line + "\n";
}

std::expected<Resolved, std::string> locate_target(std::string_view target) {
  auto r = resolve_op(target);
  if (auto* to = std::get_if<std::pair<Resolved, std::string>>(&r)) return std::move(to->first);
  struct V {
    std::string_view target;
    std::string operator()(const sent::Ambiguous& a) const { return a.detail; }
    std::string operator()(const sent::NotFound&) const {
      return fmt::format("no endpoint '{}' is known on any paired node", target);
    }
    std::string operator()(const sent::Failed& f) const { return f.error; }
    std::string operator()(const sent::Sent&) const { return "unreachable"; }
  };
  return std::unexpected(std::visit(V{target}, std::get<WanSendOutcome>(r)));
}

std::string held_elsewhere(std::string_view id) {
  auto key = nodeid::read_node_key();
  if (!key) return {};
  Prepared p;
  p.own_node = identity::pubkey_hex(identity::public_key(*key));
  p.snapshots = load_snapshots(subnet_registry::registry_dir());
  if (p.snapshots.empty()) return {};
  // Where it is, not whether it can be reached now: any address will do.
  auto r = resolve(p.snapshots, p.own_node, id, [](std::string_view) -> std::expected<Json, std::string> { return Json::object(); },
                   visibility_filter());
  if (auto* to = std::get_if<Resolved>(&r)) {
    // A label the registry gives this node too would not pick that node alone: its id does.
    const std::string at = cli::printable(subnet_registry::target_label(to->node, {to->node, p.own_node}, p.snapshots));
    return fmt::format("; '{}@{}' is on node {}", id, at, node_shown(*to));
  }
  if (auto* amb = std::get_if<sent::Ambiguous>(&std::get<WanSendOutcome>(r))) return "; " + cli::printable(amb->detail);
  return {};
}

namespace {

// The steps a rest or shell-link operation shares: identity, resolution, daemon, broker,
// op; then `send` with the connection, the target and the op.
WanOpOutcome remote_op(std::string_view target,
                       const std::function<WanOpOutcome(brain::BrainClient&, const Resolved&, const cli::CliOp&)>& send) {
  auto early = connect_bounded();  // first, as for a message
  auto p = prepare();
  if (!p) return wo::Failed{p.error()};
  auto r = resolve_served(*p, target);
  if (auto* done = std::get_if<WanSendOutcome>(&r)) {
    struct V {
      WanOpOutcome operator()(const sent::Ambiguous& a) const { return wo::Ambiguous{a.detail}; }
      WanOpOutcome operator()(const sent::NotFound&) const { return wo::NotFound{}; }
      WanOpOutcome operator()(const sent::Failed& f) const { return wo::Failed{f.error}; }
      WanOpOutcome operator()(const sent::Sent&) const { return wo::Failed{"unreachable"}; }
    };
    return std::visit(V{}, *done);
  }
  const auto& to = std::get<Resolved>(r);
  auto ready = finish_broker_and_op(std::move(early), p->own_node);
  if (!ready) return wo::Failed{ready.error()};
  return send(ready->first, to, ready->second);
}

}  // namespace

WanOpOutcome send_rest_op(std::string_view target, std::string_view event) {
  return remote_op(target, [&](brain::BrainClient& client, const Resolved& to, const cli::CliOp& op) {
    return send_rest(client, to, event, op.op_id, op.number, AskOptions{});
  });
}

WanOpOutcome send_shell_link_op(std::string_view target, std::string_view shell_ref, std::string_view action,
                                const std::vector<std::string>& args) {
  return remote_op(target, [&](brain::BrainClient& client, const Resolved& to, const cli::CliOp& op) {
    return send_shell_link(client, to, shell_ref, action, args, op.op_id, op.number, AskOptions{});
  });
}

}  // namespace qiv::wansend
