#include "daemon/peer/services.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "daemon/peer/access_gate.h"
#include "daemon/local/config.h"
#include "daemon/net/machineid.h"
#include "daemon/peer/attachhost.h"
#include "daemon/peer/exchange.h"
#include "daemon/peer/feeds.h"
#include "daemon/peer/linkserve.h"
#include "daemon/peer/once_by_op.h"
#include "daemon/peer/resthost.h"
#include "daemon/peer/rosterfeed.h"
#include "daemon/session/resting.h"
#include "daemon/peer/serve/serveprobe.h"
#include "daemon/peer/serve/xfer.h"
#include "daemon/peer/wan_piped.h"
#include "daemon/shell/shell_close.h"
#include "daemon/local/transport_names.h"
#include "net/endpoint_addr.h"
#include "net/roster_addr.h"
#include "net/feed_records.h"
#include "net/subreg_advertise.h"
#include "proto/identity.h"
#include "proto/keys.h"
#include "runtime/registry.h"
#include "store/access.h"
#include "store/epoch.h"
#include "store/notifs.h"
#include "store/peeraddrs.h"
#include "platform/thread_name.h"

namespace qiv::peer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<registryhost::RegistryHost> make_registry_host(const Context& ctx, std::string node_id) {
  auto host = std::make_shared<registryhost::RegistryHost>(
      std::move(node_id), epoch::EpochCounter::open_at(ctx.epoch_path()), ctx.registry_dir());
  // What the last run knew: other nodes' endpoints resolve from the start, and their
  // feeds refresh them.
  host->load_persisted(ctx.membership().subnets);
  return host;
}

// The rest-state machine on this node's perch, with the effects a move has here.
resthost::Moved move_perch(const Context& ctx, std::string_view endpoint, const resting::RestEvent& event,
                           std::optional<uint64_t> threshold) {
  resting::Effects fx;
  fx.resurface = ctx.resurface;
  fx.cascade = [root = ctx.ulkery_root(), adapters_dir = ctx.home / "adapters"](std::string_view owner, bool close,
                                                                               bool relaunch) {
    return shellhost::relaunch_or_close(root, owner, registry::list_records(adapters_dir), adapters_dir, close,
                                        relaunch);
  };
  return resting::transition(endpoint, event, threshold, fx);
}

namespace {

// A message stream handed off through the pipe, answered as its listener acknowledges.
struct WanPiped {
  Context ctx;
  std::shared_ptr<registryhost::RegistryHost> registry;
  std::shared_ptr<msg::HandoffPipe> pipe;
  void operator()(std::string bytes, dispatch::OneRecord one, const std::string& peer, dispatch::WholeReply reply) const {
    wan_feed_piped(std::move(bytes), one, peer, ctx, *registry, *pipe, std::move(reply));
  }
};

// Without a pipe: each message handed off in turn, answered before this returns.
struct WanInTurn {
  Context ctx;
  std::shared_ptr<registryhost::RegistryHost> registry;
  void operator()(std::string bytes, dispatch::OneRecord, const std::string& peer, dispatch::WholeReply reply) const {
    reply(wan_feed_whole(bytes, peer, ctx, *registry));
  }
};

}  // namespace

std::map<dispatch::InboundKind, dispatch::WholeService> make_whole_services(
    const Context& ctx, std::shared_ptr<registryhost::RegistryHost> registry) {
  std::map<dispatch::InboundKind, dispatch::WholeService> out;
  if (std::shared_ptr<msg::HandoffPipe> pipe = msg::HandoffPipe::start())
    out[dispatch::InboundKind::WanFeed] = {WanPiped{ctx, std::move(registry), std::move(pipe)}, true};
  else
    out[dispatch::InboundKind::WanFeed] = {WanInTurn{ctx, std::move(registry)}, false};
  return out;
}

