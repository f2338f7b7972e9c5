/*
 * Runs an extractor over a session log and returns what it prints, whole or split into lines.
 * build_digest_output chooses the template, fills it, reads the file, runs the extractor and
 * checks how it ended; the first step that fails ends the run with a DigestError, whose kind tells
 * which of the other fields are set. build_digest adds only the split into lines.
 */
#include "live/digest_source.h"

#include <fmt/format.h>

#include "live/lines.h"
#include "platform/file.h"
#include "platform/record.h"
#include "platform/utf8.h"

namespace qiv::live {

namespace {

std::unexpected<DigestError> fail(DigestError::Kind kind) {
  DigestError e;
  e.kind = kind;
  return std::unexpected(std::move(e));
}

std::unexpected<DigestError> fail(DigestError::Kind kind, runtime::RuntimeError r) {
  DigestError e;
  e.kind = kind;
  e.runtime = std::move(r);
  return std::unexpected(std::move(e));
}

}  // namespace

std::string DigestError::message() const {
  switch (kind) {
    case Kind::NoSource:
      return "[digest] has no resolvable source (no `source` and no [history] locate_template)";
    case Kind::Fill:
      return fmt::format("[digest] source/extractor fill failed: {}", runtime.message());
    case Kind::Read:
      return fmt::format("reading the digest source failed: {}", io.message);
    case Kind::Extractor:
      return fmt::format("digest extractor failed: {}", runtime.message());
    case Kind::Exited:
      return fmt::format("digest extractor exited {}: {}", rec::debug_optional(code), utf8::trim(stderr_text));
  }
  // Reached only by a kind outside the enumerators, since each case returns.
  return {};
}

std::expected<std::string, DigestError> build_digest_output(const manifest::Digest& digest,
                                                           const manifest::History* history,
                                                           const runtime::Keys& keys, std::chrono::nanoseconds limit,
                                                           const std::optional<std::filesystem::path>& program_dir) {
  const std::string* source_tmpl = nullptr;
  // A source that is present wins, even an empty one; the history template is looked at only when
  // source is absent.
  if (digest.source) source_tmpl = &*digest.source;
  else if (history && history->locate_template) source_tmpl = &*history->locate_template;
  if (!source_tmpl) return fail(DigestError::Kind::NoSource);

  auto source = runtime::fill_template(*source_tmpl, keys);
  if (!source) return fail(DigestError::Kind::Fill, std::move(source.error()));

  auto content = file::read_all(*source);
  // Bad UTF-8 is turned into an error in content itself, so that it leaves through the same Read
  // branch as a file that could not be read.
  if (content && !utf8::valid(*content)) content = io_fail(IoKind::InvalidData, "stream did not contain valid UTF-8");
  if (!content) {
    DigestError e;
    e.kind = DigestError::Kind::Read;
    e.io = std::move(content.error());
    return std::unexpected(std::move(e));
  }

  // A copy, since keys belongs to the caller and is const. insert_or_assign lets the filled path
  // replace a source key already there; a plain insert would keep the old one.
  runtime::Keys with_source = keys;
  with_source.insert_or_assign("source", *source);
  auto out = runtime::run_bounded_invocation(digest.extractor, with_source, limit, *content, program_dir);
  if (!out) return fail(DigestError::Kind::Extractor, std::move(out.error()));
  // An extractor that ended badly still gives a value in out, so this is a check of its own. Its
  // standard output is dropped; the code and standard error go into the error.
  if (!runtime::output_succeeded(*out)) {
    DigestError e;
    e.kind = DigestError::Kind::Exited;
    e.code = out->code;
    e.stderr_text = std::move(out->stderr_text);
    return std::unexpected(std::move(e));
  }
  return std::move(out->stdout_text);
}

std::expected<std::vector<std::string>, DigestError> build_digest(
    const manifest::Digest& digest, const manifest::History* history, const runtime::Keys& keys,
    std::chrono::nanoseconds limit, const std::optional<std::filesystem::path>& program_dir) {
  auto text = build_digest_output(digest, history, keys, limit, program_dir);
  if (!text) return std::unexpected(std::move(text.error()));
  return output_lines(*text);
}

}  // namespace qiv::live
