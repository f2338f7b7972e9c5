// The perch info record (info.json): which endpoint lives in a perch, since when, which
// process and session hold it, and the facts published about it while it runs.
//
// Readers take no lock: every write replaces the file atomically, and a read retries up
// to 5 times at once. Every change (the five single-field setters and whole-record
// writes alike) holds an exclusive flock on the perch's ".info.lock" from before the
// read until after the replace, so two writers never lose each other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io.h"
#include "platform/record.h"

namespace qiv::info {

// A pid as a JSON number (what this system writes) or, read from older files, a string.
struct PidValue {
  std::variant<uint32_t, std::string> value = uint32_t{0};
  bool operator==(const PidValue&) const = default;
  const uint32_t* number() const { return std::get_if<uint32_t>(&value); }
};

struct PsycheHostError {
  std::string reason;
  std::string ts;
  uint32_t attempts = 0;
  bool operator==(const PsycheHostError&) const = default;
  static constexpr std::string_view record_name = "PsycheHostError";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("reason", &PsycheHostError::reason), rec::field("ts", &PsycheHostError::ts),
                      rec::field("attempts", &PsycheHostError::attempts)};
  }
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid;
  std::string session_id;
  std::string state;
  std::optional<uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<uint64_t> dormant_since_ms;
  std::optional<uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  static InfoJson make(std::string id, std::string started, uint32_t pid, std::string session_id, std::string state);
  bool operator==(const InfoJson&) const = default;

  static constexpr std::string_view record_name = "InfoJson";
  static constexpr auto record_fields() {
    using I = InfoJson;
    using rec::field;
    using rec::SkipNone;
    return std::tuple{field("id", &I::id),
                      field("started", &I::started),
                      field("pid", &I::pid),
                      field("session_id", &I::session_id),
                      field("state", &I::state),
                      field("parent_pid", &I::parent_pid, SkipNone),
                      field("cwd", &I::cwd, SkipNone),
                      field("status", &I::status, SkipNone),
                      field("last_active_ms", &I::last_active_ms, SkipNone),
                      field("driven_by", &I::driven_by, SkipNone),
                      field("viewer_count", &I::viewer_count, SkipNone),
                      field("rest_state", &I::rest_state, SkipNone),
                      field("dormant_since_ms", &I::dormant_since_ms, SkipNone),
                      field("auto_suspend_after_ms", &I::auto_suspend_after_ms, SkipNone),
                      field("resources", &I::resources, SkipNone),
                      field("home_subnet", &I::home_subnet, SkipNone),
                      field("adapter", &I::adapter, SkipNone),
                      field("psyche_host_error", &I::psyche_host_error, SkipNone),
                      field("controllable", &I::controllable, SkipNone),
                      field("input_backpressure", &I::input_backpressure, SkipNone)};
  }
};

using Path = std::filesystem::path;

// None when the file is missing, unreadable or not a valid record after 5 attempts.
std::optional<InfoJson> read_info(const Path& perch_dir);
// The "pid" member of the file read as any JSON document, when it is an integer >= 0
// (its low 32 bits).
std::optional<uint32_t> read_pid(const Path& perch_dir);
// Replaces info.json whole (under the lock). The perch directory must exist.
IoResult<> write_info(const Path& perch_dir, const InfoJson& record);

// The locked read-modify-write behind the setters; "info.json absent or unreadable"
// (NotFound) when there is no record to change.
IoResult<> update_info(const Path& perch_dir, const std::function<void(InfoJson&)>& change);

IoResult<> set_status(const Path& perch_dir, std::string_view status);
IoResult<> set_driven_by(const Path& perch_dir, std::optional<std::string> label);
IoResult<> set_rest_state(const Path& perch_dir, std::string_view state, std::optional<uint64_t> dormant_since_ms);
IoResult<> set_viewer_count(const Path& perch_dir, uint32_t count);
IoResult<> set_input_backpressure(const Path& perch_dir, bool raised);

}  // namespace qiv::info

template <>
struct qiv::rec::Codec<qiv::info::PidValue> {
  static Json write(const qiv::info::PidValue& p) {
    if (auto n = p.number()) return Json(*n);
    return Json(std::get<std::string>(p.value));
  }
  // Untagged: the number form first (0..4294967295), then a string; anything else
  // fails like an untagged enum does.
  template <class V>
  static Status read(const V& v, qiv::info::PidValue& out) {
    if (v.shape() == Shape::Uint && v.uint() <= 0xFFFFFFFFull) {
      out.value = static_cast<uint32_t>(v.uint());
      return {};
    }
    if (v.shape() == Shape::String) {
      out.value = v.str();
      return {};
    }
    return std::unexpected(v.end_error("data did not match any variant of untagged enum PidValue"));
  }
};
