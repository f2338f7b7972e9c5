// The command line's operation ids: "{node id}:cli:{n}", n the next value of the counter
// file identity/cli-ops.json (the epoch-counter format, a missing file counting as 0).
//
// Every side-effecting request to the broker or a peer carries one, and the effect
// journal applies an op id at most once, so two commands must never draw the same n:
// the counter is re-read, advanced and saved under its exclusive file lock, whatever
// number of qiv processes draw at once.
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

// identity/cli-ops.json of the home root.
std::filesystem::path cli_ops_path();

// Draws the next op for this node; the error is the counter file's ("op counter: {}" is
// the caller's wording).
IoResult<CliOp> next_cli_op(std::string_view node_id);
IoResult<CliOp> next_cli_op_at(const std::filesystem::path& counter, std::string_view node_id);

}  // namespace qiv::cli
