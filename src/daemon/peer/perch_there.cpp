#include "daemon/peer/perch_there.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_changes.h"
#include "store/perch.h"

namespace qiv::peer {

namespace {

// Perches remembered, past which all are forgotten at once.
constexpr size_t kKept = 256;

}  // namespace

bool perch_there(const std::filesystem::path& perch_dir) {
  static std::mutex mu;
  static auto* seen = new std::map<std::string, uint64_t, std::less<>>();  // info.json: the count it was there at
  // The file's path kept for the last perch this thread asked after: a flow of messages
  // to one perch builds no path for each.
  thread_local std::string last_dir, last_info;
  if (last_info.empty() || last_dir != perch_dir.native()) {
    last_info = perch::info_path_in(perch_dir).native();
    last_dir = perch_dir.native();
  }
  const std::string& info = last_info;
  auto there = [&] {
    struct stat st {};
    return ::stat(info.c_str(), &st) == 0;
  };
  std::optional<uint64_t> known;
  {
    std::lock_guard l(mu);
    if (auto it = seen->find(info); it != seen->end()) known = it->second;
  }
  // Only a perch seen there is watched: a name that is none (a peer may name any) costs
  // a stat and leaves nothing behind.
  if (!known && !there()) return false;
  const auto count = FileChanges::process().count(std::string_view(info));
  if (count && known && *count == *known) return true;
  // Looked at after the count is taken, so a change meanwhile shows in the next count.
  const bool now_there = there();
  std::lock_guard l(mu);
  if (!now_there || !count) {
    seen->erase(info);
    return now_there;
  }
  if (seen->size() >= kKept) seen->clear();
  seen->insert_or_assign(info, *count);
  return true;
}

}  // namespace qiv::peer
