// The slots of the command families below the top-level commands. Each family is declared
// as data (its Command tree) together with its parsed record and the function that builds
// the record from the parser's Matches. A family whose tree is not declared yet is an empty
// slot: its verb requires a subcommand and names none, so the parser refuses every use of it
// as a usage error (the bare verb with the family's help) and nothing runs.
//
// A family's real tree replaces its slot here with a file of its own holding the same three
// things: the record, `<family>_command()` and `<family>_record()`.
#pragma once

#include "qiv/cli/command.h"
#include "qiv/cli/matches.h"
#include "qiv/api_args.h"

namespace qiv::cli {

struct SubnetCmd {};
struct EndpointCmd {};
struct GrantCmd {};
struct AdapterCmd {};
struct ShellCmd {};
struct NotifCmd {};
struct UpdateCmd {};
struct DaemonCmd {};

Command subnet_command();
Command endpoint_command();
Command grant_command();
Command adapter_command();
Command shell_command();
Command notif_command();
Command update_command();
Command daemon_command();

// Each takes the Matches of the family's subcommand (the level below the family verb).
Parsed<SubnetCmd> subnet_record(const Matches& m);
Parsed<EndpointCmd> endpoint_record(const Matches& m);
Parsed<GrantCmd> grant_record(const Matches& m);
Parsed<AdapterCmd> adapter_record(const Matches& m);
Parsed<ShellCmd> shell_record(const Matches& m);
Parsed<NotifCmd> notif_record(const Matches& m);
Parsed<UpdateCmd> update_record(const Matches& m);
Parsed<DaemonCmd> daemon_record(const Matches& m);

}  // namespace qiv::cli
