/*
 * Fills the daemon's network options with the peer services and a start hook that launches the
 * pumps and pulls once the network host is there. All of them share one registry host; the
 * services are also handed a host slot that stays unfilled until the hook runs.
 */
#include "daemon/run/peer_install.h"

#include "daemon/peer/exchange.h"
#include "daemon/peer/services.h"
#include "proto/keys.h"
#include "store/nodeid.h"

namespace qiv::peer {

std::expected<void, std::string> install(daemon::NetOptions& options, const Context& ctx) {
  auto key = nodeid::load_or_create_at(ctx.node_key());
  if (!key) return std::unexpected(key.error().message());
  auto registry = make_registry_host(ctx, identity::pubkey_hex(identity::public_key(*key)));
  auto host = std::make_shared<HostSlot>();
  options.services = make_services(ctx, registry, host);
  options.whole_services = make_whole_services(ctx, registry);
  // Whatever else runs beside the host keeps running; the pumps join it.
  auto before = std::move(options.on_start);
  options.on_start = [before, ctx, registry, host](const std::shared_ptr<nethost::NetHost>& net) -> std::shared_ptr<void> {
    host->set(net);
    // Members are destroyed in reverse order, so the pulls go first, then the pumps, then what the
    // earlier hook returned.
    struct Both {
      std::shared_ptr<void> before;
      std::unique_ptr<Pumps> pumps;
      std::unique_ptr<Pulls> pulls;
    };
    auto both = std::make_shared<Both>();
    if (before) both->before = before(net);
    both->pumps = Pumps::start(ctx, net, registry);
    both->pulls = Pulls::start(ctx, registry);
    return both;
  };
  return {};
}

}  // namespace qiv::peer
