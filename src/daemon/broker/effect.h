// The effect journal: side effects that carry an op id run at most once.
//
// A key is (scope, op id): the session id for PTY input, 0 for every network request.
// Durable kinds (all but Pty) are recorded in an append-only file ("effects.log"):
// "PENDING {scope} {op} {kind}" before the effect runs, "DONE {scope} {op}" after it
// succeeded, each line synced before the call goes on. Pty keys live in memory only.
// A repeated key that completed earlier answers AlreadyApplied without acting.
//
// A repeat comes from a client that missed the answer and asks again, soon: only the
// newest keys of each scope are kept (JournalLimits), the oldest forgotten first. The
// file is rewritten, atomically, to the kept keys when it passes a size, in the same
// two line forms, so a build that only appends reads it as before.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/io.h"

namespace qiv::effect {

struct EffectKey {
  uint64_t scope = 0;
  uint64_t op_id = 0;
  bool operator==(const EffectKey&) const = default;
};

struct EffectKeyHash {
  size_t operator()(const EffectKey& k) const noexcept {
    return std::hash<uint64_t>{}(k.scope * 0x9E3779B97F4A7C15ull ^ k.op_id);
  }
};

using KeySet = std::unordered_set<EffectKey, EffectKeyHash>;

enum class EffectKind : uint8_t { Pty, Spool, Registry, NetDial, NetSend };
std::string_view kind_name(EffectKind kind);
inline bool is_durable(EffectKind kind) { return kind != EffectKind::Pty; }

enum class EffectOutcome : uint8_t { Applied, AlreadyApplied };

// How much the journal remembers. A repeat comes from a writer that did not see its
// answer and asks again, soon after and a few of its scope's requests later: a session's
// input, or a network request (scope 0) retried within its command's bound. Both
// windows are far wider than that.
struct JournalLimits {
  size_t keys_per_session = 4096;
  size_t network_keys = 65536;
  uint64_t file_bytes = 8 << 20;  // past it the file is rewritten to the kept keys
};

class EffectJournal {
 public:
  // Creates missing parent directories, loads the file, opens it for appending.
  static IoResult<std::unique_ptr<EffectJournal>> open(const std::filesystem::path& path, JournalLimits limits = {});
  // (done, pending) as the file records them; a missing file is empty. Lines that do
  // not parse are skipped; text that is not UTF-8 fails. `done_order`: the done keys in
  // the order they completed.
  static IoResult<std::pair<KeySet, KeySet>> load(const std::filesystem::path& path,
                                                  std::vector<EffectKey>* done_order = nullptr);
  // One record: the text, "\n", then a sync to stable storage.
  static IoResult<> append_line(int fd, std::string_view text);

  // Runs `effect` unless its key completed before. The journal's lock is not held
  // while the effect runs. An error is the journal's write error or the effect's own.
  IoResult<EffectOutcome> run(EffectKey key, EffectKind kind, const std::function<IoResult<>()>& effect);

  // Drops the in-memory keys of a scope (a session that left the table), so input
  // dedup does not grow without bound. Durable keys (scope 0) are never in such a scope.
  void forget_scope(uint64_t scope);

  bool is_done(EffectKey key) const;
  bool is_pending(EffectKey key) const;
  size_t done_count() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  EffectJournal(std::filesystem::path path, JournalLimits limits, Fd file, KeySet done, KeySet pending)
      : path_(std::move(path)), limits_(limits), file_(std::move(file)), done_(std::move(done)),
        pending_(std::move(pending)) {}

  // Under mu_: `key` completed; the oldest key of its scope past the window is forgotten.
  void remember(EffectKey key);
  // Under mu_: a durable key whose attempt failed stays pending, within the window.
  void leave_pending(EffectKey key);
  // Under mu_: the file rewritten to the pending and kept network keys once past its size.
  void keep_file_bounded();
  IoResult<> compact();

  std::filesystem::path path_;
  const JournalLimits limits_;
  mutable std::mutex mu_;
  Fd file_;
  uint64_t file_bytes_ = 0;
  KeySet done_;
  KeySet pending_;
  std::unordered_map<uint64_t, std::deque<uint64_t>> order_;  // done keys per scope, oldest first
  std::deque<EffectKey> left_pending_;                        // durable keys failures left, oldest first
};

// Free-function form used by the request handlers.
inline IoResult<EffectOutcome> run_effect(EffectJournal& journal, EffectKey key, EffectKind kind,
                                          const std::function<IoResult<>()>& effect) {
  return journal.run(key, kind, effect);
}

}  // namespace qiv::effect
