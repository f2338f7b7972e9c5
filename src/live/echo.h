// Echo-commune: at a live agent's sign-off the adapter's `echo_commune` role turns the
// agent's history into a note, the commune drop-file "<id>-commune.md", and its output is
// mirrored into the endpoint's digest log.
//
//   auto done = live::run_echo_commune(runner, "agent-1", keys, history, commune_dir, 30s);
//   if (!done) report(done.error().message());   // "echo-commune exited Some(3): boom"
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "runtime/roles.h"
#include "runtime/template.h"

namespace qiv::live {

// The role run and the process name written into the drop-file.
inline constexpr std::string_view kEchoRole = "echo_commune";
inline constexpr std::string_view kEchoSource = "echo-commune";

struct EchoError {
  enum class Kind : uint8_t {
    Spawn,   // the role is not declared, its template not filled, its program not started, or out of time
    Exited,  // the role ended with a code other than 0, or without one
    Write,   // the commune directory or the drop-file could not be written
  };
  Kind kind = Kind::Spawn;
  runtime::RuntimeError runtime;  // Spawn
  std::optional<int32_t> code;    // Exited
  std::string stderr_text;        // Exited
  IoError io;                     // Write

  // "echo-commune spawn failed: {}", "echo-commune exited {}: {}" (Some(3) or None, then
  // the standard error trimmed at both ends), "writing the commune drop-file failed: {}".
  std::string message() const;
};

struct EchoDone {
  std::filesystem::path drop_file;
  std::string stdout_text;  // the role's whole standard output
};

// "<endpoint id>-commune.md".
std::string drop_file_name(std::string_view endpoint_id);

// "Source: echo-commune\n", the output without its trailing white space, "\n".
std::string drop_file_content(std::string_view role_output);

// Runs the role once under `limit` with the keys as given and every history line plus
// "\n" as its standard input. On exit code 0 the commune directory is created with its
// parents, the drop-file replaced whole (atomically: an earlier note stays when writing
// fails), and the untrimmed output recorded as an "echo_mirror" digest event of the
// endpoint. A failed run writes nothing and records nothing; neither does a failed write.
// An endpoint id that is not one (it names the drop-file) fails with Write before anything runs.
std::expected<EchoDone, EchoError> run_echo_commune(const runtime::RoleRunner& runner, std::string_view endpoint_id,
                                                    const runtime::Keys& keys,
                                                    const std::vector<std::string>& history,
                                                    const std::filesystem::path& commune_dir,
                                                    std::chrono::nanoseconds limit);

}  // namespace qiv::live
