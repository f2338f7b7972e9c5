#include "qiv/cli_ops.h"

#include <fmt/format.h>

#include "store/epoch.h"
#include "store/perch.h"

namespace qiv::cli {

std::filesystem::path cli_ops_path() { return perch::identity_dir() / "cli-ops.json"; }

IoResult<CliOp> next_cli_op_at(const std::filesystem::path& counter, std::string_view node_id) {
  // next() re-reads the file under the lock: the value read at opening may be stale.
  auto c = epoch::EpochCounter::open_at(counter);
  auto n = c.next();
  if (!n) return std::unexpected(n.error());
  return CliOp{*n, fmt::format("{}:cli:{}", node_id, *n)};
}

IoResult<CliOp> next_cli_op(std::string_view node_id) { return next_cli_op_at(cli_ops_path(), node_id); }

}  // namespace qiv::cli
