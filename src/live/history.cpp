/*
 * Fetches an agent's history as lines by the strategy its table names: the output of a fetcher
 * command, a located file passed through a normalizing command, or the endpoint's own log in its
 * perch. fetch_history picks the branch and checks that the templates it needs are there before it
 * fills or runs one. Both command branches end in run_to_lines. A failure comes back as a
 * HistoryError, whose kind tells which of the other fields are set.
 */
#include "live/history.h"

#include <fmt/format.h>

#include "live/lines.h"
#include "platform/file.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/history.h"

namespace qiv::live {

namespace {

using Lines = std::vector<std::string>;
using Fetched = std::expected<Lines, HistoryError>;

std::unexpected<HistoryError> missing(std::string field) {
  HistoryError e;
  e.kind = HistoryError::Kind::MissingTemplate;
  e.field = std::move(field);
  return std::unexpected(std::move(e));
}

std::unexpected<HistoryError> runtime_failed(runtime::RuntimeError r) {
  HistoryError e;
  e.kind = HistoryError::Kind::Runtime;
  e.runtime = std::move(r);
  return std::unexpected(std::move(e));
}

std::unexpected<HistoryError> read_failed(IoError io) {
  HistoryError e;
  e.kind = HistoryError::Kind::Read;
  e.io = std::move(io);
  return std::unexpected(std::move(e));
}

// Text that is not valid UTF-8 counts as a failed read, so what is split into lines or handed to a
// command from here is valid.
IoResult<std::string> read_text(const std::filesystem::path& path) {
  auto bytes = file::read_all(path);
  if (!bytes) return bytes;
  if (!utf8::valid(*bytes)) return io_fail(IoKind::InvalidData, "stream did not contain valid UTF-8");
  return bytes;
}

// One bounded command; its standard output as lines when it exits 0.
Fetched run_to_lines(std::string_view tmpl, const runtime::Keys& keys, std::chrono::nanoseconds limit,
                     std::string_view input) {
  auto out = runtime::run_template(tmpl, keys, limit, input);
  if (!out) return runtime_failed(std::move(out.error()));
  // A command that ended badly still gives a value in out, so it is told apart here from one that
  // could not be run; its standard output is dropped, its code and standard error kept.
  if (!runtime::output_succeeded(*out)) {
    HistoryError e;
    e.kind = HistoryError::Kind::Exited;
    e.code = out->code;
    e.stderr_text = std::move(out->stderr_text);
    return std::unexpected(std::move(e));
  }
  return output_lines(out->stdout_text);
}

Fetched fetch_native(std::string_view endpoint_id, const perch::ParentHint& hint) {
  // Ids become path components of the perch: anything else could read outside the data root.
  auto id_ok = validate_endpoint_id(endpoint_id);
  // The parent is checked only when the hint has one and the endpoint id has passed, so the
  // message is that of the first bad id.
  if (id_ok && hint.parent()) id_ok = validate_endpoint_id(*hint.parent());
  if (!id_ok) return read_failed(IoError{IoKind::InvalidInput, id_ok.error().message()});
  auto path = perch::resolve_perch_path(endpoint_id, hint) / history::HISTORY_LOG;
  auto text = read_text(path);
  if (!text) {
    // An endpoint whose log does not exist has an empty history; other read errors are passed on.
    // For LocateNormalize, by contrast, a missing file is a Read failure.
    if (text.error().kind == IoKind::NotFound) return Lines{};
    return read_failed(std::move(text.error()));
  }
  return output_lines(*text);
}

}  // namespace

std::string HistoryError::message() const {
  switch (kind) {
    case Kind::MissingTemplate:
      return fmt::format("[history] needs `{}`", field);
    case Kind::Runtime:
      return fmt::format("history command failed: {}", runtime.message());
    case Kind::Read:
      return fmt::format("reading the history failed: {}", io.message);
    case Kind::Exited:
      return fmt::format("history command exited {}: {}", rec::debug_optional(code), utf8::trim(stderr_text));
  }
  return {};
}

Fetched fetch_history(const manifest::History& table, const runtime::Keys& keys, std::string_view endpoint_id,
                      const perch::ParentHint& hint, std::chrono::nanoseconds limit) {
  using manifest::HistoryStrategy;
  switch (table.strategy) {
    case HistoryStrategy::Fetcher:
      if (!table.fetcher) return missing("fetcher");
      return run_to_lines(*table.fetcher, keys, limit, "");
    case HistoryStrategy::LocateNormalize: {
      if (!table.locate_template) return missing("locate_template");
      // Checked before the fill and the read, so a table without the command fails early; when
      // both templates are missing, the error names locate_template.
      if (!table.normalize_command) return missing("normalize_command");
      auto path = runtime::fill_template(*table.locate_template, keys);
      if (!path) return runtime_failed(std::move(path.error()));
      auto content = read_text(*path);
      if (!content) return read_failed(std::move(content.error()));
      return run_to_lines(*table.normalize_command, keys, limit, *content);
    }
    case HistoryStrategy::Native:
      return fetch_native(endpoint_id, hint);
  }
  // Each case returns, so only a strategy outside the enumerators gets here; it yields an empty
  // history and no error.
  return Lines{};
}

}  // namespace qiv::live
