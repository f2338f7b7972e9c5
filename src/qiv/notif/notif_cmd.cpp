/*
 * Declares the command tree of the notification family and turns the matches of a chosen
 * subcommand into its typed record, which works only while the names and argument ids are spelled
 * alike in both.
 */
#include "qiv/notif/notif_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {

Command notif_command() {
  return {
      .name = "notif",
      .about = "Inspect and acknowledge notifications",
      .long_about = "Dismissal is the explicit ack — it latches and replicates subnet-wide.",
      .subcommand_required = true,
      .subcommands =
          {
              {.name = "list",
               .about = "List notifications (all member subnets, or one)",
               .args = {{.id = "subnet", .long_name = "subnet", .value_name = "SUBNET", .help = "Limit to one subnet"}}},
              {.name = "dismiss",
               .about = "Dismiss (ack) a notification by id — latches, replicates subnet-wide",
               .args = {{.id = "notif_id",
                         .value_name = "NOTIF_ID",
                         .required = true,
                         .help = "The notif id (as shown by `qiv notif list`)"}}},
          },
  };
}

Parsed<NotifCmd> notif_record(const Matches& m) {
  Fields f(m);
  // Skips f.done, as a missing subnet is a valid value here.
  if (m.name == "list") return notif_cmd::List{.subnet = m.optional_text("subnet")};
  if (m.name == "dismiss") return f.done<NotifCmd>(notif_cmd::Dismiss{.notif_id = f.text("notif_id")});
  // Reached by a name without a branch above, such as a subcommand newly added to the tree.
  return std::unexpected(unknown_subcommand(m.name));
}

}  // namespace qiv::cli
