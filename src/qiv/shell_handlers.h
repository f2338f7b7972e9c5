// The local handlers of the `qiv shell` family. Result lines and warnings go to standard
// error; standard output carries only the listing. Exit 0 on success, 1 on every refusal
// or failure, 2 on an invalid alias.
//
// The owner is `--owner` when given, else the calling session's endpoint; with neither
// the verb answers its "NO_SELF:" line before any other check.
//
// Spawn checks the alias, the adapter (registered, active, kind shell with a [shell]
// table), the per-owner cap over every instance of the parent adapter, then records the
// instance and launches it; a failed launch removes the record again. This build asks
// no approvals: a spawn its adapter gates behind one (over the cap with
// over_cap="approve", or require_approval other than "none") is refused with
// "SHELL_APPROVAL_REQUIRED:" and mints nothing.
//
// Teardown closes the instance (graceful, then forceful), then deletes its directory;
// a failed close is a warning and the recorded process tree is killed before the
// removal. Rename sets the alias, owner-unique.
#pragma once

#include <optional>

#include "qiv/shell_cmd.h"

namespace qiv::cli {

// The exit status of the verbs handled here (spawn, list, teardown, rename); none for
// the others.
std::optional<int> shell_handler(const ShellCmd& cmd);

}  // namespace qiv::cli