std::shared_ptr<const dispatch::Services> make_services(const Context& ctx,
                                                        std::shared_ptr<registryhost::RegistryHost> registry,
                                                        std::shared_ptr<HostSlot> host) {
  using K = dispatch::InboundKind;
  auto services = std::make_shared<dispatch::Services>();
  (*services)[K::WanFeed] = [ctx, registry](brain::BrainClient& c, uint64_t id, const std::string& peer) {
    return wan_feed(c, id, peer, ctx, *registry);
  };
  (*services)[K::NotifFeed] = [ctx](brain::BrainClient& c, uint64_t id, const std::string& peer) {
    return notif_feed(c, id, peer, ctx);
  };
  (*services)[K::RegistryFeed] = [ctx, registry](brain::BrainClient& c, uint64_t id, const std::string& peer) {
    return registry_feed(c, id, peer, ctx, *registry);
  };
  (*services)[K::RosterFeed] = [ctx](brain::BrainClient& c, uint64_t id, const std::string& peer) {
    return roster_feed(c, id, peer, ctx);
  };
  (*services)[K::Attach] = [ctx, host](brain::BrainClient& c, uint64_t id, const std::string& peer) {
    return serve_attach(c, id, peer, ctx, host ? host->get() : nullptr);
  };
  // A requester that did not see its answer asks again under the same op id on a new
  // connection: it gets the first copy's answer, and the perch moves (or the shell acts)
  // once.
  auto rests = std::make_shared<peer::OnceByOp<resthost::Moved>>();
  auto links = std::make_shared<peer::OnceByOp<linkhost::Served>>();
  (*services)[K::Rest] = [ctx, rests](brain::BrainClient& c, uint64_t id,
                                      const std::string& peer) -> std::expected<std::string, std::string> {
    const auto threshold = config::DaemonConfig::load(ctx.home).auto_suspend_after_ms;
    resthost::ServeHooks hooks;
    hooks.refused = [ctx](std::string_view endpoint, std::string_view origin) {
      return access::peer_refused_at(access::GateFiles{ctx.node_key(), ctx.access_path(), ctx.recent_outbound_path()},
                                     endpoint, origin, false);
    };
    hooks.move = [ctx, threshold, rests, &peer](std::string_view endpoint, const resting::RestEvent& event,
                                                std::string_view op_id) {
      return rests->run(peer, op_id, [&] { return move_perch(ctx, endpoint, event, threshold); });
    };
    auto r = resthost::serve_stream(c, id, peer, hooks);
    if (!r) return std::unexpected(r.error().message);
    return resthost::debug(*r);
  };
  (*services)[K::ShellLink] = [ctx, links](brain::BrainClient& c, uint64_t id,
                                           const std::string& peer) -> std::expected<std::string, std::string> {
    linkhost::ServeHooks hooks;
    hooks.refused = [ctx](std::string_view owner, std::string_view origin) {
      const bool no = access::control_refused_at(
          access::GateFiles{ctx.node_key(), ctx.access_path(), ctx.recent_outbound_path()}, ctx.grants_path(),
          access::SHELL_LINK_CAPABILITY, owner, origin);
      // The requester only sees a stream without a reply; this node's log says why and how
      // to let the peer in.
      if (no && validate_endpoint_id(owner)) {
        // With an entry only listing the node helps; a grant counts only without one.
        const bool restricted = access::AccessStore::load_at(ctx.access_path()).entry(owner) != nullptr;
        const std::string grant =
            restricted ? std::string()
                       : fmt::format(", or `qiv grant add {} {} --qualifier {}`", access::SHELL_LINK_CAPABILITY, owner,
                                     origin);
        fmt::print(stderr,
                   "SHELL_LINK_REFUSED:{}: node {} may not act on its shells (allow it: `qiv endpoint access allow "
                   "{} {}`{})\n",
                   owner, origin, owner, origin, grant);
      }
      return no;
    };
    hooks.act = [ctx, links, &peer](const wire::ShellLinkRequest& req) {
      return links->run(peer, req.op_id, [&] {
        return linkhost::handle_request(ctx.ulkery_root(), req, daemon::drive_socket_name(ctx.home.string()));
      });
    };
    auto r = linkhost::serve_stream(c, id, peer, hooks);
    if (!r) return std::unexpected(r.error().message);
    return linkhost::debug(*r);
  };
  (*services)[K::Xfer] = [ctx, host](brain::BrainClient& c, uint64_t id,
                                     const std::string& peer) -> std::expected<std::string, std::string> {
    xfer::ServeOptions o;
    if (host) o.host = host->get();
    o.transfer_root = ctx.transfers_dir();
    o.progress_dir = ctx.transfers_dir();
    o.refused = [ctx](std::string_view endpoint, std::string_view origin) {
      return access::peer_refused_at(access::GateFiles{ctx.node_key(), ctx.access_path(), ctx.recent_outbound_path()},
                                     endpoint, origin, false);
    };
    auto r = xfer::serve_xfer_stream(c, id, peer, o);
    if (!r) return std::unexpected(r.error().message);
    return xfer::debug(*r);
  };
  (*services)[K::ServeProbe] = [ctx](brain::BrainClient& c, uint64_t id,
                                     const std::string&) -> std::expected<std::string, std::string> {
    auto r = serveprobe::answer_serve_probe(c, id, ctx.home);
    if (!r) return std::unexpected(r.error().message);
    return serveprobe::debug(*r);
  };
  add_exchange_services(*services, ctx);
  return services;
}

