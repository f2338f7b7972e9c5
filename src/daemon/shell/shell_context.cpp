/*
 * Gathers the shells an owner has or could reach and turns them into text. Data moves in one
 * direction: list_instances fills the local lists, subnet_shell_adapters adds the remote one on
 * top, the *_lines functions format each list, and render joins them. The remote filter depends on
 * the local list being filled first. local and with_subnet are the two complete paths, and they
 * differ only in which gatherer feeds render.
 */
#include "daemon/shell/shell_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::shellctx {

namespace {

// An unset optional equals neither value, so a true result also guarantees that the caller may
// dereference b.
bool offered(const std::optional<manifest::Broadcast>& b) {
  return b == manifest::Broadcast::Subnet || b == manifest::Broadcast::SameNode;
}

// The first n characters (not bytes: a node id from a peer's registry is text we did
// not write, and a cut inside a character would leave invalid UTF-8).
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  // Each step moves i past one whole character, and a shorter text is returned complete. With n =
  // 8, "é12345678" keeps "é1234567", which is 9 bytes because é takes two.
  for (size_t k = 0; k < n && i < s.size(); ++k) utf8::next(s, i);
  return std::string(s.substr(0, i));
}

void append_section(std::string& out, std::string_view header, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  out += '\n';
  out += header;
  for (const auto& l : lines) {
    // The break goes before each line, not after it, which is what leaves the finished text
    // without a final line break.
    out += "\n  ";
    out += l;
  }
}

}  // namespace

ShellContext list_instances(const std::filesystem::path& ulkery, std::string_view owner,
                            const std::vector<registry::Registered>& adapters) {
  ShellContext ctx;
  ctx.instances = shellinfo::list_shells(ulkery, owner);
  for (const auto& a : adapters) {
    // The kind and the table are tested separately because the table is optional even for a shell
    // adapter, and the next line dereferences it.
    if (a.record.kind != manifest::AdapterKind::Shell || !a.manifest.shell) continue;
    const auto& b = a.manifest.shell->broadcast;
    if (offered(b)) ctx.instantiable.emplace_back(a.record.name, *b);
  }
  return ctx;
}

ShellContext subnet_shell_adapters(const std::filesystem::path& ulkery, std::string_view owner,
                                   const std::vector<registry::Registered>& adapters, const RegistryCache& cache,
                                   const std::optional<std::string>& own_node) {
  ShellContext ctx = list_instances(ulkery, owner, adapters);
  // Compares by adapter name alone: a name this node can instantiate hides the same name on every
  // other node.
  auto local = [&](std::string_view name) {
    return std::ranges::any_of(ctx.instantiable, [&](const auto& p) { return p.first == name; });
  };
  for (const auto& [subnet, reg] : cache) {
    for (const auto& [id, instances] : reg.by_id) {
      for (const auto& inst : instances) {
        // Without a known own id this node's entries pass the first test, and only the name check
        // below can still drop them.
        if ((own_node && inst.node == *own_node) || inst.status == subnet_registry::Status::Offline) continue;
        for (const auto& name : inst.shell_adapters) {
          if (local(name)) continue;
          std::pair<std::string, std::string> pair{name, inst.node};
          // Several instances or subnets can advertise the same pair. If "term" on node n1 appears
          // in two subnets it is kept once, while "term" on n2 is a second entry.
          if (std::ranges::find(ctx.remote, pair) == ctx.remote.end()) ctx.remote.push_back(std::move(pair));
        }
      }
    }
  }
  // Sorts by adapter, then node, so the text does not depend on the order in which the cache was
  // walked.
  std::ranges::sort(ctx.remote);
  return ctx;
}

bool is_empty(const ShellContext& ctx) {
  return ctx.instances.empty() && ctx.instantiable.empty() && ctx.remote.empty();
}

std::vector<std::string> instance_lines(const ShellContext& ctx) {
  std::vector<std::string> out;
  for (const auto& [name, info] : ctx.instances) {
    if (info.alias)
      out.push_back(fmt::format("{} → {} ({}), {}", *info.alias, name, info.adapter_name, info.status));
    else
      out.push_back(fmt::format("{} ({}), {}", name, info.adapter_name, info.status));
  }
  return out;
}

std::vector<std::string> instantiable_lines(const ShellContext& ctx) {
  std::vector<std::string> out;
  for (const auto& [name, b] : ctx.instantiable) out.push_back(fmt::format("{} (broadcast={})", name, manifest::spelling(b)));
  return out;
}

std::vector<std::string> remote_lines(const ShellContext& ctx) {
  std::vector<std::string> out;
  // The ellipsis is added even when the id has 8 characters or fewer.
  for (const auto& [name, node] : ctx.remote) out.push_back(fmt::format("{} (on node {}…)", name, first_chars(node, 8)));
  return out;
}

std::optional<std::string> render(std::string_view owner, const ShellContext& ctx) {
  if (is_empty(ctx)) return std::nullopt;
  // The title carries no line break, since append_section starts each section with its own.
  std::string out = fmt::format("shell context for {}:", owner);
  append_section(out, "your shell instances (drive: qiv shell cmd <ref> <op> …):", instance_lines(ctx));
  append_section(out, "instantiable shell adapters on this node (qiv shell spawn <adapter>):",
                 instantiable_lines(ctx));
  append_section(out, "shell adapters on other subnet nodes (discovery only — cross-node spawn is deferred):",
                 remote_lines(ctx));
  return out;
}

// The section for other nodes never appears here, because list_instances leaves the remote list
// empty.
std::optional<std::string> local(const std::filesystem::path& ulkery, std::string_view owner,
                                 const std::vector<registry::Registered>& adapters) {
  return render(owner, list_instances(ulkery, owner, adapters));
}

std::optional<std::string> with_subnet(const std::filesystem::path& ulkery, std::string_view owner,
                                       const std::vector<registry::Registered>& adapters, const RegistryCache& cache,
                                       const std::optional<std::string>& own_node) {
  return render(owner, subnet_shell_adapters(ulkery, owner, adapters, cache, own_node));
}

}  // namespace qiv::shellctx
