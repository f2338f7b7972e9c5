#include "qiv/api/api_bindshell.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/shell/shell_close.h"
#include "daemon/shell/shell_host.h"
#include "daemon/shell/shell_link.h"
#include "daemon/local/transport_names.h"
#include "platform/io.h"
#include "runtime/registry.h"
#include "store/perch.h"
#include "store/shellinfo.h"
#include "store/spool.h"

namespace qiv::api {

namespace fs = std::filesystem;

int api_bind_shell(std::string_view token, const fs::path& ulkery, const EnsureTunnel& ensure_tunnel) {
  auto bound = shellhost::bind_online(ulkery, token);
  if (!bound) {
    print_err("BIND_SHELL_REFUSED: no instance holds this link token\n");
    return 1;
  }
  const auto& [owner, instance] = *bound;
  print_err(fmt::format("BOUND_SHELL:{} owner={} status=online\n", instance, owner));
  if (!ensure_tunnel) return 0;
  // The bind stands whatever the tunnel step gives.
  auto tunnel = ensure_tunnel(ulkery, owner, instance);
  if (!tunnel) print_err(fmt::format("SHELL_TUNNEL_WARN:{}: {}\n", instance, tunnel.error()));
  else if (*tunnel) print_err(fmt::format("SHELL_TUNNEL_OPEN:{}\n", instance));
  return 0;
}

int api_poll_link(const auth::LinkHolder& holder, const fs::path& ulkery) {
  auto rows = spool::drain_non_deferred_at(perch::shell_instance_dir(ulkery, holder.owner, holder.instance));
  if (!rows) return 0;
  for (const auto& m : *rows) {
    std::string line = m.body + "\n";
    // The rows are marked delivered already: a line that cannot be written is lost to
    // this caller either way, so the rest are still offered.
    (void)fd_write_all(STDOUT_FILENO, line.data(), line.size());
  }
  return 0;
}

void install_shell_link_handlers(Services& s) {
  using cli::api_verb::BindShell;
  const fs::path root = s.root;
  s.handler<BindShell>() = [root](const Call& c) {
    EnsureTunnel ensure = [](const fs::path& ulkery, std::string_view owner, std::string_view instance) {
      return linkhost::ensure_tunnel(ulkery, owner, instance, daemon::tunnel_socket_name());
    };
    return api_bind_shell(std::get<BindShell>(c.args.cmd).link_token, root, ensure);
  };
  s.poll_link = [root](const Call& c) {
    if (!c.link) return 1;  // the dispatcher proves the link before this runs
    return api_poll_link(*c.link, root);
  };
}

}  // namespace qiv::api
