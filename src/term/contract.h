// Transcript contract records: the text an adapter's digest extractor writes, one JSON
// DigestRecord per line, and how one line is read.
//
// A line is read strictly: members in any order, unknown members skipped, one of the
// known members given twice refused; the array form [role, text, tool, ts] (and
// [name, arg] for a tool) is accepted with trailing values left out. JSON white space
// around the value is allowed, anything else after it is refused. `text` and a tool's
// `arg` may be absent (empty) but not null; `tool` and `ts` read null as none.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record.h"

namespace qiv::projection {

// input opens a turn; agent is text the agent wrote; tool is a tool the agent used.
enum class DigestRole : uint8_t { Input, Agent, Tool };

}  // namespace qiv::projection

template <>
struct qiv::rec::EnumNames<qiv::projection::DigestRole> {
  static constexpr std::array<std::string_view, 3> names{"input", "agent", "tool"};
};

namespace qiv::projection {

struct ToolRef {
  std::string name;
  std::string arg;

  bool operator==(const ToolRef&) const = default;

  static constexpr std::string_view record_name = "ToolRef";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("name", &ToolRef::name), rec::field("arg", &ToolRef::arg, rec::Default)};
  }
};

struct DigestRecord {
  DigestRole role = DigestRole::Input;
  std::string text;             // a tool record's text is not used
  std::optional<ToolRef> tool;  // needed when role is tool; kept but unused otherwise
  std::optional<std::string> ts;  // carried as the extractor wrote it, never read

  bool operator==(const DigestRecord&) const = default;

  static constexpr std::string_view record_name = "DigestRecord";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("role", &DigestRecord::role),
                      rec::field("text", &DigestRecord::text, rec::Default),
                      rec::field("tool", &DigestRecord::tool, rec::Default | rec::SkipNone),
                      rec::field("ts", &DigestRecord::ts, rec::Default | rec::SkipNone)};
  }
};

// Why a line is not a contract record.
struct ContractError {
  enum class Kind : uint8_t { Malformed, MissingTool };
  Kind kind = Kind::Malformed;
  std::string description;  // Malformed: the JSON reader's words, with the position

  static ContractError malformed(std::string description) { return {Kind::Malformed, std::move(description)}; }
  static ContractError missing_tool() { return {Kind::MissingTool, {}}; }

  bool operator==(const ContractError&) const = default;

  // "not a valid contract record: {}" or: role "tool" without a `tool` object
  std::string message() const;
};

std::expected<DigestRecord, ContractError> parse_contract_record(std::string_view line);

// The same rules; the reason for a refused line is dropped.
std::optional<DigestRecord> parse_record(std::string_view line);

}  // namespace qiv::projection