std::expected<Json, std::string> dial_addr_for(const Context& ctx, std::string_view node) {
  return rosteraddr::dial_addr(ctx.roster(), peeraddrs::PeerAddrStore::load_at(ctx.identity_dir() / "peer-addrs.json"),
                               node);
}

fs::path notify_trigger_path(const Context& ctx) { return ctx.identity_dir() / "notify-now"; }

bool FeedSender::send(std::string_view peer, std::string_view lines) {
  auto addr = dial_addr_for(ctx_, peer);
  if (!addr) return false;
  // A connection that broke under the write is gone by the second try, or about to be:
  // the host then dials.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto dialed = net_->dial(*addr);
    if (!dialed) return false;
    auto stream = net_->open_stream(dialed->conn_id);
    if (stream && net_->send(*stream, std::string(lines), true)) return true;
  }
  return false;
}

// ---- pumps ----

namespace {

std::optional<std::string> host_label() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

bool take_file(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec);
}

// Whether any local endpoint is advertised: its process's end is seen only by looking.
bool last_wanted_any(const std::optional<registryhost::LocalInstances>& wanted) {
  if (!wanted) return true;
  for (const auto& [_, instances] : *wanted)
    if (!instances.empty()) return true;
  return false;
}

}  // namespace

Pumps::Pumps(Context ctx, std::shared_ptr<broker::NetHostOps> net, std::shared_ptr<registryhost::RegistryHost> registry)
    : ctx_(ctx), registry_(std::move(registry)), sender_(ctx, std::move(net)) {}

std::unique_ptr<Pumps> Pumps::start(Context ctx, std::shared_ptr<broker::NetHostOps> net,
                                    std::shared_ptr<registryhost::RegistryHost> registry) {
  std::unique_ptr<Pumps> p(new Pumps(std::move(ctx), std::move(net), std::move(registry)));
  // The registry directory apart: the host's own writes there, one per changed feed
  // batch, need only its files looked at, not every setting read again.
  std::vector<std::filesystem::path> watched = {p->ctx_.home, p->ctx_.identity_dir(), p->ctx_.ulkery_root(),
                                                p->registry_->registry_dir()};
  const uint64_t kRegistryDir = uint64_t{1} << (watched.size() - 1);  // the last one watched
  p->watch_ = DirWatch::start(std::move(watched),
                              [raw = p.get(), kRegistryDir](uint64_t dirs) {
                                if (dirs & ~kRegistryDir) raw->changes_.fetch_add(1);
                                if (dirs & kRegistryDir) raw->registry_files_.fetch_add(1);
                                raw->stop_.ring();
                              });
  p->presence_watch_ = p->sender_.net().watch_presence([raw = p.get()] { raw->stop_.ring(); });
  p->thread_ = std::thread([raw = p.get()] {
    name_this_thread("qiv-regpump");
    raw->run();
  });
  return p;
}

