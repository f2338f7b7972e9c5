// The launch seed: which process anchors a new harness session, the session id the
// harness gave it and where it runs. A hook hands it to the daemon's seed map before
// the session's listener binds; the listener takes it under its parent pid. It only
// ever travels as JSON (local frames and the seed map), never to a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/record.h"

namespace qiv::seed {

struct Seed {
  uint32_t parent_pid = 0;  // the seed map's key
  std::string session_id;
  std::optional<std::string> cwd;  // left out when absent
  std::string created;             // Unix seconds as decimal text, not a JSON number

  bool operator==(const Seed&) const = default;

  static constexpr std::string_view record_name = "Seed";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("parent_pid", &Seed::parent_pid), rec::field("session_id", &Seed::session_id),
                      rec::field("cwd", &Seed::cwd, rec::SkipNone), rec::field("created", &Seed::created)};
  }
};

// The working directory as a seed carries it. On Windows every "\" becomes "/"; other
// systems keep the path as it is.
std::string seed_cwd(std::string_view path);

// The current working directory of this process in seed form; none when it cannot be
// read or is not UTF-8.
std::optional<std::string> current_cwd();

// Whole seconds since the Unix epoch as decimal text; "0" before it.
std::string created_now();

// A seed for pid and session id made here and now: current_cwd() and created_now().
Seed make_seed(uint32_t parent_pid, std::string session_id);

}  // namespace qiv::seed
