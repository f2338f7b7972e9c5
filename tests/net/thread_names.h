// The threads of this process by name, read from /proc: what tests of the endpoint's
// threads look at to see one end or another take its place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace qiv::testing_threads {

// The ids of this process's threads named `name`.
inline std::set<pid_t> threads_named(std::string_view name) {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string got;
    std::getline(comm, got);
    if (got == name) out.insert(static_cast<pid_t>(std::stoi(e.path().filename().string())));
  }
  return out;
}

}  // namespace qiv::testing_threads
