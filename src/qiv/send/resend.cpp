/*
 * Keeps a list of sends whose outcome is unclear, so that repeating one can reuse its op id. A
 * caller derives a key from the message, looks it up before sending, then records or clears it by
 * the outcome. Both writes share one read-filter-rewrite step under a lock file; lookups take no
 * lock and rely on the file being replaced atomically.
 */
#include "qiv/send/resend.h"

#include <fmt/format.h>

#include "net/pair_crypto.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::resend {

namespace {

std::filesystem::path resends_path() { return perch::identity_dir() / "resends.json"; }

// The notes still inside the window; a missing or damaged file holds none.
Json load_live(uint64_t now) {
  Json kept = Json::array();
  auto text = file::read_all(resends_path());
  if (!text) return kept;
  Json doc = Json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("sends") || !doc["sends"].is_array()) return kept;
  const uint64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(kResendWithin).count();
  // With the one-hour window of 3,600,000 ms, a note made at 1,000,000 is live at 4,599,999 and
  // gone at 4,600,000. An entry lacking a field is skipped without losing the others.
  for (auto& e : doc["sends"])
    if (e.is_object() && e.value("key", "").size() > 0 && e.value("op_id", "").size() > 0 && e.contains("at_ms") &&
        e["at_ms"].is_number_unsigned() && e["at_ms"].get<uint64_t>() + window > now)
      kept.push_back(std::move(e));
  return kept;
}

// Rewrites the notes, `key`'s replaced by `op_id` (none: dropped), under the file's lock;
// given up on when another send holds the lock for long.
void change(const std::string& key, std::optional<std::string_view> op_id) {
  auto lock = file::lock_exclusive_within(resends_path().string() + ".lock", std::chrono::milliseconds(500));
  if (!lock) return;
  const uint64_t now = clock::wall_ms();
  Json kept = Json::array();
  // Expired notes are already left out here, so each rewrite also prunes the file.
  for (auto& e : load_live(now))
    if (e.value("key", "") != key) kept.push_back(std::move(e));
  if (op_id) kept.push_back(Json{{"key", key}, {"op_id", std::string(*op_id)}, {"at_ms", now}});
  if (auto text = json_compact(Json{{"sends", std::move(kept)}}))
    (void)atomic::write_atomic_unflushed(resends_path(), *text + "\n");
}

}  // namespace

std::string message_key(std::string_view node, std::string_view target, std::string_view from, std::string_view body) {
  // The body goes last, so its newlines come after every other field; 16 digest bytes give 32 hex
  // characters.
  auto d = paircrypto::sha256(fmt::format("{}\n{}\n{}\n{}", node, target, from, body));
  return hex::encode(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
}

std::optional<std::string> op_for(const std::string& key) {
  for (const auto& e : load_live(clock::wall_ms()))
    if (e.value("key", "") == key) return e.value("op_id", "");
  return std::nullopt;
}

void note(const std::string& key, std::string_view op_id) { change(key, op_id); }
void settle(const std::string& key) { change(key, std::nullopt); }

}  // namespace qiv::resend
