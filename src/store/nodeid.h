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
// Creating races safely: the new key is written beside the target and linked into
// place, so when two processes create at once both end with the winner's key.
std::expected<identity::SecretKey, NodeKeyError> load_or_create_at(const std::filesystem::path& path);

std::optional<identity::SecretKey> read_node_key();
std::optional<identity::SecretKey> read_node_key_at(const std::filesystem::path& path);

// Exactly 64 ASCII hex characters (either case); none otherwise.
std::optional<std::array<uint8_t, 32>> read_key_bytes(std::string_view text);
std::string to_hex(const std::array<uint8_t, 32>& bytes);

// Creates dir (and missing ancestors) with owner-only access for the last component;
// an existing directory is left as it is.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

}  // namespace qiv::nodeid
