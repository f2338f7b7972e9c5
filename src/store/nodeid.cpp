#include "store/nodeid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Writes the key to a private temporary file and links it to the target, which fails
// with EEXIST when another process got there first.
IoResult<> create_exclusive(const fs::path& path, const std::string& text) {
  unsigned char rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  fs::path tmp = path.parent_path() /
                 ("." + path.filename().string() + "." +
                  hex::encode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) + ".tmp");
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(io_error_from_errno(errno));
  auto w = fd_write_all(fd.get(), text.data(), text.size());
  if (w && ::fsync(fd.get()) != 0) w = std::unexpected(io_error_from_errno(errno));
  fd.reset();
  if (w && ::link(tmp.c_str(), path.c_str()) != 0) w = std::unexpected(io_error_from_errno(errno));
  ::unlink(tmp.c_str());
  return w;
}

}  // namespace

std::expected<identity::SecretKey, NodeKeyError> load_or_create_at(const fs::path& path) {
  auto text = file::read_all(path);
  if (text) return parse_file_text(*text);
  if (text.error().kind != IoKind::NotFound) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, text.error().message});

  identity::SecretKey key = identity::generate_secret();
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto d = create_private_dir(path.parent_path()); !d)
      return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, d.error()});
  }
  std::string hex_text = to_hex(identity::secret_bytes(key));
  auto made = create_exclusive(path, hex_text);
  sodium_memzero(hex_text.data(), hex_text.size());
  if (made) return key;
  if (made.error().kind != IoKind::AlreadyExists) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, made.error().message});
  // Another process created the key at the same moment: theirs is the node's key.
  auto winner = file::read_all(path);
  if (!winner) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, winner.error().message});
  return parse_file_text(*winner);
}

std::expected<identity::SecretKey, NodeKeyError> load_or_create() {
  if (auto d = create_private_dir(perch::home_root()); !d) return std::unexpected(NodeKeyError{NodeKeyError::Kind::Io, d.error()});
  return load_or_create_at(perch::node_key_path());
}

std::optional<identity::SecretKey> read_node_key_at(const fs::path& path) {
  auto text = file::read_all(path);
  if (!text) return std::nullopt;
  auto key = parse_file_text(*text);
  if (!key) return std::nullopt;
  return *key;
}

std::optional<identity::SecretKey> read_node_key() { return read_node_key_at(perch::node_key_path()); }

}  // namespace qiv::nodeid
