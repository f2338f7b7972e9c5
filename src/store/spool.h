// The per-perch message spool: `spool.db` in a perch (or a shell instance's directory),
// where messages wait until the endpoint's listener, poller or shell deliverer takes
// them, oldest first. It also remembers the operation ids of messages from other nodes,
// so a message a peer repeats is spooled at most once.
//
// Every operation by path opens its own connection (creating the directory and the file
// when missing), acts, and closes it; a consumer that lives long (a listener) keeps one
// connection from open_consumer instead. Failures are the database error; an OS error
// met on the way (creating the directory, a clock before the Unix epoch) travels inside it.
//
// Each message is printed at most once, whoever consumes the spool:
// - A drain selects and marks its rows in one BEGIN IMMEDIATE transaction and hands them
//   out only once that has committed.
// - A consumer that prints before it marks claims its rows instead (claim: the rows now
//   belong to this process, in one transaction), prints each, then finishes it
//   (delivered). Rows another live process has claimed are left alone; a dead claimer's
//   rows are free again, so nothing is lost to a crash. A long stretch of rows is claimed
//   and finished as one span (spool_spans.h) rather than row by row.
// - A message may carry its sender's message id. A live receiver claims the id before it
//   prints (claim_id) and finishes it after; a spooled copy of the same message (its
//   sender gave up waiting) is then skipped by every consumer. Finished ids are kept
//   while an undelivered copy may still come, then forgotten.
// The one repeat left: a consumer killed after its lines were written and before their
// finish committed (a drain prints a batch of rows in one write and finishes them in one
// transaction); its claim dies with it and the next consumer prints those rows again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace qiv::spool {

namespace fs = std::filesystem;

inline constexpr std::string_view kDbFile = "spool.db";
// An empty file (re)created after every successful spooling.
inline constexpr std::string_view kMarkerFile = ".has-messages";

// How long a printed id is remembered once no undelivered copy carries it: far beyond
// the longest a sender can take to spool its copy after its wait ran out.
inline constexpr std::chrono::seconds kKeepPrintedIds{3600};

struct DrainedMsg {
  std::string from;
  std::string body;
};

// A row claimed by this process: to be printed, then finished (or released).
struct ClaimedMsg {
  int64_t row = 0;
  std::string from;
  std::string body;
  std::string msg_id;  // empty for a message its sender gave no id
  bool by_span = false;  // claimed as one of a span's rows (spool_spans.h)
};

// What claim_id found.
enum class IdClaim : uint8_t {
  Claimed,  // ours now: print, then finish_id
  Printed,  // printed already, by someone: do not print
  Held,     // another live consumer is printing it: do not print
};

struct PendingMsg {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// The connection with both tables in place and old schemas brought up to date.
sqlite::Result<sqlite::Db> open(const fs::path& perch);

// The same, for a writer that comes and goes: it leaves the journal for the consumer to
// fold in (closing it would otherwise checkpoint, two more syncs, whenever no listener
// holds the file open).
sqlite::Result<sqlite::Db> open_passing(const fs::path& perch);

// The same, for a consumer that keeps the connection: its marks are not forced to disk
// one by one (a mark lost to a power cut is a repeat, never a loss). Closing it leaves
// the journal in place, as a sender's does: fold_journal before closing keeps it small.
sqlite::Result<sqlite::Db> open_consumer(const fs::path& perch);

// For the span of one drain over a consumer's connection: a large page cache, the file
// read through a mapping, and no
// fold of the journal after each of the drain's commits. A backlog of many thousand rows
// is claimed in one commit and finished a batch at a time; folding after every commit
// would copy and sync the whole table again each time. Dropped, the connection's
// defaults come back (what the cache held beyond them is freed); the journal the drain
// grew is the caller's to fold (fold_journal), or the daemon's.
class DrainScope {
 public:
  explicit DrainScope(sqlite::Db& db);
  ~DrainScope();
  DrainScope(const DrainScope&) = delete;
  DrainScope& operator=(const DrainScope&) = delete;