Pumps::~Pumps() {
  if (presence_watch_) sender_.net().unwatch_presence(presence_watch_);
  // The thread reads watch_ to choose its rest: it ends before the watch goes, whose
  // own thread only counts a change and rings stop_, which outlive it.
  stop_.stop();
  if (thread_.joinable()) thread_.join();
  watch_.reset();
}

size_t Pumps::advertise_round() {
  registryhost::LocalNode self;
  self.label = host_label();
  self.machine_id = machineid::machine_id();
  if (ctx_.hosted_endpoints) self.hosted = ctx_.hosted_endpoints();
  return advertise_round(
      registryhost::local_instances(ctx_.ulkery_root(), ctx_.subnets(), ctx_.visibility(), self, registry_->node_id()));
}

size_t Pumps::advertise_round(const registryhost::LocalInstances& wanted) {
  registryhost::LocalNode self;
  self.label = host_label();
  self.machine_id = machineid::machine_id();
  const auto live = connected_peers();
  std::lock_guard l(ledger_mu_);
  auto report = registryhost::advertise(
      *registry_, wanted, self, ctx_.membership(),
      [this, &live](std::string_view peer, std::string_view lines) {
        // A stopping daemon does not go on to the next peer.
        return !stop_.stopped() && live.contains(peer) && sender_.send(peer, lines);
      },
      ledger_, round_clock());
  return report.peers_sent;
}

std::set<std::string, std::less<>> Pumps::connected_peers() {
  std::set<std::string, std::less<>> out;
  for (auto& c : sender_.net().connections()) out.insert(std::move(c.remote_id_hex));
  return out;
}

registryhost::RoundClock Pumps::round_clock() const {
  const auto cfg = config::DaemonConfig::load(ctx_.home);
  const uint64_t period = std::max<int64_t>(1, cfg.registry_pump_period.count());
  const uint64_t evict = std::max<int64_t>(0, cfg.registry_evict_after.count());
  return registryhost::RoundClock{registryhost::now_ms(), period, registryhost::heartbeat_spacing(period, evict)};
}

namespace {

// Each peer's notification feed: the rows of the subnets it is a live member of.
std::map<std::string, std::string> notif_feeds(const Context& ctx, const std::string& own) {
  std::map<std::string, std::string> feeds;
  std::error_code ec;
  if (!fs::exists(ctx.notifs_db(), ec)) return feeds;
  auto db = notif::open_at(ctx.notifs_db());
  if (!db) return feeds;
  const auto view = ctx.membership();
  for (const auto& subnet : view.subnets) {
    auto rows = notif::list_all(*db, subnet);
    if (!rows || rows->empty()) continue;
    std::string lines;
    for (auto& row : *rows) lines += ndjson::encode_record(wire::NotifRecord(wire::NotifRowRecord{std::move(row)}));
    for (const auto& m : view.roster.members_in(subnet))
      if (m.pubkey_hex != own) feeds[m.pubkey_hex] += lines;
  }
  return feeds;
}

}  // namespace

size_t Pumps::notif_round() {
  size_t sent = 0;
  const auto live = connected_peers();
  for (const auto& [peer, lines] : notif_feeds(ctx_, registry_->node_id())) {
    if (stop_.stopped()) break;
    if (live.contains(peer) && sender_.send(peer, lines)) ++sent;
  }
  return sent;
}

