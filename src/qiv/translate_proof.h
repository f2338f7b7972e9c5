// `qiv adapter translate-proof`: starts the adapter's idle-translation helper the way
// the broker does at an idle delivery (an init record, then the event envelope),
// collects the key commands it answers for at most five seconds or until a true commit,
// lists them and judges the sequence: nothing emitted and no commit both fail, since
// the broker would fault the delivery. Nothing is written.
#pragma once

#include "qiv/adapter_cmd.h"
#include "qiv/adapter_handlers.h"

namespace qiv::cli {

int translate_proof(const adapter_cmd::TranslateProof& cmd, const AdapterEnv& env);

}  // namespace qiv::cli