 private:
  sqlite::Db* db_;
};
inline constexpr int kDrainCacheKiB = 32 * 1024;
inline constexpr int64_t kDrainMapBytes = int64_t{256} << 20;

// The spool's journal (`spool.db-wal`) is folded into the database by the consumers and
// the daemon, never by a sender that finds it small: a sender's commit is its one sync.
// A journal that grows costs every sender that finds no other connection open a re-read
// of all of it, so it is kept small:
//
// fold_journal writes the journal's pages into the database and starts the journal
// again from its beginning with one small frame of its own (a fresh journal's first
// commit also syncs its header, which is then not a sender's). The file itself is
// trimmed to kFoldAboveBytes, not emptied: the senders after a fold write over blocks
// the file has already, and syncing those costs less than syncing a file that grows.
// False, with nothing changed, while another connection is inside a transaction.
sqlite::Result<bool> fold_journal(sqlite::Db& db);
// A journal file larger than this is folded by the daemon (fold_grown_journals, and its
// keeper as soon as a sender marks the perch); a fold trims it back to this size.
inline constexpr int64_t kFoldAboveBytes = 128 * 1024;
// A journal that grew past this while nobody folded it (no daemon up) is folded by the
// sender that finds it so, after its own commit: a rare fold of its own bounds what
// every later sender re-reads.
inline constexpr int64_t kSenderFoldAboveBytes = 4 * kFoldAboveBytes;
// fold_journal on every spool of a perch under the ulkery root (nested perches too)
// whose journal is larger than kFoldAboveBytes; the number folded. It opens only files
// that exist, makes none, and waits at most `wait` for another connection's transaction.
size_t fold_grown_journals(const fs::path& root, std::chrono::milliseconds wait = std::chrono::milliseconds(200));
// The same for one spool's database file `db_file`, over a connection of its own: true
// when its journal was larger than kFoldAboveBytes and is folded now.
bool fold_grown_journal(const fs::path& db_file, std::chrono::milliseconds wait = std::chrono::milliseconds(200));

// Spools for ordinary delivery; from is empty for frames queued for a hosted shell.
// msg_id, when given, is the sender's id of the message.
sqlite::Result<> enqueue(const fs::path& perch, std::string_view from, std::string_view body,
                         std::string_view msg_id = {});
// enqueue over a connection the caller holds to another file (a sender's registry
// lookup connection): the perch's spool is attached to it for the one insert and
// detached again, so the send pays for one connection, and a current file is read for
// nothing but the insert (no journal-mode or schema-version query). False, with nothing
// written, when the spool is not there yet or the insert does not fit its tables: the
// caller then uses enqueue, which makes the file, mends it or brings it up to date.
sqlite::Result<bool> enqueue_attached(sqlite::Db& db, const fs::path& perch, std::string_view from,
                                      std::string_view body, std::string_view msg_id);
// enqueue over a connection the caller keeps to this perch's own spool (from
// open_passing): the same insert, as durable (its commit is synced before it returns),
// the same marker and the same rare fold.
sqlite::Result<> enqueue_held(sqlite::Db& db, const fs::path& perch, std::string_view from, std::string_view body,
                              std::string_view msg_id);
// Spools a message that waits until the endpoint wakes (only drain_all_at hands it out).
sqlite::Result<> enqueue_deferred(const fs::path& perch, std::string_view from, std::string_view body);
// A message from another node: false (and nothing spooled) when op_id was seen before.
// msg_id, when given, is the id its live hand-offs carried: a consumer that printed one
// of those skips this copy.
sqlite::Result<bool> enqueue_wan(const fs::path& perch, std::string_view from, std::string_view body,
                                 std::string_view op_id, std::string_view msg_id = {});
// Messages from other nodes over a connection the caller keeps to this perch's spool
// (from open_passing), in one transaction whose synced commit stores them all: each
// false (nothing spooled for it) when its op_id was seen before, as enqueue_wan says.
// On a failure nothing of the batch is written.
struct WanIntake {
  std::string_view from, body, op_id, msg_id;
};
sqlite::Result<std::vector<bool>> enqueue_wan_batch(sqlite::Db& db, const fs::path& perch,
                                                    std::span<const WanIntake> items);
sqlite::Result<bool> wan_seen(const fs::path& perch, std::string_view op_id);
// True when op_id was newly recorded.
sqlite::Result<bool> mark_wan_seen(const fs::path& perch, std::string_view op_id);
// The same two over a connection the caller holds (from `open`).
sqlite::Result<bool> wan_seen(sqlite::Db& db, std::string_view op_id);
// Whether a row carrying this message id (its text form) waits undelivered.
sqlite::Result<bool> waiting(sqlite::Db& db, std::string_view msg_id);
sqlite::Result<bool> mark_wan_seen(sqlite::Db& db, std::string_view op_id);
// Every op id the spool has seen, each handed to `each` in no set order: what a memory
// of the seen ids starts from.
sqlite::Result<> each_wan_seen(sqlite::Db& db, const std::function<void(std::string_view op_id)>& each);
sqlite::Result<int64_t> count_wan_seen(sqlite::Db& db);

// The undelivered messages in id order, now marked delivered: all of them, or only
// those not deferred.
sqlite::Result<std::vector<DrainedMsg>> drain_all_at(const fs::path& perch);
sqlite::Result<std::vector<DrainedMsg>> drain_non_deferred_at(const fs::path& perch);
// Claims the undelivered messages (only those not deferred, unless include_deferred) in
// id order that no other live process has claimed; rows whose message id was printed
// already are marked delivered instead. `held`, when given, counts the rows left to
// another live process.
sqlite::Result<std::vector<ClaimedMsg>> claim(sqlite::Db& db, bool include_deferred, size_t* held = nullptr);
// Changes whenever another connection has committed to the file since the last call on
// this one: a consumer with nothing held elsewhere skips its drain while it stays.
sqlite::Result<int64_t> data_version(sqlite::Db& db);
// The claimed row was printed: delivered, and its id finished.
sqlite::Result<> finish(sqlite::Db& db, const ClaimedMsg& m);
// The same for rows of one claim printed together (in the claim's order), all in one
// transaction: a drain's batch is delivered whole or not at all.
sqlite::Result<> finish(sqlite::Db& db, std::span<const ClaimedMsg> rows);
// The claimed rows were not printed: free for the next consumer.
sqlite::Result<> release(sqlite::Db& db, std::span<const ClaimedMsg> rows);
// A live message's id, before it is printed; finish_id once it was, release_id when it
// could not be.
sqlite::Result<IdClaim> claim_id(sqlite::Db& db, std::string_view msg_id);
sqlite::Result<> finish_id(sqlite::Db& db, std::string_view msg_id);
// claim_id for a burst of live messages in one transaction, which first finishes the ids
// in `printed` (those printed since the last burst); the claims answer in the order of
// the ids. An id given twice is Claimed once, then Printed.
sqlite::Result<std::vector<IdClaim>> claim_ids(sqlite::Db& db, std::span<const std::string> msg_ids,
                                               std::span<const std::string> printed = {});
sqlite::Result<> finish_ids(sqlite::Db& db, std::span<const std::string> msg_ids);
sqlite::Result<> release_id(sqlite::Db& db, std::string_view msg_id);
// Forgets finished ids older than `age` that no undelivered row carries.
sqlite::Result<> forget_ids(sqlite::Db& db, std::chrono::seconds age);

// The undelivered messages (deferred ones included) in id order, left undelivered.
sqlite::Result<std::vector<PendingMsg>> pending_at(const fs::path& perch);
// The same without the deferred ones: what a listener prints before it marks them.
sqlite::Result<std::vector<PendingMsg>> pending_non_deferred_at(const fs::path& perch);
// Undelivered, unexpired messages (deferred ones included): what the next drain sees.
sqlite::Result<int64_t> pending_count(const fs::path& perch);
// Marks the listed rows delivered, all or none; an empty list opens nothing.
sqlite::Result<> mark_delivered(const fs::path& perch, std::span<const int64_t> ids);
// The same over a connection the caller keeps open (from `open`), for a listener that
// marks row after row: a connection per row would checkpoint the journal each time.
sqlite::Result<> mark_delivered(sqlite::Db& db, std::span<const int64_t> ids);

// Deletes rows whose positive lifetime has run out (more than ttl_seconds since
// created_at), delivered or not.
sqlite::Result<> purge_expired(sqlite::Db& db);
// Creates or truncates the marker; failures are ignored.
void touch_marker(const fs::path& perch);

// Whole seconds and milliseconds since the Unix epoch; an earlier time is the error
// "system clock before UNIX epoch".
sqlite::Result<int64_t> secs_since_epoch(std::chrono::system_clock::time_point t);
sqlite::Result<int64_t> ms_since_epoch(std::chrono::system_clock::time_point t);
sqlite::Result<int64_t> now_secs();

}  // namespace qiv::spool
