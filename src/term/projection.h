// The session digest: an agent's transcript (contract records) grouped into turns.
//
// An input record opens a turn; agent text and tool calls join the current turn.
// Records met before the first input form a leading turn without input. Only the
// newest `window_turns` turns are kept, every tool argument is trimmed and shortened
// to `arg_truncation` characters, and with `sprint_collapse` the tool calls that follow
// one another within a turn share one Tools item. Empty agent text and tool records
// without a tool are skipped: they open no turn and end no sprint.
//
// Pure functions; every result owns its texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "term/contract.h"

namespace qiv::projection {

struct DigestOptions {
  uint64_t window_turns = 3;    // newest turns kept
  uint64_t arg_truncation = 25;  // characters of a tool argument before the ellipsis
  bool sprint_collapse = true;   // consecutive tool calls of a turn share one group

  bool operator==(const DigestOptions&) const = default;
};

struct ToolCall {
  std::string name;  // unchanged
  std::string arg;   // after shorten_arg

  bool operator==(const ToolCall&) const = default;
};

struct DigestItem {
  struct Agent {
    std::string text;
    bool operator==(const Agent&) const = default;
  };
  struct Tools {
    std::vector<ToolCall> calls;  // one or more, in record order
    bool operator==(const Tools&) const = default;
  };
  // Marker and Entry are placed by other components, never by the projection.
  struct Marker {
    std::string label;
    std::optional<std::string> note;
    bool operator==(const Marker&) const = default;
  };
  struct Entry {
    std::string label;
    std::string text;
    std::optional<std::string> note;
    bool operator==(const Entry&) const = default;
  };

  std::variant<Agent, Tools, Marker, Entry> value;

  bool operator==(const DigestItem&) const = default;
};

struct DigestTurn {
  std::optional<std::string> input;  // none for the leading turn before any input
  std::vector<DigestItem> items;     // record order; may be empty

  bool operator==(const DigestTurn&) const = default;
};

struct DroppedLine {
  uint64_t line = 0;  // 1-based among all lines passed in, blank ones included
  std::string text;   // the line unchanged
  ContractError reason;

  bool operator==(const DroppedLine&) const = default;
};

struct ParseReport {
  std::vector<DroppedLine> dropped;  // line order
  uint64_t parsed = 0;               // records read

  bool operator==(const ParseReport&) const = default;
};

struct LineProjection {
  std::vector<DigestTurn> turns;  // oldest first
  ParseReport report;
};

// Turns, oldest first.
std::vector<DigestTurn> project_transcript(std::span<const DigestRecord> records, const DigestOptions& options);

// The argument without Unicode white space at either end; past `limit` characters
// (Unicode scalar values), its first `limit` characters followed by "…".
std::string shorten_arg(std::string_view arg, uint64_t limit);

// Reads each line that is not blank with parse_contract_record, keeps each refused
// line with its number and reason, and projects the records read.
LineProjection project_lines(std::span<const std::string> lines, const DigestOptions& options);
LineProjection project_lines(std::span<const std::string_view> lines, const DigestOptions& options);

}  // namespace qiv::projection