size_t Pumps::catch_up_round() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<msg::NetConnInfo> fresh;
  {
    std::lock_guard l(owed_mu_);
    auto conns = sender_.net().connections();
    auto gone = [&](uint64_t conn) {
      return std::none_of(conns.begin(), conns.end(), [&](const auto& c) { return c.conn_id == conn; });
    };
    std::erase_if(owed_, [&](const auto& kv) { return gone(kv.first); });
    std::erase_if(caught_up_, gone);
    for (auto& c : conns) {
      auto owed = owed_.find(c.conn_id);
      const bool due = owed != owed_.end() ? owed->second.due <= now : !caught_up_.contains(c.conn_id);
      if (due) fresh.push_back(std::move(c));
    }
  }
  if (fresh.empty()) return 0;
  const auto view = ctx_.membership();
  const auto notifs = notif_feeds(ctx_, registry_->node_id());
  const auto regs = registry_->registries();
  const registryhost::RoundClock clock = round_clock();
  std::lock_guard l(ledger_mu_);
  size_t caught_up = 0;
  for (const auto& c : fresh) {
    auto& entry = ledger_[c.remote_id_hex];
    const auto before = entry;
    const std::string feed =
        registryhost::planned_feed(regs, registry_->node_id(), c.remote_id_hex, view, *registry_, entry, clock, true);
    auto rows = notifs.find(c.remote_id_hex);
    const bool fed = feed.empty() || sender_.send(c.remote_id_hex, feed);
    if (!fed) entry = before;
    const bool shown = rows == notifs.end() || sender_.send(c.remote_id_hex, rows->second);
    std::lock_guard o(owed_mu_);
    if (fed && shown) {
      owed_.erase(c.conn_id);
      caught_up_.insert(c.conn_id);
      if (!feed.empty() || rows != notifs.end()) ++caught_up;  // else nothing is shared with the peer
      continue;
    }
    // What did not go out is tried again on this connection while it lasts: soon, then
    // later after each failure, never later than a period. Waiting for the next round
    // instead would leave the peer without this node's records for a whole period.
    auto& owed = owed_[c.conn_id];
    const auto period = std::chrono::milliseconds(clock.period_ms);
    owed.due = now + std::min<std::chrono::milliseconds>(CATCH_UP_RETRY * (uint64_t{1} << std::min(owed.failures, 10u)),
                                                         period);
    ++owed.failures;
  }
  return caught_up;
}

std::optional<std::chrono::steady_clock::time_point> Pumps::next_catch_up() {
  std::lock_guard l(owed_mu_);
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [_, owed] : owed_)
    if (!next || owed.due < *next) next = owed.due;
  return next;
}

