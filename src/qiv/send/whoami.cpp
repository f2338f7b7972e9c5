// `qiv whoami`: a thin alias of the merged endpoint listing, whose SELF pin at the top is
// the calling session's endpoint. Without one the listing is still printed, and
// "NO_SELF:" on standard error says the session has no endpoint (exit 1).
#include "platform/io.h"
#include "qiv/api/api_auth.h"
#include "qiv/endpoint/endpoint_views.h"
#include "qiv/send/send.h"
#include "store/perch.h"

namespace qiv::cli {

int whoami_command() {
  const bool has_self = self_endpoint(perch::ulkery_root()).has_value();
  int code = endpoint_list(std::nullopt, false);
  if (code != 0) return code;
  if (!has_self) {
    api::print_err("NO_SELF: no endpoint for this session (set $ULK_SESSION_ID or $QIV_AGENT_ID)\n");
    return 1;
  }
  return 0;
}

}  // namespace qiv::cli
