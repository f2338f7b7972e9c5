/*
 * Answers the endpoint commands that read or edit records: the listing, the access restrictions
 * and the description. The listing joins subnet registry snapshots with local perches and the
 * daemon's hosted sessions, collects the text in one string and writes it once. Access changes
 * load the store, edit it in memory and save it, so nothing is changed on disk until the save. The
 * description lives in the perch's info record, and effective_blurb supplies the node-wide
 * fallback for both the detailed listing and the description command. Requested data goes to
 * standard output, while outcomes and refusals go through print_err.
 */
#include "qiv/endpoint/endpoint_views.h"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/local/config.h"
#include "net/subreg_host.h"
#include "net/subreg_resolve.h"
#include "platform/io.h"
#include "platform/utf8.h"
#include "proto/identity.h"
#include "qiv/api/api_auth.h"
#include "qiv/endpoint/endpoint_list.h"
#include "qiv/endpoint/hosted.h"
#include "qiv/endpoint/local_rows.h"
#include "qiv/endpoint/rows.h"
#include "qiv/send/send.h"
#include "runtime/calling.h"
#include "store/access.h"
#include "store/attachment.h"
#include "store/nodeid.h"
#include "store/roster.h"
#include "store/info.h"
#include "store/perch.h"
#include "store/subnet.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
using api::print_err;

void print_out(std::string_view s) { (void)fd_write_all(STDOUT_FILENO, s.data(), s.size()); }

// Prints the reason itself, so callers only have to return status 2.
bool valid_or_report(std::string_view id) {
  auto valid = validate_endpoint_id(id);
  if (valid) return true;
  print_err(fmt::format("ERROR: invalid endpoint id: {}\n", valid.error().message()));
  return false;
}

// A node is named by its public key: 64 hex characters, kept in lower case so that the
// gate's exact comparison matches what peers present.
std::optional<std::string> node_key(std::string_view node) {
  // The length is tested first and one character outside the hex digits rejects the whole key.
  // Letters are folded by offset: 'C' - 'A' + 'a' gives 'c'.
  if (node.size() != 64) return std::nullopt;
  std::string out;
  for (char c : node) {
    if (c >= '0' && c <= '9') out.push_back(c);
    else if (c >= 'a' && c <= 'f') out.push_back(c);
    else if (c >= 'A' && c <= 'F') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else return std::nullopt;
  }
  return out;
}

// The rejected text is echoed through printable because it is still arbitrary input at this point.
std::optional<std::string> checked_node(std::string_view node) {
  auto key = node_key(node);
  if (!key) print_err(fmt::format("ERROR: invalid node id: {} — expected the node's 64-hex public key\n", printable(node)));
  return key;
}

std::string nodes_text(const std::vector<std::string>& nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// An entry with an empty node list admits nobody, whereas an endpoint with no entry is open. The
// two must not be merged.
std::string list_line(const access::AccessEntry& e) {
  if (e.nodes.empty()) return fmt::format("{}  locked down (no node allowed)\n", e.endpoint);
  return fmt::format("{}  restricted to: {}\n", e.endpoint, nodes_text(e.nodes));
}

}  // namespace

// Picks the authored text, then the configured node seed, then nothing. Text that is blank after
// trimming counts as unset, so an authored "  " still yields the seed. The configuration is loaded
// on each call that gets past the authored text.
std::optional<std::string> effective_blurb(const std::optional<std::string>& authored) {
  if (authored && !utf8::trim(*authored).empty()) return std::string(utf8::trim(*authored));
  auto seed = config::DaemonConfig::load(perch::home_root()).resources_blurb;
  if (seed && !utf8::trim(*seed).empty()) return std::string(utf8::trim(*seed));
  return std::nullopt;
}

