/*
 * Mints, lists, resolves, aliases and removes the shell instance directories of one owner. The
 * directories themselves are the only state: every call reads them afresh, and nothing is cached
 * between calls. Calls that change an instance by owner check the owner id, take that owner's
 * lock, resolve or mint a name, and then write or delete, holding the lock until they return. The
 * lookups take no lock, so the changing calls can use them while holding it.
 */
#include "store/shellinfo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/json.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/atomic.h"
#include "store/perch.h"

namespace qiv::shellinfo {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInfoFile = "info.json";
// A plain file inside shells/, so instance_dirs never lists it as an instance.
constexpr std::string_view kLockFile = ".lock";

// For the kinds whose message needs only a subject; io and reason stay empty, as message() reads
// them for Io and InvalidOwner alone.
ShellInfoError error(ShellInfoError::Kind kind, std::string_view subject) {
  return ShellInfoError{kind, std::string(subject), {}, {}};
}
ShellInfoError io_error(IoError e) { return ShellInfoError{ShellInfoError::Kind::Io, {}, std::move(e), {}}; }

// Gives the error when the owner is bad and nothing when it is good, so callers write `if (auto
// bad = ...)`. It runs before the owner becomes part of a path.
std::optional<ShellInfoError> check_owner(std::string_view owner) {
  auto v = validate_endpoint_id(owner);
  if (v) return std::nullopt;
  return ShellInfoError{ShellInfoError::Kind::InvalidOwner, std::string(owner), {}, v.error().message()};
}

// A real directory, not a symbolic link to one.
bool is_real_dir(const fs::directory_entry& e) {
  // A failed status query yields a type other than directory, so an entry that vanished meanwhile
  // counts as no instance.
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::directory;
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Names of the real directories under shells/, as given by the file system.
std::vector<std::string> instance_dirs(const fs::path& shells) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(shells, ec), end;
  // A missing shells/ or an error midway ends the walk with the names gathered so far; their order
  // is unspecified, so callers sort.
  for (; !ec && it != end; it.increment(ec))
    if (is_real_dir(*it)) names.push_back(it->path().filename().string());
  return names;
}

// An exclusive advisory lock on one owner's shells/.lock, released when dropped.
class OwnerLock {
 public:
  // Creates shells/ when create_dir is set; without it a missing shells/ gives an
  // unlocked guard (there is nothing to change there).
  static IoResult<OwnerLock> take(const fs::path& shells, bool create_dir) {
    if (create_dir) {
      if (auto d = file::create_dirs(shells); !d) return std::unexpected(d.error());
    }
    fs::path path = shells / kLockFile;
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
    // the lock after this guard closes it. O_NOFOLLOW makes a symbolic link at .lock an error.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) {
      if ((errno == ENOENT || errno == ENOTDIR) && !create_dir) return OwnerLock(Fd());
      return std::unexpected(io_error_from_errno(errno));
    }
    // Blocks until the holder lets go; a signal only restarts the wait. A second take for the same
    // owner in this process opens its own description and would wait on the first, so code holding
    // the guard must not call another function that takes it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
    }
    return OwnerLock(std::move(fd));
  }

 private:
  explicit OwnerLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;  // closing it releases the lock
};

// The instance a plain name names, when it is a real directory with a valid record.
std::optional<ShellInfo> read_named(const fs::path& ulkery, std::string_view owner, std::string_view name) {
  // The check comes before the join: a reference such as "../x" would otherwise name a directory
  // outside shells/.
  if (!is_plain_name(name)) return std::nullopt;
  fs::path dir = perch::shell_instance_dir(ulkery, owner, name);
  if (!is_real_dir(dir)) return std::nullopt;
  return read_shell_info(dir);
}

// Bytes that are not UTF-8 become U+FFFD.
std::string lossy_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) utf8::append(out, utf8::next(s, i));
  return out;
}

IoError serialise_error(std::string message) { return IoError{IoKind::InvalidData, std::move(message)}; }

}  // namespace

// The switch has no default, so a compiler can warn when a new Kind lacks its text.
std::string ShellInfoError::message() const {
  switch (kind) {
    case Kind::AliasTaken: return fmt::format("alias already in use: {}", subject);
    case Kind::NotFound: return fmt::format("no shell instance matches: {}", subject);
    case Kind::Io: return fmt::format("io: {}", io.message);
    case Kind::InvalidName: return fmt::format("invalid shell instance name: {}", subject);
    case Kind::InvalidOwner: return fmt::format("invalid shell owner {}: {}", subject, reason);
    case Kind::CapReached: return fmt::format("instance cap reached for {}", subject);
  }
  return {};
}

