// The command line's operation ids: "{node id}:cli:{n}", n the next value of the counter
// file identity/cli-ops.json (the epoch-counter format, a missing file counting as 0).
//
// Every side-effecting request to the broker or a peer carries one, and the effect
// journal applies an op id at most once, so two commands must never draw the same n:
// the counter is re-read, advanced and saved under an exclusive file lock, whatever
// number of qiv processes draw at once.
//
// cli-ops.json holds one value, the last n handed out, raised by one per draw and
// replaced atomically. A draw costs no disk flush: the lock file "cli-ops.json.lock"
// holds a ceiling reserved ahead with the boot it was reserved in, flushed to disk before
// any number below it goes out. A process killed at any point leaves the counter in the
// page cache; a machine that went down may have lost it, so a draw in another boot (or
// with the counter unreadable, or at the ceiling) starts above the ceiling and reserves
// the next block. Numbers therefore never repeat; after a reboot they skip at most one
// block. Files an older build left (the counter holding a ceiling, the lock file its
// cursor "boot last ceiling") are read as a ceiling: the next number lies above them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/io.h"

namespace qiv::cli {

struct CliOp {
  uint64_t number = 0;  // the open-op number of a net-stream-open
  std::string op_id;    // "{node}:cli:{number}"
};

// How many numbers one flushed ceiling reserves ahead.
inline constexpr uint64_t kOpBlock = 1024;

// identity/cli-ops.json of the home root.
std::filesystem::path cli_ops_path();

// The next value n alone, for callers that build the op id themselves.
IoResult<uint64_t> next_cli_op_number();

// Draws the next op for this node; the error is the counter file's ("op counter: {}" is
// the caller's wording).
IoResult<CliOp> next_cli_op(std::string_view node_id);
IoResult<CliOp> next_cli_op_at(const std::filesystem::path& counter, std::string_view node_id);
// The same, as if drawn in the boot named `boot` (the kernel's boot id; empty: never
// trusted, every draw reserves a new block).
IoResult<CliOp> next_cli_op_at(const std::filesystem::path& counter, std::string_view node_id, std::string_view boot);

// The kernel's id of the running boot; empty when it cannot be read.
std::string current_boot_id();

}  // namespace qiv::cli
