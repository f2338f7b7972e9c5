// The local handlers of the `qiv shell` family. Result lines and warnings go to standard
// error; standard output carries only the listing. Exit 0 on success, 1 on every refusal
// or failure, 2 on an invalid alias.
//
// The owner is `--owner` when given, else the calling session's endpoint; with neither
// the verb answers its "NO_SELF:" line before any other check.
//
// Spawn checks the alias, the adapter (registered, active, kind shell with a [shell]
// table), the per-owner cap over every instance of the parent adapter, the approval
// floor (qiv/shell/approval.h), then records the instance (the cap counted again under the
// owner's lock) and launches it; a failed launch removes the record again. A
// can_shutdown adapter's instance gets its owner-shutdown grant row.
//
// Teardown closes the instance (graceful, then forceful), then deletes its directory
// and its owner-shutdown grant; a failed close is a warning and the recorded process
// tree is killed before the removal. Rename sets the alias, owner-unique. The channel
// verbs are qiv/shell/shell_channels.h's.
#pragma once

#include <optional>

#include "qiv/shell/shell_cmd.h"

namespace qiv::cli {

// The exit status of every verb of the family.
std::optional<int> shell_handler(const ShellCmd& cmd);

}  // namespace qiv::cli
