// The per-perch message spool: `spool.db` in a perch (or a shell instance's directory),
// where messages wait until the endpoint's listener, poller or shell deliverer takes
// them, oldest first. It also remembers the operation ids of messages from other nodes,
// so a message a peer repeats is spooled at most once.
//
// Every operation opens its own connection (creating the directory and the file when
// missing), acts, and closes it. Failures are the database error; an OS error met on
// the way (creating the directory, a clock before the Unix epoch) travels inside it.
//
// A drain selects and marks its rows in one BEGIN IMMEDIATE transaction and hands them
// out only once that has committed: overlapping drains never return one row twice, and
// a drain that fails marks nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

struct DrainedMsg {
  std::string from;
  std::string body;
};

struct PendingMsg {
  int64_t id = 0;
  std::string from_id;
  std::string body;
  int64_t created_at = 0;
};

// The connection with both tables in place and old schemas brought up to date.
sqlite::Result<sqlite::Db> open(const fs::path& perch);

// Spools for ordinary delivery; from is empty for frames queued for a hosted shell.
sqlite::Result<> enqueue(const fs::path& perch, std::string_view from, std::string_view body);
// Spools a message that waits until the endpoint wakes (only drain_all_at hands it out).
sqlite::Result<> enqueue_deferred(const fs::path& perch, std::string_view from, std::string_view body);
// A message from another node: false (and nothing spooled) when op_id was seen before.
sqlite::Result<bool> enqueue_wan(const fs::path& perch, std::string_view from, std::string_view body,
                                 std::string_view op_id);
sqlite::Result<bool> wan_seen(const fs::path& perch, std::string_view op_id);
// True when op_id was newly recorded.
sqlite::Result<bool> mark_wan_seen(const fs::path& perch, std::string_view op_id);

// The undelivered messages in id order, now marked delivered: all of them, or only
// those not deferred.
sqlite::Result<std::vector<DrainedMsg>> drain_all_at(const fs::path& perch);
sqlite::Result<std::vector<DrainedMsg>> drain_non_deferred_at(const fs::path& perch);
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