int endpoint_list(const std::optional<std::string>& only, bool detail) {
  const fs::path root = perch::ulkery_root();
  auto subnets = subnet::SubnetStore::load();
  // A subnet named by the caller must be one this node holds; otherwise the loop below would match
  // nothing and the listing would look merely empty.
  if (only && !subnets.get(*only)) {
    print_err(fmt::format("NO_SUBNET:{} — this node is not a member\n", *only));
    return 1;
  }
  std::string out;
  if (auto self = self_endpoint(root)) out += rows::self_pin_of(root, *self) + "\n\n";
  auto snaps = subnet_registry::load_snapshots(subnet_registry::registry_dir());
  // A subnet that revoked this node is held but no longer its own: its last-known rows
  // would read as reachable endpoints, and every send to them is refused.
  std::string own;
  // Without a readable node key, own stays empty. The revocation test is then skipped and the
  // subnets are listed from their snapshots.
  if (auto key = nodeid::read_node_key()) own = identity::pubkey_hex(identity::public_key(*key));
  const auto roster = own.empty() ? roster::RosterStore{} : roster::RosterStore::load();
  for (const auto& s : subnets.subnets) {
    if (only && s.name != *only) continue;
    out += fmt::format("SUBNET {}\n", s.name);
    if (!own.empty() && roster.is_tombstoned(s.name, own)) {
      out += fmt::format("  ({}; its endpoints are not listed)\n\n",
                         attachment::not_served_text(attachment::NotServed::Revoked, s.name));
      continue;
    }
    std::vector<rows::SubnetEndpointRow> rows;
    // A subnet with no snapshot and one whose snapshot has no rows print the same placeholder.
    if (auto it = snaps.find(s.name); it != snaps.end()) rows = subnet_rows(it->second);
    out += rows.empty() ? "  (no endpoints advertised)\n" : rows::render_subnet_rows(rows, detail);
    out += "\n";
  }
  const auto local = rows::local_perch_rows(root);
  std::string section = rows::render_local_section(local);
  if (detail && !local.empty()) {
    // The local rows in the same order, each followed by its blurb column.
    std::string with;
    // Relies on render_local_section writing one heading line and then one newline-terminated line
    // per row, in the order of local. With "H\na\nb\n" pos starts at 2, the first row is "a" and
    // pos moves to 4, where "b" begins. A change to that layout would pair blurbs with the wrong
    // rows.
    size_t pos = section.find('\n') + 1;
    with = section.substr(0, pos);
    for (const auto& row : local) {
      size_t end = section.find('\n', pos);
      std::string line = section.substr(pos, end - pos);
      pos = end + 1;
      auto dir = perch::resolve_under(root, row.id, perch::ParentHint::Infer());
      auto rec = info::read_info(dir);
      // A perch whose info record cannot be read is treated like one without a description: it
      // shows the node seed, or "-" when there is none.
      auto blurb = effective_blurb(rec ? rec->resources : std::nullopt);
      with += fmt::format("{}  {}\n", line, printable(blurb.value_or("-")));
    }
    section = with;
  }
  out += section;
  // The sessions `endpoint run` brought up, whether or not their harness keeps a perch.
  if (auto hosted = hosted::hosted_sessions()) {
    // No sessions adds nothing to the output, while a daemon that does not answer gets a line of
    // its own, so the two can be told apart. Neither changes the exit status.
    if (!hosted->empty()) out += "\n" + rows::render_hosted_section(hosted::hosted_rows(*hosted));
  } else {
    out += "\nHOSTED: the daemon did not answer — its sessions are not listed\n";
  }
  print_out(out);
  return 0;
}

// Each alternative of the command has its own overload. The edits share one order: check the
// arguments (2), load the store, refuse if it is damaged (1), change it, save it. A repeated
// revoke or open that finds nothing to do returns 0 without saving.
int endpoint_access(const AccessCmd& cmd) {
  struct Run {
    int operator()(const access_cmd::Allow& c) const {
      if (!valid_or_report(c.endpoint)) return 2;
      auto node = checked_node(c.node);
      if (!node) return 2;
      auto store = access::AccessStore::load();
      // Must come before the change and the save, because saving would overwrite the damaged file
      // that the message promises to keep.
      if (store.damage) return damaged(c.endpoint, *store.damage);
      // On an open endpoint this begins a restriction, so nodes that are not listed lose access.
      // The entry exists afterwards, which the count in the message below depends on.
      store.allow(c.endpoint, *node);
      if (auto r = store.save(); !r) return failed(c.endpoint, r.error().message);
      print_err(fmt::format("ACCESS_ALLOWED:{}: {} (restricted to {} node(s))\n", c.endpoint, *node,
                            store.entry(c.endpoint)->nodes.size()));
      return 0;
    }
    int operator()(const access_cmd::Revoke& c) const {
      if (!valid_or_report(c.endpoint)) return 2;
      auto node = checked_node(c.node);
      if (!node) return 2;
      auto store = access::AccessStore::load();
      if (store.damage) return damaged(c.endpoint, *store.damage);
      // An open endpoint has no list to take a node from, so this is an error (1) and not a no-op.
      // It also ensures there is an entry to read once the node is removed.
      if (!store.entry(c.endpoint)) {
        print_err(fmt::format("ACCESS_OPEN:{}: no restriction to revoke from — the endpoint is open to every node; "
                              "`qiv endpoint access allow {} <node>` restricts it\n",
                              c.endpoint, c.endpoint));
        return 1;
      }
      if (!store.revoke(c.endpoint, *node)) {
        print_err(fmt::format("ACCESS_NOT_LISTED:{}: {} (nothing changed)\n", c.endpoint, *node));
        return 0;
      }
      if (auto r = store.save(); !r) return failed(c.endpoint, r.error().message);
      // The entry is expected to outlive its last node: revoking the only one leaves a count of 0,
      // which means locked down. Dropping the entry here would open the endpoint to every node.
      const size_t left = store.entry(c.endpoint)->nodes.size();
      print_err(left == 0 ? fmt::format("ACCESS_REVOKED:{}: {} (0 node(s) left — locked down)\n", c.endpoint, *node)
                          : fmt::format("ACCESS_REVOKED:{}: {} ({} node(s) left)\n", c.endpoint, *node, left));
      return 0;
    }
    int operator()(const access_cmd::Open& c) const {
      if (!valid_or_report(c.endpoint)) return 2;
      auto store = access::AccessStore::load();
      if (store.damage) return damaged(c.endpoint, *store.damage);
      // Removes the whole entry, not just its nodes, since an empty entry would lock the endpoint
      // down.
      if (!store.remove(c.endpoint)) {
        print_err(fmt::format("ACCESS_OPENED:{} (was already open)\n", c.endpoint));
        return 0;
      }
      if (auto r = store.save(); !r) return failed(c.endpoint, r.error().message);
      print_err(fmt::format("ACCESS_OPENED:{}\n", c.endpoint));
      return 0;
    }
    int operator()(const access_cmd::List& c) const {
      if (c.endpoint && !valid_or_report(*c.endpoint)) return 2;
      auto store = access::AccessStore::load();
      // Damage is reported even when one endpoint was asked for, because "open" would be a false
      // answer while every endpoint counts as locked down.
      if (store.damage) {
        print_err(fmt::format("ACCESS_DAMAGED: {} — every endpoint counts as locked down until the file is fixed or "
                              "removed\n",
                              *store.damage));
        return 1;
      }
      std::string out;
      if (c.endpoint) {
        const auto* e = store.entry(*c.endpoint);
        out = e ? list_line(*e) : fmt::format("{}  open (no restriction)\n", *c.endpoint);
      } else {
        for (const auto& e : store.entries) out += list_line(e);
        if (out.empty()) out = "(no restrictions — every endpoint is open)\n";
      }
      print_out(out);
      return 0;
    }
    static int damaged(std::string_view endpoint, std::string_view why) {
      return failed(endpoint, fmt::format("access.json is damaged and is kept as it is: {}", why));
    }
    static int failed(std::string_view endpoint, std::string_view why) {
      print_err(fmt::format("ACCESS_FAIL:{}: {}\n", endpoint, why));
      return 1;
    }
  };
  return std::visit(Run{}, cmd);
}

