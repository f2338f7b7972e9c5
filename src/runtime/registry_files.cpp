/*
 * Checks that string-file pointers stay within an adapter's strings directory, and copies the tree
 * of that directory. A pointer is tested first as text and then on disk with its links resolved,
 * and the check of a [strings] table sends each pointer it finds through both tests. The tree copy
 * resolves its source root once and passes it down unchanged, so links at every depth are measured
 * against the same top.
 */
#include "runtime/registry_files.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/file.h"
#include "runtime/profile.h"

namespace qiv::registry {

namespace fs = std::filesystem;

namespace {

// On POSIX, fs::path takes a backslash as part of a name, so the lexical test splits components
// itself instead of relying on fs::path.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Whether a pointer stays lexically inside its base directory, whichever platform
// wrote it: no root, no drive ("C:") or device ("\\?\") prefix, no ".." component.
bool lexically_relative_inside(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos) return false;
  if (is_separator(p.front())) return false;
  // The cast is needed because isalpha is undefined for negative char values. The test also
  // refuses a relative name such as "a:b".
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return false;
  size_t start = 0;
  // Compares whole components, so "a..b" passes. In "a/../b" the second piece starts at 2, ends at
  // 4 and is refused. A trailing separator, as in "a/", leaves one empty piece at the very end,
  // which is harmless.
  while (start <= p.size()) {
    size_t end = start;
    while (end < p.size() && !is_separator(p[end])) ++end;
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Whether path lies at or below dir, both already free of links and dot components.
bool within(const fs::path& path, const fs::path& dir) {
  // For dir "/s/strings", the path "/s/strings/a" gives "a" and lies within, while
  // "/s/strings-old" gives "../strings-old" and does not, although the text begins alike. The
  // directory itself gives "." and counts as within.
  fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

IoError from_ec(const std::error_code& ec) { return io_error_from_errno(ec.value()); }

// One regular file's bytes and permission bits onto target, never through a link at
// target.
IoResult<> copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return std::unexpected(io_error_from_errno(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(io_error_from_errno(errno));
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777));
  if (!out) return std::unexpected(io_error_from_errno(errno));
  char buf[65536];
  for (;;) {
    auto n = fd_read_some(in.get(), buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    if (auto w = fd_write_all(out.get(), buf, *n); !w) return w;
  }
}

IoResult<> copy_tree_within(const fs::path& source, const fs::path& target, const fs::path& top) {
  if (auto made = file::create_dirs(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  // A failed increment sets ec and ends the loop, so the test after the loop is what tells an
  // error from the end of the directory.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path to = target / it->path().filename();
    fs::file_status st = it->symlink_status(ec);
    if (ec) return std::unexpected(from_ec(ec));
    if (fs::is_directory(st)) {
      if (auto r = copy_tree_within(it->path(), to, top); !r) return r;
    } else if (fs::is_regular_file(st)) {
      if (auto r = copy_regular_file(it->path(), to); !r) return r;
    } else if (fs::is_symlink(st)) {
      // Has its own error code so that a broken or circular link is passed over and does not end
      // the copy through ec.
      std::error_code lec;
      fs::path real = fs::canonical(it->path(), lec);
      if (lec || !within(real, top) || !fs::is_regular_file(fs::symlink_status(real, lec)) || lec) continue;
      // Copies from the resolved path, because the file copy refuses to open a link.
      if (auto r = copy_regular_file(real, to); !r) return r;
    }
  }
  if (ec) return std::unexpected(from_ec(ec));
  return {};
}

}  // namespace

std::expected<fs::path, std::string> resolve_string_pointer(const fs::path& base, std::string_view pointer) {
  if (!lexically_relative_inside(pointer))
    return std::unexpected(fmt::format(
        "pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)",
        pointer));
  // Joining an absolute path would discard base altogether, which the lexical test above has ruled
  // out.
  fs::path joined = base / fs::path(pointer);
  // A link inside the directory could still lead out of it.
  std::error_code ec;
  // The weak form also accepts a file that does not exist, so the caller can report that with its
  // own message. The base is resolved too, since it may itself be reached through a link.
  fs::path real_base = fs::weakly_canonical(base, ec);
  fs::path real = ec ? fs::path() : fs::weakly_canonical(joined, ec);
  if (ec) return std::unexpected(fmt::format("pointer '{}' cannot be resolved: {}", pointer, from_ec(ec).message));
  if (!within(real, real_base))
    return std::unexpected(fmt::format("pointer '{}' leads outside its directory through a symbolic link", pointer));
  return joined;
}

namespace {

void walk(const toml::table& table, const fs::path& dir, std::optional<std::string>& failure) {
  for (const auto& [key, value] : table) {
    const toml::table* t = value.as_table();
    if (!t) continue;
    auto pointer = profile::strings_entry_file(value);
    if (!pointer) {
      walk(*t, dir, failure);
      continue;
    }
    // Keeps the first failure. The walk goes on over the remaining tables but resolves no more
    // pointers.
    if (failure) continue;
    auto path = resolve_string_pointer(dir, *pointer);
    if (!path) {
      failure = std::move(path.error());
      continue;
    }
    std::error_code ec;
    if (!fs::exists(*path, ec))
      failure = fmt::format("pointer '{}' names a file that does not exist at {}", *pointer, path->string());
  }
}

}  // namespace

RegistryResult<void> check_string_pointers(const toml::table& strings, const fs::path& dir) {
  std::optional<std::string> failure;
  walk(strings, dir, failure);
  if (failure) return fail(RegistryError::Kind::BadStringPointer, std::move(*failure));
  return {};
}

IoResult<> copy_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // Fails when the source does not exist, before the target directory is created.
  fs::path top = fs::canonical(source, ec);
  if (ec) return std::unexpected(from_ec(ec));
  return copy_tree_within(source, target, top);
}

}  // namespace qiv::registry
