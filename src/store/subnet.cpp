/*
 * Keeps subnet records in memory and carries them to and from a JSON file. A load yields a plain
 * in-memory store, and the record functions change only that copy until a save writes it out.
 * update_at joins the steps under one lock: load, change, compare, save. A record's seeds run back
 * by epoch: the current one, a previous one counted as one epoch behind, and a bounded list of
 * older ones that keep_older holds sorted.
 */
#include "store/subnet.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <sodium.h>

#include "platform/file.h"
#include "platform/hex.h"
#include "platform/fatal.h"
#include "store/perch.h"

namespace qiv::subnet {

namespace {

// A non-digit becomes -1, below every digit value, so decode_seed_hex can test both halves of a
// byte with one sign check.
int hex_value(unsigned char c) {
  auto d = hex::digit(c);
  return d ? *d : -1;
}

}  // namespace

std::string SubnetStoreError::message() const {
  switch (kind) {
    case Kind::Exists: return "subnet already exists: " + text;
    case Kind::NotFound: return "subnet not found: " + text;
    case Kind::Io: break;
  }
  return "subnet store io: " + text;
}

std::optional<Seed> SubnetRecord::seed_bytes() const { return decode_seed_hex(seed_hex); }

void keep_older(SubnetRecord& record, std::string seed_hex, uint64_t epoch) {
  auto& older = record.older_seeds;
  // The same seed at the same epoch is taken out first, so keeping it again moves it behind the
  // others of that epoch instead of storing it twice.
  std::erase_if(older, [&](const OlderSeed& o) { return o.epoch == epoch && o.seed_hex == seed_hex; });
  // Oldest first; after any kept at the same epoch (a seed given up in a tie comes first).
  older.insert(std::ranges::upper_bound(older, epoch, {}, &OlderSeed::epoch), OlderSeed{std::move(seed_hex), epoch});
  // The lowest epochs stand at the front, so the surplus is cut there. When eight are already
  // kept, a seed older than all of them is inserted and dropped again at once.
  if (older.size() > MAX_OLDER_SEEDS) older.erase(older.begin(), older.end() - MAX_OLDER_SEEDS);
}

void advance_seed(SubnetRecord& record, std::string seed_hex, uint64_t epoch) {
  // The previous seed carries no epoch of its own and counts as one below the current. At epoch 0
  // that subtraction would wrap to the largest uint64_t, so there the previous seed is dropped.
  if (record.prev_seed_hex && record.epoch > 0) keep_older(record, std::move(*record.prev_seed_hex), record.epoch - 1);
  record.prev_seed_hex.reset();
  // Only a step of exactly one may fill prev_seed_hex, because its epoch is later taken as epoch -
  // 1. From epoch 5, moving to 6 makes the seed of 5 the previous; moving to 9 files it among the
  // older ones at 5.
  if (epoch == record.epoch + 1)
    record.prev_seed_hex = std::move(record.seed_hex);
  else
    keep_older(record, std::move(record.seed_hex), record.epoch);
  // After an advance all older seeds lie below the new epoch. If the epoch goes back, say from 5
  // to 3, this also removes the seed just kept at 5.
  std::erase_if(record.older_seeds, [&](const OlderSeed& o) { return o.epoch >= epoch; });
  record.seed_hex = std::move(seed_hex);
  record.epoch = epoch;
}

void lose_tie(SubnetRecord& record, std::string seed_hex) {
  // Must run before the overwrite below, which would lose the old seed. The epoch and
  // prev_seed_hex stay, as both seeds belong to one generation.
  keep_older(record, std::move(record.seed_hex), record.epoch);
  record.seed_hex = std::move(seed_hex);
}

namespace {

// Why a file that could be read is not the store; a file this caller may not read at
// all (another user's home root) is no damage to report.
std::optional<std::string> damaged_content(const jsonfile::Loaded<SubnetStore>& loaded, const jsonfile::Path& path) {
  auto why = loaded.damage();
  if (!why || !jsonfile::read_if_present(path)) return std::nullopt;
  return why;
}

}  // namespace

SubnetStore SubnetStore::load() { return load_at(perch::subnet_path()); }

SubnetStore SubnetStore::load_at(const jsonfile::Path& path) {
  auto loaded = jsonfile::load<SubnetStore>(path);
  if (auto why = damaged_content(loaded, path))
    jsonfile::report_damaged(path, *why, "this node counts as in no subnet until it is fixed or removed");
  return std::move(loaded.value);
}

std::optional<std::string> SubnetStore::damage_at(const jsonfile::Path& path) {
  return damaged_content(jsonfile::load<SubnetStore>(path), path);
}

Result<void> SubnetStore::save() const {
  // The seeds' directory stays private even when another store created it first.
  if (auto r = jsonfile::ensure_private_dir(perch::identity_dir()); !r)
    return std::unexpected(SubnetStoreError{SubnetStoreError::Kind::Io, r.error().message});
  return save_at(perch::subnet_path());
}

Result<void> SubnetStore::save_at(const jsonfile::Path& path) const {
  if (auto r = jsonfile::save(path, *this, jsonfile::Secrecy::Secret); !r)
    return std::unexpected(SubnetStoreError{SubnetStoreError::Kind::Io, r.error().message});
  return {};
}

jsonfile::Path lock_path(const jsonfile::Path& path) { return path.parent_path() / "subnet.lock"; }

std::expected<Fd, std::string> change_lock(const jsonfile::Path& path) { return jsonfile::change_lock(lock_path(path)); }

Result<void> update_at(const jsonfile::Path& path, const std::function<void(SubnetStore&)>& change) {
  // Held until return, so it spans load, change and save; a load before the lock could miss
  // another process's change and then overwrite it.
  const auto file_lock = change_lock(path);
  if (!file_lock) return std::unexpected(SubnetStoreError{SubnetStoreError::Kind::Io, file_lock.error()});
  auto store = SubnetStore::load_at(path);
  const auto before = store;
  change(store);
  if (store == before) return {};
  return store.save_at(path);
}

const SubnetRecord* SubnetStore::get(std::string_view name) const {
  for (const auto& r : subnets)
    if (r.name == name) return &r;
  return nullptr;
}

SubnetRecord* SubnetStore::get(std::string_view name) {
  // as_const picks the const overload; without it this function would call itself forever. Casting
  // const away is sound because this store is not const here.
  return const_cast<SubnetRecord*>(std::as_const(*this).get(name));
}

Result<SubnetRecord> SubnetStore::create(std::string_view name) {
  if (get(name)) return std::unexpected(SubnetStoreError{SubnetStoreError::Kind::Exists, std::string(name)});
  return add_joined(name, random_seed(), 1);
}

Result<SubnetRecord> SubnetStore::add_joined(std::string_view name, const Seed& seed, uint64_t epoch) {
  if (get(name)) return std::unexpected(SubnetStoreError{SubnetStoreError::Kind::Exists, std::string(name)});
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = seed_to_hex(seed);
  r.epoch = epoch;
  r.created = now_secs_text();
  subnets.push_back(std::move(r));
  // The caller gets a copy, so later edits to it do not reach the store.
  return subnets.back();
}

Seed random_seed() {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  if (::sodium_init() < 0) fatal("the secure random source is unavailable");
  Seed seed;
  ::randombytes_buf(seed.data(), seed.size());
  return seed;
}

std::string seed_to_hex(std::span<const uint8_t> bytes) {
  return hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Seed> decode_seed_hex(std::string_view hex) {
  // The exact length is checked first, so the indexing below stays in bounds.
  if (hex.size() != SEED_BYTES * 2) return std::nullopt;
  Seed out;
  for (size_t i = 0; i < SEED_BYTES; ++i) {
    int hi = hex_value(static_cast<unsigned char>(hex[2 * i]));
    int lo = hex_value(static_cast<unsigned char>(hex[2 * i + 1]));
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string now_secs_text() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(secs.count() < 0 ? 0 : secs.count());
}

}  // namespace qiv::subnet
