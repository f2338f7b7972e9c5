// The owner's channels into its shell instances: `qiv shell cmd`, `drive`, `send`,
// `tunnel` and `relink`. For cmd, drive and relink a reference with "@" names an
// instance on another node ("{ref}@{node}", split at the first "@"): the owner's
// endpoint on that node is asked over the mesh and its answer printed as one line
// ("SHELL_REMOTE:", "NO_SHELL:", "SHELL_REMOTE_REFUSED:", "SHELL_REMOTE_FAIL:",
// "AMBIGUOUS:", "NO_ENDPOINT:"); send and tunnel always look the whole text up here. Result lines go to standard error; the
// bytes of `tunnel <ref> recv` are the only standard output. Exit 0 delivered, spooled,
// dropped (drive) or approved; 1 refused or failed; 2 usage.
//
// cmd and send spool stamped frames on the instance and then deliver them by the
// shell's command_receipt: a stdin shell is written to through the broker at once
// (frames stay spooled when that fails), a relay shell drains them itself. An op gated
// by its capability asks for approval (qiv/shell/approval.h); "once" and "always" send the op
// in the same run, and only "always" stores a grant row.
//
// Frames never carry control characters into a shell: a send text holding C0 controls
// other than line breaks (or DEL) is refused for a stdin shell, whose terminal would act
// on them, and a file name holding any is refused for every shell, since it would end
// the frame's line.
#pragma once

#include <optional>
#include <string>

#include "qiv/shell/shell_cmd.h"

namespace qiv::cli {

// The owner a verb acts for: --owner when given, else the calling session's endpoint.
std::optional<std::string> owner_or_self(const std::optional<std::string>& owner);

// The exit status of cmd, drive, send, tunnel and relink; none for the other verbs.
std::optional<int> shell_channel_handler(const ShellCmd& cmd);

}  // namespace qiv::cli
