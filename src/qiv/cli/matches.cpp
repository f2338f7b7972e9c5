/*
 * Reads typed values out of a finished parse, turning a value that is absent or does not convert
 * into a UsageError instead of assuming the declaration was honoured. The flag and number reads go
 * through text(), so they share its missing-argument error and look only at the first value.
 */
#include "qiv/cli/matches.h"

#include <fmt/format.h>

#include <charconv>

namespace qiv::cli {
namespace {

template <class T>
Parsed<T> number(const Matches& m, std::string_view id) {
  auto v = m.text(id);
  if (!v) return std::unexpected(v.error());
  T n{};
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character it cannot use, so "12x" converts but leaves `end`
  // short of the text. Overflow is reported through `ec`.
  if (ec != std::errc() || end != v->data() + v->size())
    return std::unexpected(UsageError{fmt::format("invalid value '{}' for '{}'", *v, id)});
  return n;
}

}  // namespace

UsageError missing_argument(std::string_view id) {
  return {fmt::format("the following required argument was not provided: {}", id)};
}
UsageError missing_subcommand() { return {"a subcommand is required but one was not provided"}; }
UsageError unknown_subcommand(std::string_view name) {
  return {fmt::format("the subcommand '{}' wasn't recognized", name)};
}

Parsed<std::string> Matches::text(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::unexpected(missing_argument(id));
  return it->second.front();
}

std::optional<std::string> Matches::optional_text(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

Parsed<std::vector<std::string>> Matches::texts(std::string_view id) const {
  auto it = values.find(id);
  // Only an absent id is an error; a list stored empty is returned empty, whereas text() treats it
  // as missing.
  if (it == values.end()) return std::unexpected(missing_argument(id));
  return it->second;
}

Parsed<bool> Matches::flag(std::string_view id) const {
  auto v = text(id);
  if (!v) return std::unexpected(v.error());
  return *v == "true";
}

Parsed<uint64_t> Matches::u64(std::string_view id) const { return number<uint64_t>(*this, id); }
Parsed<uint32_t> Matches::u32(std::string_view id) const { return number<uint32_t>(*this, id); }

}  // namespace qiv::cli