ShellInfo ShellInfo::make(std::string owner, std::string adapter_option) {
  ShellInfo info;
  info.owner = std::move(owner);
  info.adapter_name = std::move(adapter_option);
  return info;
}

bool is_plain_name(std::string_view name) {
#ifdef _WIN32
  // The explicit length keeps the NUL in the set; built from the literal alone, the view would end
  // before it.
  constexpr std::string_view kNotInName{"/\\:\0", 4};
#else
  constexpr std::string_view kNotInName{"/\0", 2};
#endif
  return !name.empty() && name != "." && name != ".." && name.find_first_of(kNotInName) == std::string_view::npos;
}

std::string_view instance_stem(std::string_view adapter_option) {
  // Without a ":" find gives npos and the whole option is the stem: "sh:dev" and "sh" both give
  // "sh".
  return adapter_option.substr(0, adapter_option.find(':'));
}

std::optional<uint32_t> instance_number(std::string_view dir_name, std::string_view stem) {
  // The length test asks for at least one character after the hyphen, so "sh-" has no number, and
  // it also keeps the index of the hyphen in range.
  if (dir_name.size() <= stem.size() + 1 || !dir_name.starts_with(stem) || dir_name[stem.size()] != '-')
    return std::nullopt;
  std::string_view digits = dir_name.substr(stem.size() + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  uint32_t n = 0;
  // Digits too large for 32 bits fail here: "sh-4294967295" counts, "sh-4294967296" does not and
  // so blocks no number.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Reserves nothing: the name stays free only while the caller holds the owner's lock and creates
// the directory under it, as create_instance does.
Result<std::string> next_instance_name(const Path& ulkery, std::string_view owner, std::string_view adapter_option) {
  if (auto bad = check_owner(owner)) return std::unexpected(*bad);
  std::string_view stem = instance_stem(adapter_option);
  std::vector<uint32_t> used;
  for (const auto& name : instance_dirs(perch::shells_dir(ulkery, owner)))
    if (auto n = instance_number(name, stem)) used.push_back(*n);
  std::sort(used.begin(), used.end());
  uint64_t n = 0;
  // Finds the first gap in the sorted numbers. With 0, 1, 1, 3 in use, n goes to 1, then 2, the
  // repeated 1 changes nothing, and 3 ends the search at 2. Repeats arise from names such as
  // "sh-1" and "sh-01".
  for (uint32_t k : used) {
    if (k == n) ++n;
    else if (k > n) break;
  }
  // Every 32-bit number in use would take more directories than a file system holds.
  std::string name = fmt::format("{}-{}", stem, n);
  // The stem comes from the adapter option unchecked, so an option such as "a/b" is caught here,
  // before its name reaches a path.
  if (!is_plain_name(name)) return std::unexpected(error(ShellInfoError::Kind::InvalidName, name));
  return name;
}

Result<std::string> create_instance(const Path& ulkery, std::string_view owner, std::string_view adapter_option,
                                    const std::optional<std::string>& alias) {
  return create_instance(ulkery, owner, adapter_option, alias, std::nullopt);
}

uint32_t count_of_parent(const Path& ulkery, std::string_view owner, std::string_view adapter_option) {
  uint32_t n = 0;
  // Profiles share a count: "sh:dev" and "sh:test" both add to "sh". Directories without a valid
  // record are not counted, though next_instance_name still skips their numbers.
  for (const auto& [name, info] : list_shells(ulkery, owner))
    if (instance_stem(info.adapter_name) == instance_stem(adapter_option)) ++n;
  return n;
}

Result<std::string> create_instance(const Path& ulkery, std::string_view owner, std::string_view adapter_option,
                                    const std::optional<std::string>& alias, std::optional<uint32_t> cap) {
  if (auto bad = check_owner(owner)) return std::unexpected(*bad);
  // Taken before the cap, alias and name checks, since each answer must still hold when the record
  // is written. shells/ is created first because the lock file lives in it.
  auto lock = OwnerLock::take(perch::shells_dir(ulkery, owner), true);
  if (!lock) return std::unexpected(io_error(lock.error()));
  if (cap && count_of_parent(ulkery, owner, adapter_option) >= *cap)
    return std::unexpected(error(ShellInfoError::Kind::CapReached, std::string(instance_stem(adapter_option))));
  // resolve_shell_ref tries names as well as aliases, so an alias equal to an existing instance's
  // name is refused too.
  if (alias && resolve_shell_ref(ulkery, owner, *alias))
    return std::unexpected(error(ShellInfoError::Kind::AliasTaken, *alias));
  auto name = next_instance_name(ulkery, owner, adapter_option);
  if (!name) return name;
  ShellInfo info = ShellInfo::make(std::string(owner), std::string(adapter_option));
  info.alias = alias;
  if (auto w = write_shell_info(perch::shell_instance_dir(ulkery, owner, *name), info); !w)
    return std::unexpected(io_error(w.error()));
  return name;
}

std::vector<Instance> list_shells(const Path& ulkery, std::string_view owner) {
  std::vector<Instance> out;
  if (check_owner(owner)) return out;
  fs::path shells = perch::shells_dir(ulkery, owner);
  for (auto& name : instance_dirs(shells)) {
    if (auto info = read_shell_info(shells / name)) {
      // Made readable only after the record was read, because the path needs the name's original
      // bytes.
      if (!utf8::valid(name)) name = lossy_text(name);
      out.emplace_back(std::move(name), std::move(*info));
    }
  }
  std::sort(out.begin(), out.end(), [](const Instance& a, const Instance& b) { return a.first < b.first; });
  return out;
}

std::optional<Instance> resolve_shell_ref(const Path& ulkery, std::string_view owner, std::string_view reference) {
  if (check_owner(owner)) return std::nullopt;
  // A name wins over an alias, and a match here saves reading every record of the owner.
  if (auto info = read_named(ulkery, owner, reference)) return Instance{std::string(reference), std::move(*info)};
  for (auto& inst : list_shells(ulkery, owner))
    if (inst.second.alias && *inst.second.alias == reference) return std::move(inst);
  return std::nullopt;
}

Result<std::string> set_alias(const Path& ulkery, std::string_view owner, std::string_view reference,
                              std::string_view alias) {
  if (auto bad = check_owner(owner)) return std::unexpected(*bad);
  // A missing shells/ is not created: the guard comes back unlocked, and the lookup below then
  // reports NotFound.
  auto lock = OwnerLock::take(perch::shells_dir(ulkery, owner), false);
  if (!lock) return std::unexpected(io_error(lock.error()));
  auto inst = resolve_shell_ref(ulkery, owner, reference);
  if (!inst) return std::unexpected(error(ShellInfoError::Kind::NotFound, reference));
  auto& [name, info] = *inst;
  // Keeping the same alias skips the lookup, which would find this very instance and report it as
  // taken. An absent alias compares unequal to any text, so a first alias is always looked up.
  if (info.alias != alias && resolve_shell_ref(ulkery, owner, alias))
    return std::unexpected(error(ShellInfoError::Kind::AliasTaken, alias));
  info.alias = std::string(alias);
  if (auto w = write_shell_info(perch::shell_instance_dir(ulkery, owner, name), info); !w)
    return std::unexpected(io_error(w.error()));
  return std::move(name);
}

Result<std::string> remove_instance(const Path& ulkery, std::string_view owner, std::string_view reference) {
  if (auto bad = check_owner(owner)) return std::unexpected(*bad);
  auto lock = OwnerLock::take(perch::shells_dir(ulkery, owner), false);
  if (!lock) return std::unexpected(io_error(lock.error()));
  auto inst = resolve_shell_ref(ulkery, owner, reference);
  if (!inst) return std::unexpected(error(ShellInfoError::Kind::NotFound, reference));
  std::error_code ec;
  // The resolved name is used, not the reference, which may be an alias. Symbolic links inside the
  // directory are removed themselves, not what they point to.
  fs::remove_all(perch::shell_instance_dir(ulkery, owner, inst->first), ec);
  if (ec) return std::unexpected(io_error(io_error_from_errno(ec.value())));
  return std::move(inst->first);
}

std::optional<ShellInfo> read_shell_info(const Path& instance_dir) {
  auto text = file::read_all(instance_dir / kInfoFile);
  if (!text) return std::nullopt;
  auto info = rec::from_text<ShellInfo>(*text);
  // The type test makes a well-formed record of another kind read as no instance, so listing and
  // resolving pass over it.
  if (!info || info->type != SHELL_TYPE) return std::nullopt;
  return std::move(*info);
}

IoResult<> write_shell_info(const Path& instance_dir, const ShellInfo& info) {
  if (auto d = file::create_dirs(instance_dir); !d) return d;
  // Only texts that are not UTF-8 fail here; they come from outside and are refused.
  auto text = json_pretty(rec::to_json(info));
  // The text is complete before anything is written, so a refused record leaves an existing
  // info.json as it was.
  if (!text) return std::unexpected(serialise_error(std::move(text.error())));
  return atomic::write_atomic(instance_dir / kInfoFile, *text);
}

}  // namespace qiv::shellinfo
