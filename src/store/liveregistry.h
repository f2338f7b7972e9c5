// The registry of live listeners: the machine's table from an endpoint id to the socket
// address of the loopback listener that endpoint is listening on, in `.registry` of
// the directory the caller names (perch::ulkery_root(), beside the perches). Any process of
// the data root registers, looks up and prunes rows; every operation opens its own
// connection and closes it before it returns.
//
// Rows are only ever deleted as the row that was examined (same id, pid and address),
// so a listener that has just registered again is never removed by a stale prune or a
// stale removal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/liveness.h"
#include "store/sqlite.h"

namespace qiv::liveregistry {

namespace fs = std::filesystem;

inline constexpr std::string_view kDbFile = ".registry";

struct AgentRow {
  std::string address;  // "127.0.0.1:6553", as the listener's local address prints
  uint32_t pid = 0;
};

// Whether the endpoint id (registered by pid) counts as online, its perch resolved
// under root; info::endpoint_is_online unless a caller needs another view.
using IsOnline = std::function<bool(std::string_view id, uint32_t pid, const fs::path& root)>;

// The connection with the table in place; creates the directory and the file. A file
// that is no database is moved aside ("CORRUPT_STORE:...", standard error) and a fresh
// one is made (db::open_or_set_aside).
sqlite::Result<sqlite::Db> open(const fs::path& dir);

// Registers (or replaces whole) the row of id, with the current process id.
sqlite::Result<> register_agent(std::string_view id, std::string_view address, const fs::path& dir);
sqlite::Result<> register_agent_with_pid(std::string_view id, std::string_view address, uint32_t pid,
                                         const fs::path& dir);
// Removes the row of id, whoever registered it; no row is success.
sqlite::Result<> remove_agent(std::string_view id, const fs::path& dir);
// Removes the row of id only while it is still this registration; true when it did.
// A listener dropping its own row, or a sender removing the row of a process it found
// dead, uses this so a fresh registration survives.
sqlite::Result<bool> remove_registration(std::string_view id, uint32_t pid, std::string_view address,
                                         const fs::path& dir);

// The lookups never fail: no registry file, an open or query failure, no row or an
// unreadable value give none. They only read: they make no file and write nothing.
std::optional<std::string> agent_address(std::string_view id, const fs::path& dir);
std::optional<uint32_t> agent_pid(std::string_view id, const fs::path& dir);
std::optional<AgentRow> agent_row(std::string_view id, const fs::path& dir);

// A note of the registry row of one endpoint, kept beside its perch (`.listener`) by its
// listener: the row, or that there is none, and the state of the registry it was read in
// (the shared index of the registry's journal names every commit). agent_row answers
// from the note while the registry is still in that state, without opening the database;
// any commit since, or a note that cannot be read, sends it to the database as before. A
// note is written only from a read during which nothing was committed: by note_row, and
// by agent_row when its read found no row (so senders to an endpoint that is away open
// the registry once per change of it, not once per message).
//
// Reads the row of id over db (a connection the caller holds) and notes it, or notes
// that it is gone. `seen` is the state last noted by this caller: nothing is read or
// written while the registry is still in it. False when nothing was noted, or no row.
bool note_row(sqlite::Db& db, std::string_view id, const fs::path& dir, std::string& seen);
// Removes the note of id, whatever it says.
void forget_note(std::string_view id, const fs::path& dir);

// The files of the registry in `dir` that every commit writes, whatever the journal
// mode: the database, its write-ahead journal, its rollback journal. A caller that keeps
// what it read from the registry may go on using it while none of them changed
// (FileChanges tells that without a look at them).
std::array<fs::path, 3> files(const fs::path& dir);

// The calling thread's connection of the lookups above, when they opened one (a note
// answered none) and the registry file is still that file. A sender that found no
// listener attaches the target's spool to it for its one insert
// (spool::enqueue_attached), so a send opens one connection rather than two.
sqlite::Db* lookup_connection(const fs::path& dir);

// Deletes every row whose endpoint is not online. The scan finishes before anything is
// deleted; rows that cannot be read are skipped. The first failing delete is returned.
sqlite::Result<> prune_dead(const fs::path& dir, const IsOnline& is_online = info::endpoint_is_online);
// prune_dead (its failure ignored), then agent_address, over one connection.
std::optional<std::string> lookup_live(std::string_view id, const fs::path& dir,
                                       const IsOnline& is_online = info::endpoint_is_online);

// `started`: whole seconds since the Unix epoch in decimal, "0" for an earlier clock.
std::string started_now();

}  // namespace qiv::liveregistry
