// `qiv adapter digest-proof`: an adapter author's check that the [digest] extractor turns
// a real session log into contract records. The extractor runs as a live agent's digest
// would run it (live/digest_source.h), over --sample when given, and its lines are read
// and projected as the digest reader does (term/projection.h).
#pragma once

#include "qiv/adapter_cmd.h"
#include "qiv/adapter_handlers.h"

namespace qiv::cli {

// Result line on standard error, the dropped lines on standard output:
//   "DIGEST_PROOF_OK:{option}"                                                      0
//   "DIGEST_PROOF_EMPTY:{option}: extractor produced no contract records (a silent-empty digest)"  1
//   "DIGEST_PROOF_DROPS:{option}: {n} line(s) did not match the contract"           1
//     each dropped line first as "line {n}: {reason}: {text}"
//   "DIGEST_PROOF_EXTRACT_FAIL:{option}: {digest error}"                             1
//   "DIGEST_PROOF_FAIL:{option}: {registry error}"                                  1
//   "DIGEST_PROOF_NO_DIGEST:{option}: the adapter declares no [digest] table"       1
// The extractor gets the keys id (the adapter's name) and session_id (--session, else
// "proof-session"), 30 seconds, and the adapter's own directory for its program.
int digest_proof(const adapter_cmd::DigestProof& cmd, const AdapterEnv& env);

}  // namespace qiv::cli
