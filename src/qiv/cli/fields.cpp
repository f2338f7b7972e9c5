/*
 * Supplies the two reads that need more than forwarding: an absent path stays an empty optional,
 * and a present but empty list becomes the missing-argument error.
 */
#include "qiv/cli/fields.h"

namespace qiv::cli {

std::optional<std::filesystem::path> Fields::optional_path(std::string_view id) const {
  auto v = m_.optional_text(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

std::vector<std::string> Fields::one_or_more(std::string_view id) {
  auto v = m_.texts(id);
  if (v && v->empty()) v = std::unexpected(missing_argument(id));
  return keep(std::move(v));
}

}  // namespace qiv::cli
