#include "daemon/peer/exchange.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "daemon/local/config.h"
#include "daemon/local/daemon_start.h"
#include "daemon/peer/update_notice.h"
#include "daemon/peer/propagate.h"
#include "daemon/peer/services.h"
#include "daemon/peer/sync.h"
#include "daemon/release/self_update.h"
#include "daemon/local/transport_names.h"
#include "net/roster_addr.h"
#include "proto/keys.h"
#include "store/gitrun.h"
#include "platform/thread_name.h"

namespace qiv::peer {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path peer_state_dir(const Context& ctx) { return ctx.home / "peer-state"; }
fs::path sync_pull_trigger(const Context& ctx) { return ctx.identity_dir() / "sync-pull-now"; }
fs::path update_pull_trigger(const Context& ctx) { return ctx.identity_dir() / "update-check-now"; }

void add_exchange_services(dispatch::Services& services, const Context& ctx) {
  using K = dispatch::InboundKind;
  services[K::Sync] = [ctx](brain::BrainClient& c, uint64_t id,
                            const std::string& peer) -> std::expected<std::string, std::string> {
    auto store = contextstore::open_tracked(ctx.home / "tracked");
    if (!store) return std::unexpected(store.error().message);
    auto scope = sync::SyncScope::load_at(ctx.subnet_path(), ctx.roster_path(), ctx.visibility_path());
    auto r = sync::serve_sync_stream(c, id, peer, *store, scope, peer_state_dir(ctx));
    if (!r) return std::unexpected(r.error().message);
    return sync::debug(*r);
  };
  services[K::Update] = [ctx](brain::BrainClient& c, uint64_t id,
                              const std::string& peer) -> std::expected<std::string, std::string> {
    auto r = propagate::serve_update_stream(c, id, peer, self_update::staged_dir(ctx.home), ctx.roster(),
                                            self_update::keys_file(ctx.home));
    if (!r) return std::unexpected(r.error().message);
    return propagate::debug(*r);
  };
}

namespace {

void report_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

bool take_trigger(const fs::path& p) {
  std::error_code ec;
  return fs::remove(p, ec);
}

// The live roster members of this node's subnets, each once, this node left out.
std::vector<std::string> members(const Context& ctx, std::string_view self) {
  const auto view = ctx.membership();
  std::set<std::string> out;
  for (const auto& subnet : view.subnets)
    for (const auto& m : view.roster.members_in(subnet))
      if (m.pubkey_hex != self) out.insert(m.pubkey_hex);
  return {out.begin(), out.end()};
}

std::optional<brain::BrainClient> broker_client(const Context& ctx) {
  static std::atomic<uint64_t> stamp{1'000'000};
  auto c = brain::BrainClient::connect_pumped(daemon::broker_socket_name(ctx.home.string()), ++stamp, 30s);
  if (!c) return std::nullopt;
  return std::move(*c);
}

// The broker client a round's peers take one after another: one connection and one
// reader thread for the round, not one for each peer. A turn may leave on the
// connection what the next turn would take for its own: a waiting call takes any reply
// of its kind and a broker error names no request, so a dial answered late, or the error
// of a turn's last send, would land on the next peer. So a turn that ended clean
// releases each stream it read, by its id (the host then lets it go once it has ended,
// not a linger later, and a round holds one member's streams at a time), and the
// answers of those releases, the last of them a round trip that reads past all the turn
// left on its way, close the turn; a turn that read no stream is closed by the release
// of a stream that is none. A turn whose connection failed or timed out, or whose
// releases did not come back clean, leaves its client behind, and the next peer
// connects anew, as each peer once did.
class RoundClient {
 public:
  explicit RoundClient(const Context& ctx) : ctx_(ctx) {}
  brain::BrainClient* get() {
    if (!client_) client_ = broker_client(ctx_);
    return client_ ? &*client_ : nullptr;
  }
  // `kind`: the kind of the error that ended the turn, if one did.
  void turn_ended(std::optional<IoKind> kind) {
    if (!client_) return;
    bool clean = !kind || *kind == IoKind::Other;
    auto streams = client_->streams_read();
    if (streams.empty()) streams.push_back(kNoStream);
    for (uint64_t s : streams) clean = clean && client_->release_stream(s).has_value();
    if (!clean) client_.reset();
  }

