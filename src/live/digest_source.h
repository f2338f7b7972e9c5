// A live agent's transcript read into contract lines: the adapter's [digest] table
// names the session log (`source`, else the [history] `locate_template`) and an
// extractor command that turns the log into one contract record per line.
//
//   auto lines = live::build_digest(*m.digest, m.history ? &*m.history : nullptr, keys, 30s, dir);
//
// The lines are returned as the extractor printed them (read by output_lines); parsing
// and projecting them is the caller's (term/projection.h). Nothing is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/io.h"
#include "runtime/manifest_digest.h"
#include "runtime/manifest_tables.h"
#include "runtime/template.h"

namespace qiv::live {

struct DigestError {
  enum class Kind : uint8_t {
    NoSource,   // neither [digest] source nor a [history] locate_template
    Fill,       // the source template cannot be filled: `runtime`
    Read,       // the source file cannot be read as UTF-8 text: `io`
    Extractor,  // the extractor cannot be filled, started or finished in time: `runtime`
    Exited,     // the extractor ended with a code other than 0, or without one
  };
  Kind kind = Kind::NoSource;
  runtime::RuntimeError runtime;  // Fill, Extractor
  IoError io;                     // Read
  std::optional<int32_t> code;    // Exited
  std::string stderr_text;        // Exited

  // "[digest] has no resolvable source (no `source` and no [history] locate_template)",
  // "[digest] source/extractor fill failed: {}", "reading the digest source failed: {}",
  // "digest extractor failed: {}", "digest extractor exited {}: {}" (Some(2) or None,
  // then the trimmed stderr).
  std::string message() const;
};

// Fills the source template with `keys`, reads that file whole and runs the extractor
// with it on standard input under `limit`, its program resolved against `program_dir`
// when given. The extractor sees the caller's keys plus `source`, the filled source
// path (replacing a caller's `source`). Its standard output, when it exits 0, as lines
// in order; possibly none.
std::expected<std::vector<std::string>, DigestError> build_digest(const manifest::Digest& digest,
                                                                 const manifest::History* history,
                                                                 const runtime::Keys& keys,
                                                                 std::chrono::nanoseconds limit,
                                                                 const std::optional<std::filesystem::path>& program_dir);

// The same run, with the extractor's standard output as it printed it: what a check of
// the extractor numbers its lines against.
std::expected<std::string, DigestError> build_digest_output(const manifest::Digest& digest,
                                                           const manifest::History* history,
                                                           const runtime::Keys& keys, std::chrono::nanoseconds limit,
                                                           const std::optional<std::filesystem::path>& program_dir);

}  // namespace qiv::live
