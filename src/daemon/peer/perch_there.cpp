#include "daemon/peer/perch_there.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/file_changes.h"

namespace qiv::peer {

namespace {

// Perches remembered, past which all are forgotten at once.
constexpr size_t kKept = 256;

}  // namespace

bool perch_there(const std::filesystem::path& perch_dir) {
  static std::mutex mu;
  static auto* seen = new std::map<std::string, uint64_t, std::less<>>();  // info.json: the count it was there at
  std::string info = perch_dir.native();
  info += "/info.json";
  // Taken before the look, so a change during it shows in the next count.
  const auto count = FileChanges::process().count(std::string_view(info));
  if (count) {
    std::lock_guard l(mu);
    if (auto it = seen->find(info); it != seen->end() && it->second == *count) return true;
  }
  struct stat st {};
  const bool there = ::stat(info.c_str(), &st) == 0;
  std::lock_guard l(mu);
  if (!there || !count) {
    seen->erase(info);
    return there;
  }
  if (seen->size() >= kKept) seen->clear();
  seen->insert_or_assign(std::move(info), *count);
  return true;
}

}  // namespace qiv::peer
