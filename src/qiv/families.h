// The command families below the top-level commands. Each family is declared as data (its
// Command tree) together with its parsed record and the function that builds the record from
// the parser's Matches, in a file of its own: `<family>_command()` and `<family>_record()`.
#pragma once

#include "qiv/adapter/adapter_cmd.h"
#include "qiv/api/api_args.h"
#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"
#include "qiv/daemon/daemon_cmd.h"
#include "qiv/endpoint/endpoint_cmd.h"
#include "qiv/grant/grant_cmd.h"
#include "qiv/notif/notif_cmd.h"
#include "qiv/shell/shell_cmd.h"
#include "qiv/subnet/subnet_cmd.h"
#include "qiv/update/update_cmd.h"
