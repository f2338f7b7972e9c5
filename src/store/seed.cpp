/*
 * Builds launch seeds from a parent pid and session id, filling in the working directory and the
 * creation time of the calling process at the moment of the call.
 */
#include "store/seed.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "platform/utf8.h"

namespace qiv::seed {

std::string seed_cwd(std::string_view path) {
  std::string out(path);
#ifdef _WIN32
  for (char& c : out)
    if (c == '\\') c = '/';
#endif
  return out;
}

std::optional<std::string> current_cwd() {
  // The error_code form reports a deleted or unreadable directory without throwing, so a seed is
  // still made, just without a cwd.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  std::string text = cwd.string();
  if (!utf8::valid(text)) return std::nullopt;
  return seed_cwd(text);
}

std::string created_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(secs.count() < 0 ? 0 : secs.count());
}

Seed make_seed(uint32_t parent_pid, std::string session_id) {
  return Seed{parent_pid, std::move(session_id), current_cwd(), created_now()};
}

}  // namespace qiv::seed
