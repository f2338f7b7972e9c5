#include "store/rotation.h"

#include <algorithm>
#include <charconv>

#include "store/perch.h"

namespace qiv::rotation {

namespace {

std::optional<uint64_t> parse_ms(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

jsonfile::Path path() { return perch::identity_dir() / "seed-rotation.json"; }

RotationStore RotationStore::load_at(const jsonfile::Path& p) { return std::move(jsonfile::load<RotationStore>(p).value); }

std::expected<void, std::string> RotationStore::save_at(const jsonfile::Path& p) const {
  if (auto r = jsonfile::save(p, *this); !r) return std::unexpected(r.error().message);
  return {};
}

uint64_t RotationStore::schedule(std::string_view subnet, uint64_t now_ms) {
  auto it = due.find(std::string(subnet));
  if (it != due.end())
    if (auto at = parse_ms(it->second)) return *at;
  const uint64_t at = now_ms + COALESCE_WINDOW_MS;
  due[std::string(subnet)] = std::to_string(at);
  return at;
}

void rotate(subnet::SubnetRecord& record) {
  record.prev_seed_hex = record.seed_hex;
  record.seed_hex = subnet::seed_to_hex(subnet::random_seed());
  record.epoch += 1;
}

std::expected<std::vector<std::string>, std::string> rotate_due(const jsonfile::Path& subnets_path,
                                                                const jsonfile::Path& rotation_path,
                                                                uint64_t now_ms) {
  auto sched = RotationStore::load_at(rotation_path);
  if (sched.due.empty()) return std::vector<std::string>{};
  // A membership that did not read is not proof that a subnet was left.
  if (auto why = subnet::SubnetStore::damage_at(subnets_path)) return std::unexpected("subnet store damaged: " + *why);
  auto store = subnet::SubnetStore::load_at(subnets_path);
  std::vector<std::string> rotated;
  std::vector<std::string> dropped;
  for (const auto& [name, at_text] : sched.due) {
    auto it = std::ranges::find(store.subnets, name, &subnet::SubnetRecord::name);
    subnet::SubnetRecord* rec = it == store.subnets.end() ? nullptr : &*it;
    if (!rec) {
      dropped.push_back(name);
      continue;
    }
    auto at = parse_ms(at_text);
    if (at && now_ms < *at) continue;
    rotate(*rec);
    rotated.push_back(name);
  }
  if (!rotated.empty())
    if (auto r = store.save_at(subnets_path); !r) return std::unexpected(r.error().message());
  if (rotated.empty() && dropped.empty()) return rotated;
  for (const auto& n : rotated) sched.due.erase(n);
  for (const auto& n : dropped) sched.due.erase(n);
  if (auto r = sched.save_at(rotation_path); !r) return std::unexpected(r.error());
  return rotated;
}

}  // namespace qiv::rotation
