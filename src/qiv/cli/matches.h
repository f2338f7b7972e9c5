// What a parse produced: the command chosen at each level and the values of its arguments,
// and the usage errors that record building reports when the two disagree.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::cli {

// A usage error found after parsing (exit status 2). `message` is the text after "error: ".
struct UsageError {
  std::string message;
};

template <class T>
using Parsed = std::expected<T, UsageError>;

struct Matches {
  std::string name;  // the command's name
  // Values by argument id, in the order given. A flag holds "true" or "false"; an argument
  // with a default holds it when not given; an optional value not given is absent.
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::vector<Matches> sub;  // the chosen subcommand, when one was given (at most one)

  const Matches* subcommand() const { return sub.empty() ? nullptr : &sub.front(); }
  bool has(std::string_view id) const { return values.find(id) != values.end(); }

  // Record building. Each accessor reports the missing-argument usage error when the parse
  // lacks what the declaration promised.
  Parsed<std::string> text(std::string_view id) const;
  std::optional<std::string> optional_text(std::string_view id) const;
  Parsed<std::vector<std::string>> texts(std::string_view id) const;
  Parsed<bool> flag(std::string_view id) const;
  Parsed<uint64_t> u64(std::string_view id) const;
  Parsed<uint32_t> u32(std::string_view id) const;
};

// "the following required argument was not provided: {id}"
UsageError missing_argument(std::string_view id);
// "a subcommand is required but one was not provided"
UsageError missing_subcommand();
// "the subcommand '{}' wasn't recognized"
UsageError unknown_subcommand(std::string_view name);

}  // namespace qiv::cli
