// `qiv whoami`: the SELF pin of the endpoint listing, for the calling session's endpoint.
#include <unistd.h>

#include "platform/io.h"
#include "qiv/api_auth.h"
#include "qiv/local_rows.h"
#include "qiv/send.h"
#include "store/perch.h"

namespace qiv::cli {

int whoami_command() {
  const auto root = perch::ulkery_root();
  auto self = self_endpoint(root);
  if (!self) {
    api::print_err("NO_SELF: no endpoint for this session (set $ULK_SESSION_ID or $QIV_AGENT_ID)\n");
    return 1;
  }
  std::string pin = rows::self_pin_of(root, *self) + "\n";
  (void)fd_write_all(STDOUT_FILENO, pin.data(), pin.size());
  return 0;
}

}  // namespace qiv::cli
