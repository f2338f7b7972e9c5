#include "qiv/send/cli_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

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

// What the lock file remembers: the ceiling reserved ahead and the boot it was reserved
// in ("boot ceiling"). An older build kept its cursor there ("boot last ceiling"): no
// reservation of this build, but every number it names may have gone out.
struct Reserve {
  std::string boot;
  uint64_t ceiling = 0;
};
struct LockText {
  std::optional<Reserve> reserve;
  uint64_t floor = 0;  // the highest number the text names
};

LockText parse_lock(std::string_view text) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  LockText out;
  if (words.size() < 2 || words.size() > 3) return out;
  for (size_t k = 1; k < words.size(); ++k)
    if (auto v = epoch::parse_counter(words[k])) out.floor = std::max(out.floor, *v);
    else return LockText{};
  if (words.size() == 2) out.reserve = Reserve{std::string(words[0]), out.floor};
  return out;
}

std::optional<uint64_t> read_counter(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return epoch::parse_counter(*text);
}

IoResult<> write_lock(int fd, std::string_view text) {
  if (auto w = ::pwrite(fd, text.data(), text.size(), 0); w != static_cast<ssize_t>(text.size()))
    return std::unexpected(w < 0 ? io_error_from_errno(errno) : IoError{IoKind::Other, "short write"});
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) return std::unexpected(io_error_from_errno(errno));
  while (::fdatasync(fd) != 0)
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
  const LockText held = parse_lock(utf8::trim(std::string_view(buf, static_cast<size_t>(got))));
  const auto last = read_counter(counter);

  uint64_t n = 0;
  // The counter is trusted only in the boot that reserved the ceiling above it (the page
  // cache it lives in survives a killed process, not a machine that went down).
  if (held.reserve && !boot.empty() && held.reserve->boot == boot && last && *last < held.reserve->ceiling) {
    n = *last + 1;
  } else {
    // Above everything either file names: no number above a flushed ceiling went out.
    n = plus(std::max(last.value_or(0), held.floor), 1);
    const std::string text = fmt::format("{} {}\n", boot.empty() ? "-" : boot, plus(n, kOpBlock - 1));
    if (auto w = write_lock(lock.get(), text); !w) return std::unexpected(w.error());
  }
  if (auto w = atomic::write_atomic_unflushed(counter, std::to_string(n)); !w) return std::unexpected(w.error());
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
