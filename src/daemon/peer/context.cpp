#include "daemon/peer/context.h"

#include <map>
#include <mutex>

namespace qiv::peer {

namespace {

// Homes seen in this process, past which all are forgotten at once (a daemon has one; a
// test process may make many).
constexpr size_t kHomesKept = 64;

std::shared_ptr<const Context::IntakePaths> build(const Context& ctx) {
  auto p = std::make_shared<Context::IntakePaths>();
  p->home = ctx.home.native();
  p->ulkery_root = ctx.ulkery_root();
  p->membership = {ctx.node_key(), ctx.subnet_path(), ctx.roster_path(), ctx.identity_dir() / "attachment.json"};
  p->gate = access::GateFiles{ctx.node_key(), ctx.access_path(), ctx.recent_outbound_path()};
  return p;
}

}  // namespace

std::shared_ptr<const Context::IntakePaths> Context::intake_paths() const {
  // Each thread asks of the home it last asked of as a rule: that one is at hand without
  // the lock.
  thread_local std::shared_ptr<const IntakePaths> last;
  if (last && last->home == home.native()) return last;
  static std::mutex mu;
  static auto* by_home = new std::map<std::string, std::shared_ptr<const IntakePaths>, std::less<>>();
  {
    std::lock_guard l(mu);
    auto it = by_home->find(home.native());
    if (it == by_home->end()) {
      if (by_home->size() >= kHomesKept) by_home->clear();
      it = by_home->emplace(home.native(), build(*this)).first;
    }
    last = it->second;
  }
  return last;
}

}  // namespace qiv::peer
