/*
 * Decides liveness from a perch's info.json, read anew on each call: a status text settles it,
 * otherwise a process id does. When the file cannot be read the two checks part: perch_is_online
 * answers true, while endpoint_is_online asks about the caller's pid and never looks at the one in
 * the file.
 */
#include "store/liveness.h"

#include "platform/file.h"
#include "platform/json_text.h"
#include "platform/utf8.h"
#include "store/perch.h"
#include "store/proc.h"

namespace qiv::info {

std::optional<Json> read_info_value(const std::filesystem::path& perch_dir) {
  auto file = perch::info_path_in(perch_dir);
  // A missing file is retried like a malformed one, so it costs five reads.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto text = file::read_all(file);
    if (!text || !utf8::valid(*text)) continue;
    auto doc = jtext::parse(*text);
    if (!doc) continue;
    return jtext::to_json(std::move(doc->root));
  }
  return std::nullopt;
}

namespace {
std::optional<std::string> status_of(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("status");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::optional<std::string> read_status_field(const std::filesystem::path& perch_dir) {
  auto doc = read_info_value(perch_dir);
  if (!doc) return std::nullopt;
  return status_of(*doc);
}

bool perch_is_online(const std::filesystem::path& perch_dir) {
  auto doc = read_info_value(perch_dir);
  if (!doc) return true;
  // Any other text, even an empty one, means offline without a look at the pid.
  if (auto status = status_of(*doc)) return *status == "online";
  if (doc->is_object()) {
    auto it = doc->find("pid");
    if (it != doc->end() && (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)))
      return proc::pid_alive(static_cast<uint32_t>(it->get<uint64_t>()));
  }
  // Also reached when pid is absent, negative or no integer: {"pid": -1} counts as online.
  return true;
}

bool endpoint_is_online(std::string_view id, uint32_t pid, const std::filesystem::path& root) {
  auto perch_dir = perch::resolve_under(root, id, perch::ParentHint::Infer());
  if (auto status = read_status_field(perch_dir)) return *status == "online";
  return proc::pid_alive(pid);
}

}  // namespace qiv::info
