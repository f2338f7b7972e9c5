#include "store/spool_writers.h"

#include <sys/stat.h>

#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "store/spool.h"

namespace qiv::spool {

namespace fs = std::filesystem;

// Named, not anonymous: HeldWriters::State, which every unit that sees the header can
// name, holds these, and a member of an anonymous-namespace type would give it a type
// no other unit can match.
namespace held {

struct SpoolFileKey {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const SpoolFileKey&) const = default;
};

std::optional<SpoolFileKey> spool_file_key(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return SpoolFileKey{st.st_dev, st.st_ino};
}

struct HeldWriter {
  fs::path perch;
  SpoolFileKey key;
  std::mutex mu;  // the connection has no mutex of its own
  sqlite::Db db;
};

}  // namespace held

using held::HeldWriter;
using held::SpoolFileKey;
using held::spool_file_key;

struct HeldWriters::State {
  size_t max_held;
  mutable std::mutex mu;
  std::list<std::shared_ptr<HeldWriter>> writers;  // most recently used first
};

HeldWriters::HeldWriters(size_t max_held) : state_(std::make_unique<State>()) {
  state_->max_held = max_held == 0 ? 1 : max_held;
}

HeldWriters::~HeldWriters() = default;

size_t HeldWriters::held() const {
  std::lock_guard lock(state_->mu);
  return state_->writers.size();
}

sqlite::Result<> HeldWriters::enqueue(const fs::path& perch, std::string_view from, std::string_view body,
                                      std::string_view msg_id) {
  const fs::path file = perch / kDbFile;
  auto key = spool_file_key(file);
  auto drop = [&](const std::shared_ptr<HeldWriter>& w) {
    std::lock_guard lock(state_->mu);
    state_->writers.remove(w);
  };
  std::shared_ptr<HeldWriter> writer;
  {
    std::lock_guard lock(state_->mu);
    auto& ws = state_->writers;
    for (auto it = ws.begin(); it != ws.end(); ++it) {
      if ((*it)->perch != perch) continue;
      if (key && (*it)->key == *key) {
        writer = *it;
        ws.splice(ws.begin(), ws, it);
      } else {
        ws.erase(it);  // removed or replaced since it was opened
      }
      break;
    }
  }
  // No file yet: made (and the message spooled) as a sender makes it; kept from the next one.
  if (!key) return spool::enqueue(perch, from, body, msg_id);
  if (!writer) {
    auto db = open_passing(perch);
    if (!db) return std::unexpected(db.error());
    // The file opened is the one looked at, unless it was replaced meanwhile: then this
    // connection serves this message only.
    auto opened = spool_file_key(file);
    writer = std::make_shared<HeldWriter>();
    writer->perch = perch;
    writer->key = opened.value_or(SpoolFileKey{});
    writer->db = std::move(*db);
    if (opened && *opened == *key) {
      std::lock_guard lock(state_->mu);
      auto& ws = state_->writers;
      ws.push_front(writer);
      while (ws.size() > state_->max_held) ws.pop_back();
    }
  }
  std::lock_guard use(writer->mu);
  auto r = enqueue_held(writer->db, perch, from, body, msg_id);
  if (!r) drop(writer);
  return r;
}

}  // namespace qiv::spool
