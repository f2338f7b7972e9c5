/*
 * Folds contract records into digest turns. project_lines parses the lines first, collecting
 * refused ones in the report, and hands the good records to project_transcript, which builds one
 * turn at a time and cuts the list to the window at the end. Both overloads share the project
 * template.
 */
#include "term/projection.h"

#include "platform/utf8.h"

namespace qiv::projection {

std::vector<DigestTurn> project_transcript(std::span<const DigestRecord> records, const DigestOptions& options) {
  std::vector<DigestTurn> turns;
  DigestTurn current;
  bool open = false;  // whether a kept record has started the current turn

  for (const DigestRecord& r : records) {
    switch (r.role) {
      case DigestRole::Input:
        // When no kept record came before the first input, nothing is pushed, so no empty leading
        // turn appears.
        if (open) turns.push_back(std::move(current));
        current = DigestTurn{r.text, {}};
        open = true;
        break;
      case DigestRole::Agent:
        if (r.text.empty()) break;
        current.items.push_back(DigestItem{DigestItem::Agent{r.text}});
        open = true;
        break;
      case DigestRole::Tool: {
        if (!r.tool) break;
        ToolCall call{r.tool->name, shorten_arg(r.tool->arg, options.arg_truncation)};
        DigestItem::Tools* sprint = nullptr;
        // Only the last item can be extended: agent text in between, or a new turn with its empty
        // item list, starts a fresh group.
        if (options.sprint_collapse && !current.items.empty())
          sprint = std::get_if<DigestItem::Tools>(&current.items.back().value);
        if (sprint) sprint->calls.push_back(std::move(call));
        else current.items.push_back(DigestItem{DigestItem::Tools{{std::move(call)}}});
        open = true;
        break;
      }
    }
  }
  if (open) turns.push_back(std::move(current));

  // With 5 turns and a window of 3 the first 2 go; a window of 0 leaves none.
  if (turns.size() > options.window_turns)
    turns.erase(turns.begin(), turns.end() - static_cast<ptrdiff_t>(options.window_turns));
  return turns;
}

std::string shorten_arg(std::string_view arg, uint64_t limit) {
  std::string_view t = utf8::trim(arg);
  size_t i = 0;
  for (uint64_t n = 0; n < limit && i < t.size(); ++n) utf8::next(t, i);
  // With limit 3, "abc" is used up and returned whole, while "abcd" stops at i = 3 and becomes
  // "abc…".
  if (i >= t.size()) return std::string(t);
  std::string out(t.substr(0, i));
  out += "\u2026";
  return out;
}

namespace {

template <class Line>
LineProjection project(std::span<const Line> lines, const DigestOptions& options) {
  LineProjection out;
  std::vector<DigestRecord> records;
  uint64_t number = 0;
  for (const Line& line : lines) {
    ++number;
    if (utf8::trim(line).empty()) continue;
    auto rec = parse_contract_record(line);
    if (rec) {
      records.push_back(std::move(*rec));
      ++out.report.parsed;
    } else {
      out.report.dropped.push_back(DroppedLine{number, std::string(line), std::move(rec.error())});
    }
  }
  out.turns = project_transcript(records, options);
  return out;
}

}  // namespace

LineProjection project_lines(std::span<const std::string> lines, const DigestOptions& options) {
  return project(lines, options);
}

LineProjection project_lines(std::span<const std::string_view> lines, const DigestOptions& options) {
  return project(lines, options);
}

}  // namespace qiv::projection
