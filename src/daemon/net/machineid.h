// The machine id: names the physical machine (not the data root, as the node key does).
// It is the lowercase hex SHA-256 of a fixed 15-character label followed by a source
// value: the system's machine id (/etc/machine-id on Linux) when it can be read, else a
// random id kept in identity/machine-id. Computed on every call; none when neither
// source is available.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::machineid {

// The domain-separation label; never shown or sent on its own.
inline constexpr std::string_view kLabel = "qiv-machine-v1:";

std::optional<std::string> machine_id();

// The system's own machine id, trimmed; none when unreadable or empty.
std::optional<std::string> read_machine_guid();
std::optional<std::string> read_machine_guid_at(const std::filesystem::path& path);

// sha256_hex(kLabel + trimmed source).
std::string id_from_guid(std::string_view source);

// The persisted fallback (identity/machine-id): read and trimmed, or minted as the hex
// public key of a fresh key pair and written atomically; none when it cannot be written.
std::optional<std::string> fallback_machine_id();
std::optional<std::string> fallback_machine_id_at(const std::filesystem::path& path);

// machine_id() over explicit sources, for callers and tests that supply their own.
std::optional<std::string> machine_id_from(std::optional<std::string> guid, const std::filesystem::path& fallback);

}  // namespace qiv::machineid
