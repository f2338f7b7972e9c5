// `qiv endpoint run`: brings a harness endpoint up in a broker-held PTY and then starts,
// attaches or views it.
//
// Target: `--adapter <adapter>[:profile]` (a registered harness adapter of this node) and
// `--id <id>`; neither opens the picker, one alone is a usage error. Session: a fresh
// session id is minted unless `--resume <session>` names a prior one. The harness's
// command is the adapter's `[session.resume]` role when resuming and the manifest has
// one, else `[session.self]`, filled with the keys id, session_id, adapter_name and cwd.
// It runs in the caller's working directory (unless the role names one) with
// QIV_ENDPOINT_ID and ULK_SESSION_ID set, and a launch seed for its process carries the
// session id and working directory to the bind of the harness's listener. An adapter's
// idle-translation helper goes with the spawn, found as `adapter translate-proof` finds
// it, so the broker hands the endpoint's messages to it instead of typing them raw.
//
// An endpoint that already has a live session is not brought up twice: the line says
// so and the terminal action goes to the running session.
//
// Lines (standard error): "ENDPOINT_RUN_STARTED:{id} (attach with `qiv rc {id}`)" for
// --start; "ENDPOINT_RUN_LIVE:{id} (already running — attach with `qiv rc {id}`)";
// "ENDPOINT_RUN_FAIL:{id}: {why}" 1; "USAGE: ..." 2; "LOCAL_ONLY: ..." 1.
#pragma once

#include <optional>
#include <string>

#include "qiv/endpoint/endpoint_cmd.h"

namespace qiv::cli {

int endpoint_run(const endpoint_cmd::Run& run);

}  // namespace qiv::cli
