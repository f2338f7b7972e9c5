// A live agent's history: the normalized text of its earlier conversation, fetched the
// way its manifest's [history] table says, as lines.
//
//   auto lines = live::fetch_history(*m.history, keys, "agent-1", perch::ParentHint::Infer(), 30s);
//
// Three strategies: "fetcher" runs a command that prints the history; "locate_normalize"
// fills a path template, reads that file and pipes it through a normalize command;
// "native" reads history.log in the endpoint's perch, which the harness fills itself.
// Nothing is written here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "runtime/manifest_tables.h"
#include "runtime/template.h"
#include "store/perch.h"

namespace qiv::live {

struct HistoryError {
  enum class Kind : uint8_t {
    MissingTemplate,  // the strategy needs a [history] field left unset: `field`
    Runtime,          // a template cannot be filled, a command not started or it ran out of time
    Read,             // the located file or history.log cannot be read as UTF-8 text
    Exited,           // a command ended with a code other than 0, or without one
  };
  Kind kind = Kind::Runtime;
  std::string field;                 // MissingTemplate: "fetcher", "locate_template", "normalize_command"
  runtime::RuntimeError runtime;     // Runtime
  IoError io;                        // Read
  std::optional<int32_t> code;       // Exited
  std::string stderr_text;           // Exited

  // "[history] needs `{}`", "history command failed: {}", "reading the history failed:
  // {}", "history command exited {}: {}" (Some(1) or None, then the trimmed stderr).
  std::string message() const;
};

// The history of one endpoint, in order, possibly empty. The keys fill the templates as
// given (none is added: the located path reaches the normalize command only as its
// standard input). A fetcher and a normalize command run under `limit` each, with no
// program directory; the native strategy runs nothing and reads the endpoint's perch
// (resolved from the id and the hint), where a missing history.log is an empty history.
// Every strategy's text becomes lines by output_lines (live/lines.h).
std::expected<std::vector<std::string>, HistoryError> fetch_history(const manifest::History& table,
                                                                   const runtime::Keys& keys,
                                                                   std::string_view endpoint_id,
                                                                   const perch::ParentHint& hint,
                                                                   std::chrono::nanoseconds limit);

}  // namespace qiv::live
