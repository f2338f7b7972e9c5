// The command families below the top-level commands. Each family is declared as data (its
// Command tree) together with its parsed record and the function that builds the record from
// the parser's Matches, in a file of its own: `<family>_command()` and `<family>_record()`.
//
// A family whose tree is not declared yet is an empty slot here: its verb requires a
// subcommand and names none, so the parser refuses every use of it as a usage error (the bare
// verb with the family's help) and nothing runs. Its real tree replaces the slot.
#pragma once

#include "qiv/adapter_cmd.h"
#include "qiv/api_args.h"
#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"
#include "qiv/daemon_cmd.h"
#include "qiv/endpoint_cmd.h"
#include "qiv/grant_cmd.h"
#include "qiv/notif_cmd.h"
#include "qiv/shell_cmd.h"
#include "qiv/subnet_cmd.h"
#include "qiv/update_cmd.h"

namespace qiv::cli {

}  // namespace qiv::cli