 private:
  static constexpr uint64_t kNoStream = 0;  // the host numbers its streams from 1
  const Context& ctx_;
  std::optional<brain::BrainClient> client_;
};

// A connection to the member itself: an address is only what the roster was told, and
// one naming another node would file that node's answers under the member's name.
IoResult<msg::NetDialed> dial_member(brain::BrainClient& client, Json addr, std::string_view peer) {
  auto dialed = client.net_dial(std::move(addr), std::nullopt);
  if (!dialed) return dialed;
  if (auto wrong = rosteraddr::reached_other(peer, dialed->remote_id_hex)) return io_fail(IoKind::Other, std::move(*wrong));
  return dialed;
}

template <class T>
std::optional<IoKind> kind_of(const IoResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind;
}

// One member's turn of a round: the round's client and a connection to the member, or
// none (a failure said as "{fail}:{peer}: dial: …", the turn closed).
struct Turn {
  brain::BrainClient* client = nullptr;
  uint64_t conn_id = 0;
};
std::optional<Turn> open_turn(const Context& ctx, RoundClient& round, const std::string& peer, std::string_view fail) {
  auto addr = dial_addr_for(ctx, peer);
  if (!addr) {
    report_line(fmt::format("{}:{}: dial: {}", fail, peer, addr.error()));
    return std::nullopt;
  }
  auto* client = round.get();
  if (!client) return std::nullopt;
  auto dialed = dial_member(*client, *addr, peer);
  if (!dialed) {
    round.turn_ended(kind_of(dialed));
    report_line(fmt::format("{}:{}: dial: {}", fail, peer, dialed.error().message));
    return std::nullopt;
  }
  return Turn{client, dialed->conn_id};
}

// The context branches this node holds for projects.
std::vector<std::string> project_branches(const contextstore::ContextStore& store) {
  auto out = gitrun::run_git({"-C", branchstore::repo_text(store.branches()), "for-each-ref", "--format=%(refname:short)",
                              "refs/heads/p-*"},
                             std::nullopt, std::nullopt, gitrun::kDefaultLimit);
  std::vector<std::string> refs;
  if (!out || !out->success()) return refs;
  size_t at = 0;
  const std::string& text = out->stdout;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string ref = text.substr(at, nl - at);
    if (branchstore::check_branch(store.branches(), ref)) refs.push_back(std::move(ref));
    at = nl + 1;
  }
  return refs;
}

}  // namespace

std::unique_ptr<Pulls> Pulls::start(Context ctx, std::shared_ptr<registryhost::RegistryHost> registry) {
  std::unique_ptr<Pulls> p(new Pulls(std::move(ctx), std::move(registry)));
  p->watch_ = DirWatch::start({p->ctx_.home, p->ctx_.identity_dir()}, [raw = p.get()] { raw->stop_.ring(); });
  p->thread_ = std::thread([raw = p.get()] {
    name_this_thread("qiv-pulls");
    raw->run();
  });
  return p;
}

Pulls::~Pulls() {
  // The thread reads watch_ to choose its rest: it ends before the watch goes, whose
  // own thread only rings stop_, which outlives it.
  stop_.stop();
  if (thread_.joinable()) thread_.join();
  watch_.reset();
}

void Pulls::sync_round() {
  auto store = contextstore::open_tracked(ctx_.home / "tracked");
  if (!store) {
    report_line(fmt::format("SYNC_PULL_FAIL:*: context store: {}", store.error().message));
    return;
  }
  const auto projects = project_branches(*store);
  const auto regs = registry_->registries();
  RoundClient round(ctx_);
  for (const auto& peer : members(ctx_, registry_->node_id())) {
    if (stop_.stopped()) return;  // a stopping daemon does not wait out the rest of the round
    std::set<std::string> agents;
    for (const auto& [_, reg] : regs)
      for (const auto& [id, instances] : reg.instances())
        for (const auto& inst : instances)
          // Only what the peer says it syncs here: the rest it refuses, every round.
          if (inst.node == peer && inst.synced != false) agents.insert("a-" + id);
    std::vector<std::string> refs;
    for (const auto& a : agents)
      if (branchstore::check_branch(store->branches(), a)) refs.push_back(a);
    refs.insert(refs.end(), projects.begin(), projects.end());
    if (refs.empty()) continue;
    auto turn = open_turn(ctx_, round, peer, "SYNC_PULL_FAIL");
    if (!turn) continue;
    auto r = sync::pull_sync(*turn->client, turn->conn_id, peer, *store, refs, peer_state_dir(ctx_));
    round.turn_ended(kind_of(r));
    if (!r) {
      report_line(fmt::format("SYNC_PULL_FAIL:{}: {}", peer, r.error().message));
      continue;
    }
    if (!r->denied.empty()) report_line(fmt::format("SYNC_DENIED:{}:{}: {}", peer, fmt::join(r->denied, ","), r->deny_message));
    if (r->error) report_line(fmt::format("SYNC_PULL_FAIL:{}: {}", peer, *r->error));
    if (!r->fetched.empty()) report_line(fmt::format("SYNC_PULLED:{}:{}", peer, fmt::join(r->fetched, ",")));
  }
}

