// Does an endpoint count as online? Its perch's info.json settles it when it has a
// "status" text ("online", exactly); otherwise whether the recorded (or given) process
// is alive. A perch about which nothing can be read counts as online.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace qiv::info {

// info.json as any JSON document (5 immediate attempts); none when unreadable.
std::optional<Json> read_info_value(const std::filesystem::path& perch_dir);
// The "status" member when it is a string.
std::optional<std::string> read_status_field(const std::filesystem::path& perch_dir);

bool perch_is_online(const std::filesystem::path& perch_dir);
// The id's perch is resolved under root (the ulkery directory), nested ids under their
// parent; without a status text the caller's pid decides.
bool endpoint_is_online(std::string_view id, uint32_t pid, const std::filesystem::path& root);

}  // namespace qiv::info
