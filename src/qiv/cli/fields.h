// Record building over one parsed command: each read returns the field's value and keeps the
// first usage error, so a family writes its record as one initializer and hands it to done().
// The reads are the accessors of Matches, with the same fallback errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/cli/matches.h"

namespace qiv::cli {

class Fields {
 public:
  explicit Fields(const Matches& m) : m_(m) {}

  std::string text(std::string_view id) { return keep(m_.text(id)); }
  std::optional<std::string> optional_text(std::string_view id) const { return m_.optional_text(id); }
  std::optional<std::filesystem::path> optional_path(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) { return keep(m_.texts(id)); }
  // A list that must hold at least one value: an empty one is missing.
  std::vector<std::string> one_or_more(std::string_view id);
  bool flag(std::string_view id) { return keep(m_.flag(id)); }
  uint64_t u64(std::string_view id) { return keep(m_.u64(id)); }

  // The record, or the first error a read met.
  template <class R, class T>
  Parsed<R> done(T&& record) const {
    if (error_) return std::unexpected(*error_);
    return R(std::forward<T>(record));
  }

 private:
  template <class T>
  T keep(Parsed<T> v) {
    if (v) return std::move(*v);
    if (!error_) error_ = std::move(v.error());
    return T{};
  }

  const Matches& m_;
  std::optional<UsageError> error_;
};

}  // namespace qiv::cli
