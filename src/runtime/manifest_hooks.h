// [hooks.<name>]: the hook surface a harness declares, one entry per hook. The system
// reads, writes, copies and compares these entries and gives them no behaviour.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record.h"
#include "runtime/manifest_tables.h"

namespace qiv::manifest {

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;

  static constexpr std::string_view record_name = "Hook";
  static constexpr auto record_fields() {
    using namespace rec;
    return std::tuple{field("fires", &Hook::fires), field("reads", &Hook::reads, Default | SkipEmpty),
                      field("can_inject", &Hook::can_inject, Default)};
  }
  friend bool operator==(const Hook&, const Hook&) = default;
};

static_assert(std::tuple_size_v<decltype(Hook::record_fields())> == kHookKeys.size());

}  // namespace qiv::manifest
