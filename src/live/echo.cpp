/*
 * Runs the echo role over an agent's history, writes what it prints to a drop-file and mirrors it
 * into the digest log. run_echo_commune checks the id, runs the role, checks how it ended, then
 * writes the file; a failure at any of these returns an EchoError at once and skips the rest. The
 * digest record comes last and its outcome is not reported, so an EchoDone vouches for the file
 * but not for the record.
 */
#include "live/echo.h"

#include <fmt/format.h>

#include "live/digest.h"
#include "platform/file.h"
#include "platform/record.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/atomic.h"
#include "store/history.h"

namespace qiv::live {

namespace {

std::unexpected<EchoError> write_failed(IoError io) {
  EchoError e;
  e.kind = EchoError::Kind::Write;
  e.io = std::move(io);
  return std::unexpected(std::move(e));
}

}  // namespace

std::string EchoError::message() const {
  switch (kind) {
    case Kind::Spawn:
      return fmt::format("echo-commune spawn failed: {}", runtime.message());
    case Kind::Exited:
      return fmt::format("echo-commune exited {}: {}", rec::debug_optional(code), utf8::trim(stderr_text));
    case Kind::Write:
      return fmt::format("writing the commune drop-file failed: {}", io.message);
  }
  return {};
}

std::string drop_file_name(std::string_view endpoint_id) { return fmt::format("{}-commune.md", endpoint_id); }

// Only the end is trimmed, so leading blanks stay: "  a\n\n" gives the Source line, then "  a" and
// a single newline. Empty output gives the Source line followed by an empty line.
std::string drop_file_content(std::string_view role_output) {
  return fmt::format("Source: {}\n{}\n", kEchoSource, utf8::trim_end(role_output));
}

std::expected<EchoDone, EchoError> run_echo_commune(const runtime::RoleRunner& runner, std::string_view endpoint_id,
                                                    const runtime::Keys& keys,
                                                    const std::vector<std::string>& history,
                                                    const std::filesystem::path& commune_dir,
                                                    std::chrono::nanoseconds limit) {
  // The id names a file in the commune directory: a separator or ".." must not move it out.
  if (auto ok = validate_endpoint_id(endpoint_id); !ok)
    return write_failed(IoError{IoKind::InvalidInput, ok.error().message()});

  // The last line gets its newline too: the history "a", "b" is sent as "a\nb\n", and an empty
  // history as empty input.
  std::string input;
  for (const auto& line : history) {
    input += line;
    input += '\n';
  }
  auto out = runner.run_role(kEchoRole, keys, limit, input);
  if (!out) {
    EchoError e;
    e.kind = EchoError::Kind::Spawn;
    e.runtime = std::move(out.error());
    return std::unexpected(std::move(e));
  }
  if (!runtime::output_succeeded(*out)) {
    EchoError e;
    e.kind = EchoError::Kind::Exited;
    e.code = out->code;
    e.stderr_text = std::move(out->stderr_text);
    return std::unexpected(std::move(e));
  }

  if (auto made = file::create_dirs(commune_dir); !made) return write_failed(std::move(made.error()));
  auto drop = commune_dir / drop_file_name(endpoint_id);
  if (auto w = atomic::write_atomic(drop, drop_file_content(out->stdout_text)); !w)
    return write_failed(std::move(w.error()));

  // Recorded before the return below, which moves stdout_text away.
  record_digest_event(endpoint_id, history::KIND_ECHO_MIRROR, out->stdout_text);
  return EchoDone{std::move(drop), std::move(out->stdout_text)};
}

}  // namespace qiv::live
