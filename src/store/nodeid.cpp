#include "store/nodeid.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <sodium.h>

#include "platform/file.h"
#include "platform/hex.h"
#include "platform/utf8.h"
#include "store/perch.h"

namespace qiv::nodeid {

namespace fs = std::filesystem;

std::string NodeKeyError::message() const {
  if (kind == Kind::Io) return "node.key io: " + io;
  return "node.key exists but is corrupt; restore it (or delete it to deliberately mint a NEW node identity — old "
         "trust/registry rows will not recognize this node)";
}

std::optional<std::array<uint8_t, 32>> read_key_bytes(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < 32; ++i) {
    auto hi = hex::digit(static_cast<unsigned char>(text[2 * i]));
    auto lo = hex::digit(static_cast<unsigned char>(text[2 * i + 1]));
    if (!hi || !lo) return std::nullopt;
    out[i] = static_cast<uint8_t>(*hi * 16 + *lo);
  }
  return out;
}

std::string to_hex(const std::array<uint8_t, 32>& bytes) {
  return hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<void, std::string> create_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && !dir.parent_path().empty()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(io_error_from_errno(errno).message);
  return {};
}

namespace {

// The key text as read from a file; Corrupt when it is not a valid key.
std::expected<identity::SecretKey, NodeKeyError> parse_file_text(const std::string& text) {
  if (!utf8::valid(text)) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, "stream did not contain valid UTF-8"});
  auto bytes = read_key_bytes(utf8::trim(text));
  if (!bytes) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Corrupt});
  return identity::secret_from_bytes(*bytes);
}

// Links the written private file to the target once it is on disk, which fails with
// EEXIST when another process got there first, then makes the link durable too: a key
// that peers may pin from then on must not vanish with a power cut.
IoResult<> link_synced(KeyInMaking& m) {
  IoResult<> w;
  if (::fsync(m.fd.get()) != 0) w = std::unexpected(io_error_from_errno(errno));
  m.fd.reset();
  if (w && ::link(m.tmp.c_str(), m.path.c_str()) != 0) w = std::unexpected(io_error_from_errno(errno));
  ::unlink(m.tmp.c_str());
  m.tmp.clear();
  if (w)
    if (Fd dir(::open(m.path.parent_path().empty() ? "." : m.path.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        dir)
      (void)::fsync(dir.get());
  return w;
}

bool is_maker_file(const fs::path& path, std::string_view name) {
  const std::string prefix = "." + path.filename().string() + ".";
  return name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp");
}

// Whether a maker's private file for `path` is there and young; with `clear_old`, the
// old ones (left by makers that died) are removed on the way.
bool maker_file_young(const fs::path& path, bool clear_old = false) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return false;
  (void)fd.release();  // the stream owns it now
  bool young = false;
  const auto now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    if (!is_maker_file(path, e->d_name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now - st.st_mtime <= kKeyInMakingFreshS && st.st_mtime - now <= kKeyInMakingFreshS) {
      young = true;
      if (!clear_old) break;
    } else if (clear_old) {
      (void)::unlinkat(::dirfd(d), e->d_name, 0);
    }
  }
  ::closedir(d);
  return young;
}

std::expected<identity::SecretKey, NodeKeyError> create_new(const fs::path& path) {
  auto making = begin_key(path);
  if (!making) return std::unexpected(making.error());
  return finish_key(std::move(*making));
}

std::expected<identity::SecretKey, NodeKeyError> load_or_make(const fs::path& path, bool wait_for_maker) {
  auto text = file::read_all(path);
  if (text) return parse_file_text(*text);
  if (text.error().kind != IoKind::NotFound) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, text.error().message});
  if (wait_for_maker && wait_for_key_in_making(path)) return load_or_make(path, false);
  return create_new(path);
}

}  // namespace

KeyInMaking::~KeyInMaking() {
  if (!tmp.empty()) ::unlink(tmp.c_str());
}

std::expected<KeyInMaking, NodeKeyError> begin_key(const fs::path& path) {
  KeyInMaking m;
  m.path = path;
  m.key = identity::generate_secret();
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto d = create_private_dir(path.parent_path()); !d)
      return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, d.error()});
  }
  (void)maker_file_young(path, true);
  unsigned char rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  fs::path tmp = path.parent_path() /
                 ("." + path.filename().string() + "." +
                  hex::encode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) + ".tmp");
  m.fd = Fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!m.fd) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, io_error_from_errno(errno).message});
  m.tmp = std::move(tmp);
  std::string hex_text = to_hex(identity::secret_bytes(m.key));
  auto w = fd_write_all(m.fd.get(), hex_text.data(), hex_text.size());
  sodium_memzero(hex_text.data(), hex_text.size());
  if (!w) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, w.error().message});
  return m;
}

std::expected<identity::SecretKey, NodeKeyError> finish_key(KeyInMaking m) {
  auto made = link_synced(m);
  if (made) return m.key;
  if (made.error().kind != IoKind::AlreadyExists) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, made.error().message});
  // Another process created the key at the same moment: theirs is the node's key.
  auto winner = file::read_all(m.path);
  if (!winner) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, winner.error().message});
  return parse_file_text(*winner);
}

bool wait_for_key_in_making(const fs::path& path) {
  // No maker's file: none is making it, or one just linked the key into place and
  // removed its file after the caller looked.
  if (!maker_file_young(path)) return ::access(path.c_str(), F_OK) == 0;
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Watched before the key is looked for again, so a link made in between is not missed.
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (watch && ::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
    watch = Fd();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeyInMakingWaitMs);
  for (;;) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    if (!maker_file_young(path)) return ::access(path.c_str(), F_OK) == 0;  // its maker is done or gone
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!watch) {  // no watch to be had: a look every few milliseconds
      ::usleep(2000);
      continue;
    }
    pollfd p{watch.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) > 0) {
      alignas(inotify_event) char buf[4096];
      while (::read(watch.get(), buf, sizeof buf) > 0) {
      }
    }
  }
}

std::expected<identity::SecretKey, NodeKeyError> load_or_create_at(const fs::path& path) {
  return load_or_make(path, true);
}

std::expected<identity::SecretKey, NodeKeyError> load_or_create() {
  if (auto d = create_private_dir(perch::home_root()); !d) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, d.error()});
  return load_or_create_at(perch::node_key_path());
}

std::optional<identity::SecretKey> read_node_key_at(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text && text.error().kind == IoKind::NotFound && wait_for_key_in_making(path)) text = file::read_all(path);
  if (!text) return std::nullopt;
  auto key = parse_file_text(*text);
  if (!key) return std::nullopt;
  return *key;
}

std::optional<identity::SecretKey> read_node_key() { return read_node_key_at(perch::node_key_path()); }

}  // namespace qiv::nodeid