void Pulls::update_round() {
  RoundClient round(ctx_);
  for (const auto& peer : members(ctx_, registry_->node_id())) {
    if (stop_.stopped()) return;
    auto turn = open_turn(ctx_, round, peer, "UPDATE_PULL_FAIL");
    if (!turn) continue;
    auto r = propagate::pull_update(*turn->client, turn->conn_id, ctx_.home);
    round.turn_ended(kind_of(r));
    if (!r) {
      report_line(fmt::format("UPDATE_PULL_FAIL:{}: {}", peer, r.error().message));
      continue;
    }
    using K = propagate::PullResult::Kind;
    switch (r->kind) {
      case K::UpToDate: break;
      case K::Staged:
        // The outcome is on disk before the line says so: a reader of the log then finds it.
        self_update::record_outcome(ctx_.home, fmt::format("staged {} from {}", r->version, peer));
        report_line(fmt::format("UPDATE_STAGED:{}: release {} staged — run `qiv update apply`", peer, r->version));
        after_staging(peer, r->meta);
        return;  // one staged release is enough
      case K::Rejected:
        self_update::record_outcome(ctx_.home, "rejected: " + r->detail);
        report_line(fmt::format("UPDATE_OFFER_REJECTED:{}: {}", peer, r->detail));
        break;
      case K::Failed: report_line(fmt::format("UPDATE_PULL_FAIL:{}: {}", peer, r->detail)); break;
    }
  }
}

void Pulls::after_staging(const std::string& peer, const release::ReleaseMetadata& meta) {
  const std::string self(registry_->node_id());
  const auto subnet = update_notice::shared_subnet(ctx_, peer);
  auto logged = [](std::string_view what, const std::expected<notif::NotifRow, std::string>& row) {
    if (row) report_line(fmt::format("UPDATE_{}_NOTIF:{}", what, row->notif_id));
    else report_line(fmt::format("UPDATE_NOTIF_FAIL: {}", row.error()));
  };
  auto ask = [&] {
    if (subnet) logged("CONSENT", update_notice::ask_consent(ctx_, self, *subnet, meta));
  };
  if (!config::DaemonConfig::load(ctx_.home).full_auto_update) return ask();
  // Applied as `qiv update apply` would: the staged release is checked again first.
  auto exe = daemon::current_exe();
  if (!exe) {
    report_line(fmt::format("UPDATE_AUTO_APPLY_FAIL: {} — nothing applied", exe.error().message));
    return ask();
  }
  auto done = self_update::apply(ctx_.home, *exe);
  if (!done) {
    report_line(fmt::format("UPDATE_AUTO_APPLY_FAIL: {} — nothing applied", done.error().message));
    // A program this daemon may not replace is left to a person who may.
    if (done.error().kind == self_update::ApplyError::Install) ask();
    return;
  }
  report_line(fmt::format("UPDATE_APPLIED: release {} installed at {}", done->meta.version, done->installed.string()));
  report_line(self_update::applied_message(done->meta.version, done->meta.product_version));
  // This thread runs in the broker, which stays up while its brain starts again.
  const bool restarted = update_notice::ask_brain_restart(daemon::broker_socket_name(ctx_.home.string()));
  if (subnet)
    logged("APPLIED", update_notice::post(ctx_, self, *subnet, update_notice::applied_text(done->meta, self, restarted)));
  report_line(update_notice::restart_line(restarted));
}

void Pulls::run() {
  while (!stop_.stopped()) {
    // A trigger waits while there is nobody to pull from, so a wake's ask is not spent on
    // an empty roster.
    if (!members(ctx_, registry_->node_id()).empty()) {
      if (take_trigger(sync_pull_trigger(ctx_))) sync_round();
      if (stop_.stopped()) break;
      if (take_trigger(update_pull_trigger(ctx_))) update_round();
    }
    // Triggers and the roster lie in identity/: the watch wakes the thread when they
    // change, and the rest is only a backstop.
    stop_.rest(watch_ ? 60'000ms : 250ms);
  }
}

}  // namespace qiv::peer
