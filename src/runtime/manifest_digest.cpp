/*
 * Builds digest options by laying sparse settings over the defaults.
 */
#include "runtime/manifest_digest.h"

namespace qiv::manifest {

namespace {
// A template, since Digest and DigestOverride share field names but no base. Testing presence, not
// value, lets an explicit false or 0 win.
template <class Layer>
void lay(projection::DigestOptions& out, const Layer& layer) {
  if (layer.window_turns) out.window_turns = *layer.window_turns;
  if (layer.arg_truncation) out.arg_truncation = *layer.arg_truncation;
  if (layer.sprint_collapse) out.sprint_collapse = *layer.sprint_collapse;
}
}  // namespace

projection::DigestOptions effective_digest_options(const std::optional<Digest>& digest,
                                                   const DigestOverride& request) {
  projection::DigestOptions out;
  if (digest) lay(out, *digest);
  // Laid last so it wins: window_turns 5 in the manifest and 8 here give 8; unset here, 5 stays.
  lay(out, request);
  return out;
}

}  // namespace qiv::manifest
