/*
 * Resolves the endpoint to its perch path, inferring the parent, and stores the flag there.
 */
#include "daemon/broker_perch.h"

#include "store/info.h"
#include "store/perch.h"

namespace qiv::broker {

void publish_input_backpressure(const std::string& endpoint, bool on) {
  if (endpoint.empty()) return;
  (void)info::set_input_backpressure(perch::resolve_perch_path(endpoint, perch::ParentHint::Infer()), on);
}

}  // namespace qiv::broker
