// Consent grants: which agent may exercise which gated capability on which node.
// Default-deny: a request no row covers goes to interactive consent; a row is the
// durable allow-always answer.
//
// identity/trust/grants.json, pretty JSON, rows in the order they were granted:
//   {
//     "rows": [
//       {"capability": "spawn-shell", "agent": "alice", "node": "<node id>",
//        "qualifier": "bash" (only when present)}
//     ]
//   }
// A row without a qualifier is the node-wide row; it and a qualified row never match
// each other. All four fields compare as exact text. A missing or damaged file reads
// as no grants (everything needs consent again); a damaged file is moved aside (not
// lost) by the next save. grant and revoke work in memory; the caller saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/record.h"
#include "store/jsonfile.h"

namespace qiv::grants {

struct GrantRow {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;

  bool operator==(const GrantRow&) const = default;
  static constexpr std::string_view record_name = "GrantRow";
  static constexpr auto record_fields() {
    using R = GrantRow;
    return std::tuple{rec::field("capability", &R::capability), rec::field("agent", &R::agent),
                      rec::field("node", &R::node), rec::field("qualifier", &R::qualifier, rec::SkipNone)};
  }
};

struct GrantStore {
  std::vector<GrantRow> rows;

  static GrantStore load();  // perch::grants_path()
  static GrantStore load_at(const jsonfile::Path& path);
  IoResult<> save() const;  // perch::grants_path()
  IoResult<> save_at(const jsonfile::Path& path) const;

  // Appends the row unless an equal one exists.
  void grant(std::string_view capability, std::string_view agent, std::string_view node,
             std::optional<std::string_view> qualifier);
  // Removes every row equal to the four values; true when one went.
  bool revoke(std::string_view capability, std::string_view agent, std::string_view node,
              std::optional<std::string_view> qualifier);
  // An equal row exists (qualifiers both absent, or both present and equal).
  bool contains(std::string_view capability, std::string_view agent, std::string_view node,
                std::optional<std::string_view> qualifier) const;

  bool operator==(const GrantStore&) const = default;
  static constexpr std::string_view record_name = "GrantStore";
  static constexpr auto record_fields() { return std::tuple{rec::field("rows", &GrantStore::rows, rec::Default)}; }
};

}  // namespace qiv::grants
