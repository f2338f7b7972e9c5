// The append-only logs of a perch: history.log (the agent's conversation history, one
// normalised record per line) and digest.log (transcript records pushed by the harness,
// and short context entries mirroring what the agent was sent).
//
// Every append opens the file in append mode, writes one whole line in one write and
// closes it, so appends of several processes land one after another. Nothing is ever
// truncated, rewritten or rotated here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/record.h"

namespace qiv::history {

inline constexpr std::string_view HISTORY_LOG = "history.log";
inline constexpr std::string_view DIGEST_LOG = "digest.log";

inline constexpr std::string_view KIND_ULK_MESSAGE = "ulk_message";
inline constexpr std::string_view KIND_ECHO_MIRROR = "echo_mirror";

// Longest mirrored body in characters before it is cut and "…" appended.
inline constexpr size_t MIRROR_BODY_MAX_CHARS = 200;

// One context entry of digest.log, written compactly.
struct ContextEntry {
  std::string context_kind;
  std::string body;
  std::string ts;  // UTC text timestamp

  static constexpr std::string_view record_name = "ContextEntry";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("context_kind", &ContextEntry::context_kind),
                      rec::field("body", &ContextEntry::body), rec::field("ts", &ContextEntry::ts)};
  }
};

// Appends text to <perch_dir>/<file_name>, adding "\n" unless it already ends with one
// (inner line breaks are kept, so a text of several lines appends several lines).
// Creates the perch directory and the file when missing. Returns the bytes written,
// the final "\n" included.
IoResult<size_t> append_line(const std::filesystem::path& perch_dir, std::string_view file_name,
                             std::string_view text);

IoResult<size_t> append_history(const std::filesystem::path& perch_dir, std::string_view text);
IoResult<size_t> append_digest(const std::filesystem::path& perch_dir, std::string_view text);

// Appends {"context_kind":..,"body":..,"ts":..} as one line of digest.log. Texts that
// are not UTF-8 are refused (InvalidData) and nothing is written.
IoResult<size_t> append_entry(const std::filesystem::path& perch_dir, std::string_view context_kind,
                              std::string_view body, std::string_view ts);

// append_entry for several bodies sharing one kind and time, in one write; a body that is
// not UTF-8 is left out alone.
IoResult<size_t> append_entries(const std::filesystem::path& perch_dir, std::string_view context_kind,
                                std::span<const std::string> bodies, std::string_view ts);

// A log kept open by a writer that appends often (a listener's digest.log): an append
// costs one stat of the path and one write. When the path names another file than the one
// held, or none, it is opened again as append_line opens it.
class HeldLog {
 public:
  HeldLog(std::filesystem::path perch_dir, std::string_view file_name);
  // append_line's rules and answer.
  IoResult<size_t> append(std::string_view text);

 private:
  std::filesystem::path dir_, path_;
  Fd fd_;
  uint64_t dev_ = 0, ino_ = 0;
};

// append_entries into a held log.
IoResult<size_t> append_entries(HeldLog& log, std::string_view context_kind, std::span<const std::string> bodies,
                                std::string_view ts);

// The body of a mirror entry: every run of white space collapsed to one space, then cut
// to its first MIRROR_BODY_MAX_CHARS characters with "…" appended when longer.
std::string mirror_body(std::string_view text);
// The same, appended to `out`.
void mirror_body_into(std::string& out, std::string_view text);
// append_entries into a held log of each body's mirror (mirror_body of the body with its
// white space trimmed), written straight into the log's text.
IoResult<size_t> append_mirrored_entries(HeldLog& log, std::string_view context_kind,
                                         std::span<const std::string> bodies, std::string_view ts);

}  // namespace qiv::history
