/*
 * Turns registry data into roster rows for display: subnet_rows passes ids, nodes, labels and
 * descriptions through printable, so their control characters are gone before rendering.
 */
#include "qiv/endpoint/endpoint_list.h"

#include <fmt/format.h>

#include "platform/utf8.h"

namespace qiv::cli {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) continue;
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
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
      // The instance's own label is the fallback for a node with no entry in node_labels.
      std::optional<std::string> label = inst.node_label;
      if (auto it = registry.node_labels.find(inst.node); it != registry.node_labels.end()) label = it->second.label;
      if (label) row.node_label = printable(*label);
      row.status = std::string(subnet_registry::status_name(inst.status));
      if (inst.resources) row.description = printable(*inst.resources);
      out.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace qiv::cli
