#include "qiv/send/cli_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/fatal.h"
#include "platform/file.h"
#include "platform/utf8.h"
#include "store/atomic.h"
#include "store/epoch.h"
#include "store/perch.h"

namespace qiv::cli {

namespace fs = std::filesystem;

namespace {

// What the lock file remembers: the boot of the last draw, the number it handed out, and
// the ceiling the counter file held then.
struct Cursor {
  std::string boot;
  uint64_t last = 0;
  uint64_t ceiling = 0;
};

std::optional<Cursor> parse_cursor(std::string_view text) {
  const auto a = text.find(' ');
  if (a == std::string_view::npos || a == 0) return std::nullopt;
  const auto b = text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto last = epoch::parse_counter(text.substr(a + 1, b - a - 1));
  auto ceiling = epoch::parse_counter(text.substr(b + 1));
  if (!last || !ceiling) return std::nullopt;
  return Cursor{std::string(text.substr(0, a)), *last, *ceiling};
}

std::optional<uint64_t> read_counter(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return epoch::parse_counter(*text);
}

IoResult<> sync_dir(const fs::path& dir) {
  Fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return std::unexpected(io_error_from_errno(errno));
  while (::fsync(d.get()) != 0)
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  return {};
}

uint64_t plus(uint64_t a, uint64_t b) {
  if (a > std::numeric_limits<uint64_t>::max() - b) fatal("op counter overflowed u64 — unreachable in any real lifetime");
  return a + b;
}

IoResult<uint64_t> draw(const fs::path& counter, std::string_view boot) {
  const fs::path dir = counter.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(io_error_from_errno(ec.value()));
  }
  fs::path lock_path = counter;
  lock_path += ".lock";
  auto locked = file::lock_exclusive(lock_path);
  if (!locked) return std::unexpected(locked.error());
  Fd lock = std::move(*locked);

  char buf[256];
  ssize_t got;
  while ((got = ::pread(lock.get(), buf, sizeof buf, 0)) < 0)
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  auto cursor = parse_cursor(utf8::trim(std::string_view(buf, static_cast<size_t>(got))));
  const auto on_disk = read_counter(counter);
  const uint64_t ceiling = on_disk.value_or(0);

  uint64_t n = 0;
  uint64_t new_ceiling = ceiling;
  // The cursor is trusted only in the boot that wrote it (the page cache it lives in
  // survives a killed process, not a machine that went down) and only while nobody else
  // has written the counter file since.
  if (cursor && !boot.empty() && cursor->boot == boot && on_disk && cursor->ceiling == ceiling &&
      cursor->last < ceiling) {
    n = cursor->last + 1;
  } else {
    // Above everything either file has seen: the ceiling was flushed before any number
    // below it was handed out.
    const uint64_t base = std::max(ceiling, cursor ? std::max(cursor->last, cursor->ceiling) : 0);
    n = plus(base, 1);
    new_ceiling = plus(base, kOpBlock);
    if (auto w = atomic::write_atomic(counter, std::to_string(new_ceiling)); !w) return std::unexpected(w.error());
    // The rename itself must be on disk before numbers under the new ceiling go out.
    if (auto s = sync_dir(dir); !s) return std::unexpected(s.error());
  }
  const std::string state = fmt::format("{} {} {}\n", boot.empty() ? "-" : boot, n, new_ceiling);
  if (auto w = ::pwrite(lock.get(), state.data(), state.size(), 0); w != static_cast<ssize_t>(state.size()))
    return std::unexpected(w < 0 ? io_error_from_errno(errno) : IoError{IoKind::Other, "short write"});
  if (::ftruncate(lock.get(), static_cast<off_t>(state.size())) != 0) return std::unexpected(io_error_from_errno(errno));
  return n;
}

}  // namespace

std::string current_boot_id() {
  auto text = file::read_all("/proc/sys/kernel/random/boot_id");
  if (!text) return {};
  std::string id(utf8::trim(*text));
  // A word without spaces, as the cursor's first field needs.
  if (id.empty() || id.size() > 64 || id.find_first_of(" \t\n") != std::string::npos) return {};
  return id;
}

fs::path cli_ops_path() { return perch::identity_dir() / "cli-ops.json"; }

IoResult<CliOp> next_cli_op_at(const fs::path& counter, std::string_view node_id, std::string_view boot) {
  auto n = draw(counter, boot);
  if (!n) return std::unexpected(n.error());
  return CliOp{*n, fmt::format("{}:cli:{}", node_id, *n)};
}

IoResult<CliOp> next_cli_op_at(const fs::path& counter, std::string_view node_id) {
  return next_cli_op_at(counter, node_id, current_boot_id());
}

IoResult<uint64_t> next_cli_op_number() {
  auto op = next_cli_op_at(cli_ops_path(), "");
  if (!op) return std::unexpected(op.error());
  return op->number;
}

IoResult<CliOp> next_cli_op(std::string_view node_id) { return next_cli_op_at(cli_ops_path(), node_id); }

}  // namespace qiv::cli
