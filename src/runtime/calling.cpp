/*
 * Finds the caller's endpoint id in two stages, first by matching a session id against the perch
 * records, then from the environment. Whatever fails in the first stage falls through to the
 * second, and both answers pass the same id check.
 */
#include "runtime/calling.h"

#include "platform/utf8.h"
#include "proto/identity.h"
#include "store/info.h"

namespace qiv::runtime {

namespace {

std::optional<std::string> counted(const perch::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || !utf8::valid(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> endpoint(std::string id) {
  if (!validate_endpoint_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string> agent_id(const perch::EnvLookup& env) {
  auto agent = counted(env, "QIV_AGENT_ID");
  return agent ? endpoint(std::move(*agent)) : std::nullopt;
}

}  // namespace

std::optional<std::string> own_perch_id_in(const perch::Path& root, const perch::EnvLookup& env) {
  if (auto session = counted(env, "ULK_SESSION_ID")) {
    for (const auto& dir : perch::list_perches(root)) {
      // A perch that yields no record is skipped and the scan goes on.
      auto record = info::read_info(root / dir);
      if (record && record->session_id == *session) {
        if (auto id = endpoint(std::move(record->id))) return id;
        // The first match ends the scan even when its id is invalid: later records are not tried,
        // only the agent id.
        break;
      }
    }
  }
  return agent_id(env);
}

std::optional<std::string> own_perch_id() {
  // The home root is only looked up when there is a session id to match.
  if (!counted(perch::process_env, "ULK_SESSION_ID")) return agent_id(perch::process_env);
  return own_perch_id_in(perch::ulkery_root(), perch::process_env);
}

}  // namespace qiv::runtime
