#include "qiv/families.h"

namespace qiv::cli {
namespace {

// An empty slot: the family's about texts, a required action and no actions yet.
Command slot(std::string_view name, std::string_view about, std::string_view long_about) {
  return Command{.name = name, .about = about, .long_about = long_about, .subcommand_required = true};
}

template <class T>
Parsed<T> no_actions(const Matches& m) {
  return std::unexpected(unknown_subcommand(m.name));
}

}  // namespace

Command api_command() {
  return slot("api", "Harness-contract inbound surface (hook entry points)",
              "The entry points a harness's hooks fire to keep qiv-core's on-disk state in sync.");
}

Parsed<ApiArgs> api_record(const Matches& m) {
  if (const Matches* verb = m.subcommand()) return no_actions<ApiArgs>(*verb);
  return std::unexpected(missing_subcommand());
}

}  // namespace qiv::cli
