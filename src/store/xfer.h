// Transfer progress: one small record per transfer and direction in the home root's
// transfers/ directory, "<id>.recv.json" or "<id>.send.json", so agents and people can
// see how far a transfer got. Each file has one writer (the side it describes) and is
// replaced atomically, so readers never see a torn record. Records are never removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io.h"
#include "platform/record.h"

namespace qiv::xfer {

inline constexpr std::string_view STATE_ACTIVE = "active";
inline constexpr std::string_view STATE_DONE = "done";
inline constexpr std::string_view STATE_ERROR = "error";

struct XferProgress {
  std::string xfer_id;  // also names the file
  std::string path;     // the file being transferred, as the writer names it
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  std::string state;  // free text: "active", "done", "error"

  bool operator==(const XferProgress&) const = default;

  static constexpr std::string_view record_name = "XferProgress";
  static constexpr auto record_fields() {
    using X = XferProgress;
    return std::tuple{rec::field("xfer_id", &X::xfer_id), rec::field("path", &X::path),
                      rec::field("bytes_done", &X::bytes_done), rec::field("bytes_total", &X::bytes_total),
                      rec::field("state", &X::state)};
  }
};

// <home root>/transfers
std::filesystem::path transfers_dir();

// The id as it names a file: ASCII letters, digits, "-" and "_" kept, every other
// character (a non-ASCII one, or a byte that is not UTF-8) replaced by one "_". The
// result never holds a separator or a dot, so it stays one name inside the directory.
std::string safe_id(std::string_view xfer_id);

// <dir>/<safe id>.recv.json when receiving, <dir>/<safe id>.send.json when sending.
std::filesystem::path progress_path(const std::filesystem::path& dir, std::string_view xfer_id, bool receiving);

// Creates dir when missing and replaces the record named by its own xfer_id, as
// compact JSON without a final line break. A record whose texts are not UTF-8 is
// refused (InvalidData). A record of an active transfer is not flushed to disk (a crash
// may leave the one before it, or none): it is replaced every few MiB, and a flush
// there cost the transfer's own thread milliseconds each time, behind the transfer's
// data; a record in any other state (done, error) is flushed before it replaces the
// last, so the outcome stays.
IoResult<> write_progress(const std::filesystem::path& dir, bool receiving, const XferProgress& progress);

// None when the record is missing, unreadable or malformed (a missing key, a wrong
// type, a key given twice).
std::optional<XferProgress> read_progress(const std::filesystem::path& dir, std::string_view xfer_id,
                                          bool receiving);

}  // namespace qiv::xfer
