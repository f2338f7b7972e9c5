// `qiv adapter digest-proof` and `qiv adapter translate-proof`: an adapter author's checks,
// run from the adapter's merged view without a daemon or a live session.
//
// digest-proof runs the [digest] extractor as a live digest would (over --sample when
// given), then prints the report on standard output:
//   === digest-proof: {option} ===
//   parsed {n} record(s), dropped {m}
//   --- parsed records ---     each parsed line as printed, indented by two
//   --- rendered digest ---    the projected turns rendered, or " (empty)"
//   --- dropped lines ---      "  line {n}: {text} — {reason}", numbered over every
//                              output line the extractor printed, blank ones included
// and the verdict on standard error: DIGEST_PROOF_OK (0), DIGEST_PROOF_DROPS or
// DIGEST_PROOF_EMPTY (1); DIGEST_PROOF_FAIL / DIGEST_PROOF_EXTRACT_FAIL (1) and
// DIGEST_PROOF_NO_SECTION (2) print no report. The templates get `id` (the option as
// given) and `session_id` (--session, else "proof-session").
//
// translate-proof starts the [message-idle-translation-binary] helper, feeds it an init
// record and the --event envelope ({id} and {session_id} filled), collects its key
// commands for at most 5 seconds or until a true commit, stops it and prints them:
//   === translate-proof: {option} ===
//   emitted {n} command(s), commit: yes|no
//   --- emitted keystroke commands ---
//     key   enter -> [0d] | key   {name} -> (unmapped — skipped at apply)
//     text  "…" | delay {n}ms | commit true|false
// Verdicts: TRANSLATE_PROOF_OK (0), _EMPTY or _NO_COMMIT (1); _FAIL, _SPAWN_FAIL,
// _FEED_FAIL (1), _NO_SECTION (2).
#pragma once

#include <chrono>

#include "qiv/adapter/adapter_cmd.h"
#include "qiv/adapter/adapter_handlers.h"

namespace qiv::cli {

int digest_proof(const adapter_cmd::DigestProof& cmd, const AdapterEnv& env);

// The machine name the init record carries: COMPUTERNAME trimmed, else the host name.
int translate_proof(const adapter_cmd::TranslateProof& cmd, const AdapterEnv& env,
                    std::chrono::milliseconds window = std::chrono::seconds(5));

}  // namespace qiv::cli
