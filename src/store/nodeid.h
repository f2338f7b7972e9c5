// The node key: identity/node.key holds the 32-byte secret as 64 lowercase hex
// characters, created once from the secure random source and never overwritten. A file
// that is there but does not hold a valid key is an error that stops whoever needs the
// node identity; only deleting it deliberately mints a new identity.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/io.h"
#include "proto/keys.h"

namespace qiv::nodeid {

struct NodeKeyError {
  enum class Kind : uint8_t { Io, Corrupt };
  Kind kind = Kind::Io;
  std::string io;  // Io: the underlying error's text
  // "node.key io: {}" or the Corrupt sentence telling the user to restore or delete it.
  std::string message() const;
};

// perch::node_key_path().
std::expected<identity::SecretKey, NodeKeyError> load_or_create();
// Creating races safely: the new key is written to a private file beside the target,
// synced, and only then linked into place, so the key file is never there unless whole
// and on disk, and when two processes create at once both end with the winner's key.
// A key another process is making (its private file is young) is waited for rather
// than raced, up to kKeyInMakingWait.
std::expected<identity::SecretKey, NodeKeyError> load_or_create_at(const std::filesystem::path& path);

// A new key in two steps, for a start that says it serves before its key is synced:
// begin_key writes it to a private file beside `path` (readers that find no key wait
// for it from then on), finish_key syncs it and links it into place (or, when another
// process got there first, reads theirs). Dropped unfinished, the private file goes.
struct KeyInMaking {
  std::filesystem::path path, tmp;
  Fd fd;
  identity::SecretKey key;
  KeyInMaking() = default;
  KeyInMaking(KeyInMaking&& o) noexcept
      : path(std::move(o.path)), tmp(std::exchange(o.tmp, {})), fd(std::move(o.fd)), key(o.key) {}
  KeyInMaking& operator=(KeyInMaking&&) = delete;
  ~KeyInMaking();
};
std::expected<KeyInMaking, NodeKeyError> begin_key(const std::filesystem::path& path);
std::expected<identity::SecretKey, NodeKeyError> finish_key(KeyInMaking making);

// A key file that is not there while another process makes one is waited for, up to
// kKeyInMakingWait: the daemon says it serves before its first key is synced.
std::optional<identity::SecretKey> read_node_key();
std::optional<identity::SecretKey> read_node_key_at(const std::filesystem::path& path);

// How long a reader waits for a key being made, and how young a maker's private file
// must be to count as one (older, it was left by a maker that died).
inline constexpr int kKeyInMakingWaitMs = 5000;
inline constexpr int kKeyInMakingFreshS = 10;
// Whether a key is being made for `path` (a young private file of a maker beside it);
// if so, waits until `path` is there or the maker's file went, up to kKeyInMakingWaitMs.
// True when `path` is there on return.
bool wait_for_key_in_making(const std::filesystem::path& path);

// Exactly 64 ASCII hex characters (either case); none otherwise.
std::optional<std::array<uint8_t, 32>> read_key_bytes(std::string_view text);
std::string to_hex(const std::array<uint8_t, 32>& bytes);

// Creates dir (and missing ancestors) with owner-only access for the last component;
// an existing directory is left as it is.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

}  // namespace qiv::nodeid
