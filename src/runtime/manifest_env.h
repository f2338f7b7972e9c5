// [env.<NAME>] and [inject]: the environment variables an adapter declares, and the
// methods by which messages are injected into its agent.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/record.h"
#include "runtime/manifest_enums.h"
#include "runtime/manifest_tables.h"

namespace qiv::manifest {

// One variable. `value` is required by validation for an inject variable; an empty
// text is a present value. `channel` is a free label.
struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;

  static constexpr std::string_view record_name = "EnvVar";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("direction", &EnvVar::direction), field("value", &EnvVar::value, Default | SkipNone),
                      field("channel", &EnvVar::channel, Default | SkipNone)};
  }
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The methods that apply while the agent is busy (`activity`) and while it is idle,
// kept as written, repeats included. A present table is written even when empty.
struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;

  static constexpr std::string_view record_name = "Inject";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("activity", &Inject::activity, Default | SkipEmpty),
                      field("idle", &Inject::idle, Default | SkipEmpty)};
  }
  friend bool operator==(const Inject&, const Inject&) = default;
};

static_assert(std::tuple_size_v<decltype(EnvVar::record_fields())> == kEnvVarKeys.size());
static_assert(std::tuple_size_v<decltype(Inject::record_fields())> == kInjectKeys.size());

// The environment aliases: (name, value) of every inject variable that has a value, in
// name order, the value exactly as written (placeholders unfilled).
std::vector<std::pair<std::string, std::string>> env_aliases(const std::map<std::string, EnvVar>& env);

// The methods for one endpoint: the `idle` list when it is idle, else `activity` (none
// without an [inject] table), without `pty`; `hook` alone when nothing remains.
std::vector<InjectMethod> resolve_inject(const std::optional<Inject>& inject, bool idle);

}  // namespace qiv::manifest
