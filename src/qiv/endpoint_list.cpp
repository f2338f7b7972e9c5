/*
 * Assembles the roster from the store of joined subnets, the registry snapshots and the local
 * perches. endpoint_list_command gathers the inputs and checks the subnet filter, endpoint_listing
 * joins the blocks in order, and subnet_rows turns one registry into rows, passing peer text
 * through printable. The full text is built before it is written, and a filter naming no joined
 * subnet ends the command before any snapshot is loaded.
 */
#include "qiv/endpoint_list.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/io.h"
#include "platform/utf8.h"
#include "qiv/local_rows.h"
#include "qiv/send.h"
#include "store/perch.h"
#include "store/subnet.h"

namespace qiv::cli {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Line breaks and tabs go too, which keeps a value on its own row: "a\tb\n" becomes "ab".
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      // The second byte decides: C2 85 is a control and both bytes are skipped, while C2 A9 is an
      // ordinary character and is kept.
      unsigned char n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::vector<rows::SubnetEndpointRow> subnet_rows(const subnet_registry::SubnetRegistry& registry) {
  std::vector<rows::SubnetEndpointRow> out;
  for (const auto& [id, instances] : registry.by_id) {
    for (const auto& inst : instances) {
      rows::SubnetEndpointRow row;
      row.id = printable(id);
      row.node = printable(inst.node);
      std::optional<std::string> label = inst.node_label;
      // An entry in node_labels takes precedence over the label held in the instance, so a node's
      // rows in this subnet show the same label.
      if (auto it = registry.node_labels.find(inst.node); it != registry.node_labels.end()) label = it->second.label;
      if (label) row.node_label = printable(*label);
      row.status = std::string(subnet_registry::status_name(inst.status));
      if (inst.resources) row.description = printable(*inst.resources);
      out.push_back(std::move(row));
    }
  }
  return out;
}

std::string endpoint_listing(const std::filesystem::path& root, const wansend::Snapshots& snapshots,
                             const std::vector<std::string>& member_subnets, const std::optional<std::string>& only,
                             const std::optional<std::string>& self, bool detail) {
  std::string out;
  if (self) out += rows::self_pin_of(root, *self) + "\n";
  for (const auto& name : member_subnets) {
    if (only && *only != name) continue;
    out += fmt::format("SUBNET {}\n", printable(name));
    // A joined subnet without a snapshot is shown like one with an empty registry: its heading,
    // then the note.
    auto it = snapshots.find(name);
    auto r = it == snapshots.end() ? std::vector<rows::SubnetEndpointRow>{} : subnet_rows(it->second);
    out += r.empty() ? std::string("  (no endpoints advertised yet)\n") : rows::render_subnet_rows(r, detail);
  }
  // The `only` filter does not apply here; local perches are listed whichever subnet was asked
  // for.
  out += rows::render_local_section(rows::local_perch_rows(root));
  return out;
}

int endpoint_list_command(const endpoint_cmd::List& cmd) {
  const auto root = perch::ulkery_root();
  std::vector<std::string> subnets;
  for (const auto& s : subnet::SubnetStore::load().subnets) subnets.push_back(s.name);
  // endpoint_listing silently skips subnets that do not match, so an unknown name has to be caught
  // here or it would look like an empty result.
  if (cmd.subnet && std::find(subnets.begin(), subnets.end(), *cmd.subnet) == subnets.end()) {
    const std::string line = fmt::format("NO_SUBNET:{}: this node is not a member\n", *cmd.subnet);
    (void)fd_write_all(STDERR_FILENO, line.data(), line.size());
    return 1;
  }
  const std::string text = endpoint_listing(root, wansend::load_snapshots(subnet_registry::registry_dir()), subnets,
                                            cmd.subnet, self_endpoint(root), cmd.detail);
  (void)fd_write_all(STDOUT_FILENO, text.data(), text.size());
  return 0;
}

}  // namespace qiv::cli
