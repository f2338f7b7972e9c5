/*
 * Mirrors a session's live state into its endpoint's perch: the controller label and viewer count
 * are written only where existing_perch finds a directory, while backpressure goes to whatever
 * path the endpoint resolves to.
 */
#include "daemon/broker/broker_perch.h"

#include <algorithm>
#include <filesystem>

#include "store/info.h"
#include "store/perch.h"

namespace qiv::broker {

void publish_input_backpressure(const std::string& endpoint, bool on) {
  if (endpoint.empty()) return;
  (void)info::set_input_backpressure(perch::resolve_perch_path(endpoint, perch::ParentHint::Infer()), on);
}

namespace {

std::optional<perch::Path> existing_perch(const std::string& endpoint) {
  // A shell instance's key ("{owner}/shells/{instance}") names no perch.
  if (endpoint.empty() || endpoint.find('/') != std::string::npos) return std::nullopt;
  auto dir = perch::resolve_perch_path(endpoint, perch::ParentHint::Infer());
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

}  // namespace

void publish_perch_driven_by(const std::string& endpoint, const std::optional<std::string>& by) {
  if (auto dir = existing_perch(endpoint)) (void)info::set_driven_by(*dir, by);
}

// A larger count is stored as UINT32_MAX. A plain cast would wrap, turning 4294967296 into 0,
// which stands for no viewers.
void publish_perch_viewer_count(const std::string& endpoint, uint64_t count) {
  if (auto dir = existing_perch(endpoint))
    (void)info::set_viewer_count(*dir, static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
}

}  // namespace qiv::broker