// No command means show, for the caller's own perch. The set pointer stays null for a show and
// otherwise points into cmd, and it decides which half of the function runs.
int endpoint_description(const std::optional<DescriptionCmd>& cmd) {
  std::optional<std::string> given;
  const description_cmd::Set* set = nullptr;
  if (cmd) {
    if (const auto* s = std::get_if<description_cmd::Set>(&*cmd)) set = s, given = s->id;
    else given = std::get<description_cmd::Show>(*cmd).id;
  }
  // An id given in the command wins over the caller's own perch.
  auto id = given ? given : runtime::own_perch_id();
  if (!id) {
    print_err("NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  if (!valid_or_report(*id)) return 2;
  const fs::path dir = perch::resolve_perch_path(*id, perch::ParentHint::Infer());
  auto rec = info::read_info(dir);
  // Both show and set need an existing record, so a mistyped id is refused before anything is
  // written.
  if (!rec) {
    print_err(fmt::format("NO_PERCH:{} — no perch of this id on this node\n", *id));
    return 1;
  }
  if (!set) {
    if (rec->resources && !utf8::trim(*rec->resources).empty()) {
      // An agent wrote it: shown without the control characters that could drive a terminal.
      print_out(printable(*rec->resources) + "\n");
      return 0;
    }
    // The authored text is known to be blank here, so passing nullopt asks for the node seed
    // alone. The note goes through print_err, which keeps standard output for authored text.
    auto seed = effective_blurb(std::nullopt);
    print_err(seed ? fmt::format("(no description set for {} — the node seed applies: {})\n", *id, printable(*seed))
                   : fmt::format("(no description set for {} — author one with: qiv endpoint description set "
                                 "<text>)\n",
                                 *id));
    return 0;
  }
  // The trimmed text is what gets stored, and blank input clears the field, so the node seed
  // applies again.
  std::string text(utf8::trim(set->text));
  auto r = info::update_info(dir, [&](info::InfoJson& i) {
    if (text.empty()) i.resources.reset();
    else i.resources = text;
  });
  // A failed update returns before the advertisement, so peers are not prompted about a change
  // that was not stored.
  if (!r) {
    print_err(fmt::format("DESCRIPTION_FAIL:{}: {}\n", *id, r.error().message));
    return 1;
  }
  // The blurb rides this node's advertisement.
  registryhost::advertise_now();
  // The size is that of the trimmed text in bytes, not characters: "é" in UTF-8 counts as 2.
  print_err(text.empty() ? fmt::format("DESCRIPTION_CLEARED:{} (back to the node seed)\n", *id)
                         : fmt::format("DESCRIPTION_SET:{} ({} bytes)\n", *id, text.size()));
  return 0;
}

}  // namespace qiv::cli
