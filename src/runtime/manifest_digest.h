// [digest]: how a harness's session log becomes digest records, and the options the
// rendered digest uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/record.h"
#include "runtime/manifest_tables.h"
#include "term/projection.h"

namespace qiv::manifest {

// The three options are kept unset when absent: their effect (3, 25, true) is applied
// where digests are rendered, by effective_digest_options.
struct Digest {
  std::string extractor;              // command template; gets {source} besides the caller's keys
  std::optional<std::string> source;  // path template of the session log
  std::optional<uint64_t> window_turns;
  std::optional<uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  static constexpr std::string_view record_name = "Digest";
  static constexpr auto record_fields() {
    using namespace rec;
    constexpr unsigned opt = Default | SkipNone;
    return std::tuple{field("extractor", &Digest::extractor), field("source", &Digest::source, opt),
                      field("window_turns", &Digest::window_turns, opt),
                      field("arg_truncation", &Digest::arg_truncation, opt),
                      field("sprint_collapse", &Digest::sprint_collapse, opt)};
  }
  friend bool operator==(const Digest&, const Digest&) = default;
};

static_assert(std::tuple_size_v<decltype(Digest::record_fields())> == kDigestKeys.size());

// A per-request override of the digest options; each set field wins.
struct DigestOverride {
  std::optional<uint64_t> window_turns;
  std::optional<uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  static constexpr std::string_view record_name = "DigestOverride";
  static constexpr auto record_fields() {
    using namespace rec;
    constexpr unsigned opt = Default | SkipNone;
    return std::tuple{field("window_turns", &DigestOverride::window_turns, opt),
                      field("arg_truncation", &DigestOverride::arg_truncation, opt),
                      field("sprint_collapse", &DigestOverride::sprint_collapse, opt)};
  }
  friend bool operator==(const DigestOverride&, const DigestOverride&) = default;
};

// The defaults (3, 25, true), then each field the manifest's digest sets, then each
// field the override sets.
projection::DigestOptions effective_digest_options(const std::optional<Digest>& digest,
                                                   const DigestOverride& request = {});

}  // namespace qiv::manifest
