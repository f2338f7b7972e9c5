/*
 * Declares the `grant` command tree as data and converts the parser's Matches into a GrantCmd. The
 * two functions are tied together only by strings: the subcommand names and argument ids declared
 * in grant_command are the keys grant_record looks up, so a rename must be made in both. No grant
 * is stored or checked here; the result only describes the add, revoke or list that was asked for.
 */
#include "qiv/grant/grant_cmd.h"

#include "qiv/cli/fields.h"

namespace qiv::cli {

// Designated initializers must follow the declaration order of the fields, and one left out keeps
// its default. That is how `qualifier` and the `agent` of `list` go without a required mark,
// matching the optional_text reads in grant_record.
Command grant_command() {
  return {
      .name = "grant",
      .about = "Consent grant store: gated capabilities held on this node",
      .long_about = "Default-deny (the access whitelist's opposite polarity). An ungranted ask escalates "
                    "interactively; `add` is the durable allow-always answer.",
      .subcommand_required = true,
      .subcommands =
          {
              {.name = "add",
               .about = "Record a grant: `agent` may exercise `capability` on this node. Refuses the reserved "
                        "deferred capability ids (remote-exec, instantiate-anywhere) — their gate refuses "
                        "unconditionally, so a row would only be a footgun-in-waiting",
               .args = {{.id = "capability",
                         .value_name = "CAPABILITY",
                         .required = true,
                         .help = "The gated capability id (e.g. spawn-shell, owner-shutdown)"},
                        {.id = "agent",
                         .value_name = "AGENT",
                         .required = true,
                         .help = "The subject agent (endpoint id)"},
                        {.id = "qualifier",
                         .long_name = "qualifier",
                         .value_name = "QUALIFIER",
                         .help = "Narrower target within the node (e.g. the shell-adapter name for "
                                 "spawn-shell). Omitted = the node-wide row; the two never match each other"}}},
              {.name = "revoke",
               .about = "Remove the exact grant row. Never widens or narrows neighbours: only the named "
                        "(capability, agent, qualifier) tuple goes",
               .args = {{.id = "capability", .value_name = "CAPABILITY", .required = true},
                        {.id = "agent", .value_name = "AGENT", .required = true},
                        {.id = "qualifier", .long_name = "qualifier", .value_name = "QUALIFIER"}}},
              {.name = "list",
               .about = "List grant rows (all, or one agent's)",
               .args = {{.id = "agent", .value_name = "AGENT"}}},
          },
  };
}

Parsed<GrantCmd> grant_record(const Matches& m) {
  Fields f(m);
  const std::string& n = m.name;
  // The reads inside the braces run left to right and finish before the body of done starts, so
  // done comes after each field has been asked for. `add spawn-shell bob` gives capability
  // "spawn-shell", agent "bob" and no qualifier, which means the node-wide row.
  if (n == "add")
    return f.done<GrantCmd>(grant_cmd::Add{.capability = f.text("capability"),
                                           .agent = f.text("agent"),
                                           .qualifier = f.optional_text("qualifier")});
  if (n == "revoke")
    return f.done<GrantCmd>(grant_cmd::Revoke{.capability = f.text("capability"),
                                              .agent = f.text("agent"),
                                              .qualifier = f.optional_text("qualifier")});
  // With its single argument optional, `list` needs no Fields; an absent agent asks for the rows
  // of all agents.
  if (n == "list") return grant_cmd::List{.agent = m.optional_text("agent")};
  // A subcommand added to the tree but given no branch above ends in this error instead of being
  // taken for another.
  return std::unexpected(unknown_subcommand(n));
}

}  // namespace qiv::cli
