// The digest hub: after a digest record was appended to an endpoint's digest log, the
// daemon is asked to project that endpoint's digest again. The hub reads the log,
// projects it (term/projection.h) under the request's override of the default options
// and keeps the rendered text in memory, newest per endpoint, for as long as the daemon
// runs. The request carries no reply; an id that is not an endpoint id is ignored.
// Rendering is daemon/session/digest_render.h's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon/local/transport.h"
#include "platform/io.h"
#include "platform/record.h"
#include "term/projection.h"

namespace qiv::digesthub {

// Fields left unset are left out of the JSON object; the default override is "{}".
struct DigestOverride {
  std::optional<uint64_t> window_turns;
  std::optional<uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;

  projection::DigestOptions apply(projection::DigestOptions base = {}) const;

  static constexpr std::string_view record_name = "DigestOverride";
  static constexpr auto record_fields() {
    using O = DigestOverride;
    return std::tuple{rec::field("window_turns", &O::window_turns, rec::Default | rec::SkipNone),
                      rec::field("arg_truncation", &O::arg_truncation, rec::Default | rec::SkipNone),
                      rec::field("sprint_collapse", &O::sprint_collapse, rec::Default | rec::SkipNone)};
  }
};

struct DigestReq {
  std::string id;
  uint64_t from_version = 0;
  DigestOverride over;

  static constexpr std::string_view record_name = "DigestReq";
  static constexpr auto record_fields() {
    return std::tuple{rec::field("id", &DigestReq::id), rec::field("from_version", &DigestReq::from_version),
                      rec::field("over", &DigestReq::over)};
  }
};

// The in-memory views, by endpoint id.
class DigestHub {
 public:
  explicit DigestHub(std::filesystem::path ulkery) : ulkery_(std::move(ulkery)) {}
  // Reads the endpoint's digest log and replaces its view; an unreadable log is an
  // empty view.
  void reproject(const DigestReq& req);
  std::optional<std::string> view(std::string_view id);

 private:
  std::filesystem::path ulkery_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> views_;
};

// One connection: hello (role brain), then requests until the client leaves.
IoResult<> serve_connection(transport::LocalStream stream, DigestHub& hub);
IoResult<> serve_listener(transport::LocalListener& listener, std::shared_ptr<DigestHub> hub);

// ---- client ----

IoResult<transport::LocalStream> dial(std::string_view socket_name);
// "digest_reproject" with {id, from_version 0, over {}}; no reply is read.
IoResult<> digest_reproject(std::string_view socket_name, std::string_view id);

}  // namespace qiv::digesthub
