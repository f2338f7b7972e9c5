// Preparing every connection to the store databases (the message spool, the
// notification store and the registry of live listeners) the same way: a busy timeout
// from the environment, then WAL journaling with a bounded retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "store/sqlite.h"

namespace qiv::db {

// Governs all three databases despite its name; read at every preparation.
inline constexpr const char* kBusyTimeoutEnv = "QIV_REGISTRY_BUSY_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// The journal-mode switch: at most this many attempts, pausing (i mod 10) + 5 ms after
// failed attempt i.
inline constexpr unsigned kWalAttempts = 200;

// The timeout a value of the variable asks for: plain decimal digits with at most one
// leading "+"; unset, not valid UTF-8, anything else and 0 give 5 s.
std::chrono::milliseconds parse_busy_timeout(std::optional<std::string_view> value);
// parse_busy_timeout of the variable as it is now.
std::chrono::milliseconds busy_timeout();
// SQLite takes at most INT32_MAX ms; longer asks wait that long.
int clamp_busy_timeout(std::chrono::milliseconds t);

// Requests journal mode WAL, retrying busy and locked failures; returns the number of
// attempts made. All attempts busy is success: the file keeps its journal mode.
sqlite::Result<unsigned> switch_to_wal(sqlite::Db& db);

// Busy timeout, then WAL. The only code of the stores that sets connection options.
sqlite::Result<> configure(sqlite::Db& db);

// Opens the file with the fixed flags and prepares it with configure.
sqlite::Result<sqlite::Db> open_file(const std::filesystem::path& file);

// The shared opening order: the directory that will hold the file (with all missing
// parents; a failure is the OS error inside the database error), the file with the
// fixed flags, then configure. The caller then creates its tables.
sqlite::Result<sqlite::Db> open_configured(const std::filesystem::path& file);

// open_configured, but a file that is no database (or is damaged past opening) is
// moved aside with its journal ("CORRUPT_STORE:{path}: {why} — moved aside to {name}"
// on standard error) and a fresh one is opened in its place, so a store whose readers
// count a failure as empty neither loses the damaged file nor stays silently broken.
// The note it leaves (jsonfile::move_aside) tells the command that next reads the
// store (jsonfile::report_set_aside), which would otherwise read the fresh, empty store
// as if nothing had been lost.
sqlite::Result<sqlite::Db> open_or_set_aside(const std::filesystem::path& file);

}  // namespace qiv::db
