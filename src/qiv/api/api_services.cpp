/*
 * Assembles the handler table: one Services object starts from the defaults, passes through five
 * installers that register their handlers in it, and is returned.
 */
#include "qiv/api/api.h"
#include "qiv/api/api_bindshell.h"
#include "qiv/api/api_lifecycle.h"
#include "qiv/api/api_poll.h"
#include "qiv/api/api_shellside.h"
#include "qiv/api/bind.h"

namespace qiv::api {

Services cli_services() {
  auto services = default_services();
  install_bind_handlers(services);
  install_session_handlers(services);
  install_shell_link_handlers(services);
  install_delivery_handlers(services);
  install_shell_side_handlers(services);
  return services;
}

}  // namespace qiv::api