void Pumps::run() {
  // With the watches, a trigger, a changed setting, subnet or perch, a connection made or
  // replaced, and the end of an advertised perch's process wake the thread at once.
  // Without them it looks every 250 ms, and every second while it advertises a perch
  // whose records it does not keep.
  const bool watched = watch_ && presence_watch_;
  const auto tick = watched ? 1000ms : 250ms;
  auto last_ad = std::chrono::steady_clock::time_point{};
  auto last_notif = std::chrono::steady_clock::time_point{};
  std::optional<registryhost::LocalInstances> last_wanted;
  registryhost::LocalNode self;
  self.label = host_label();
  self.machine_id = machineid::machine_id();
  std::optional<config::DaemonConfig> cfg_read;
  subnet::SubnetStore subnets;
  visibility::VisibilityStore visibility;
  uint64_t read_at = 0;
  uint64_t files_seen = 0;
  std::vector<std::string> held;
  uint64_t perches_seen = 0;
  while (!stop_.stopped()) {
    // Read again whenever the home root changed (at every tick without the watch), so
    // switching the pump off or changing a period takes effect without a restart; the
    // triggers are only looked for then.
    const uint64_t changes = changes_.load();
    const bool changed = !watch_ || !cfg_read || changes != read_at;
    if (changed) {
      read_at = changes;
      cfg_read = config::DaemonConfig::load(ctx_.home);
      subnets = ctx_.subnets();
      visibility = ctx_.visibility();
      held.clear();
      for (const auto& s : subnets.subnets) held.push_back(s.name);
    }
    // A subnet left and joined again while this daemon ran has its snapshot back, and a
    // damaged one is written again at once, not at the subnet's next change.
    if (const uint64_t files = registry_files_.load(); changed || !watch_ || files != files_seen) {
      files_seen = files;
      // A node pruned here loses its instances in memory too, not only in the files the
      // prune rewrote: the next write would bring them back, and the whole feed of one
      // that proves itself alive again would find them held and change nothing. Read
      // before the files are looked at: the prune notes it before it rewrites them.
      const auto roster = ctx_.roster();
      std::vector<std::string> pruned;
      for (const auto& p : roster.prunes) pruned.push_back(p.pubkey_hex);
      if (!pruned.empty()) (void)registry_->remove_nodes(pruned);
      (void)registry_->restore_files(held);
      // A node revoked here or heard of as revoked goes from the endpoint views at once.
      if (changed) (void)registry_->drop_tombstoned(roster);
    }
    const auto& cfg = *cfg_read;
    if (!cfg.peer_pump) {
      stop_.rest(tick);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // Once there is a subnet to advertise in, the perches are kept from change events and
    // their processes' pidfds, and read from memory here.
    if (watched && !perches_ && !subnets.subnets.empty())
      perches_ = info::PerchRecords::start(ctx_.ulkery_root(), [this] { stop_.ring(); });
    if (perches_ && subnets.subnets.empty()) perches_.reset();
    // The sessions the broker holds, looked at each wake (a session that starts or ends
    // changes no file; its harness's perch usually does).
    bool hosted_moved = false;
    if (ctx_.hosted_endpoints) {
      auto hosted = ctx_.hosted_endpoints();
      hosted_moved = hosted != self.hosted;
      self.hosted = std::move(hosted);
    }
    // Kept records that did not change, under settings that did not, give what was
    // wanted last time: nothing is built or compared again.
    const bool same =
        perches_ && !changed && !hosted_moved && perches_->generation() == perches_seen && last_wanted;
    std::optional<registryhost::LocalInstances> fresh;
    if (!same && perches_) {
      perches_seen = perches_->generation();
      fresh = registryhost::local_instances(perches_->records(), subnets, visibility, self, registry_->node_id());
    } else if (!same) {
      fresh = registryhost::local_instances(ctx_.ulkery_root(), subnets, visibility, self, registry_->node_id());
    }
    const bool trigger = changed && take_file(ctx_.advertise_trigger());
    if (trigger || (!same && fresh != last_wanted) || now - last_ad >= cfg.registry_pump_period) {
      (void)registry_->evict_silent(registryhost::now_ms(), cfg.registry_evict_after.count());
      (void)advertise_round(same ? *last_wanted : *fresh);
      registry_->flush_heard();
      if (!same) last_wanted = std::move(fresh);
      last_ad = now;
    }
    if ((changed && take_file(notify_trigger_path(ctx_))) || now - last_notif >= cfg.notif_pump_period) {
      (void)notif_round();
      last_notif = now;
    }
    (void)catch_up_round();
    // Nothing advertised here can change without a file or a connection saying so: the
    // thread sleeps until the next period is due.
    const auto at = std::chrono::steady_clock::now();
    auto left = [&](std::chrono::steady_clock::time_point last, config::Millis configured) {
      // A period past an hour is looked at hourly: the clock's arithmetic never overflows.
      const std::chrono::milliseconds period(std::min<uint64_t>(configured.count(), 3'600'000));
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at - last);
      return since < period ? std::min<std::chrono::milliseconds>(period - since, 1h) : 1ms;
    };
    auto pause = std::min(left(last_ad, cfg.registry_pump_period), left(last_notif, cfg.notif_pump_period));
    if (auto retry = next_catch_up())
      pause = std::min(pause, std::max(std::chrono::milliseconds(1),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(*retry - at)));
    if (!watched || (!perches_ && last_wanted_any(last_wanted))) pause = std::min(pause, tick);
    stop_.rest(pause);
  }
  perches_.reset();
}

}  // namespace qiv::peer
