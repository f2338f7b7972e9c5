/*
 * Turns an address into one instance, a list of candidates or nothing, and words the refusal when
 * there are several. load_snapshots fills the map that the rest reads; resolve_unique chooses
 * which subnets to examine and hands each registry to match_candidates, which applies the node
 * rules within one subnet. An Ambiguity carries bare candidates, and refusal_text turns them into
 * targets to type, looking up labels in the snapshots again. Nothing is remembered between calls,
 * so pass the same snapshots to both steps.
 */
#include "net/subreg_resolve.h"

#include <algorithm>
#include <system_error>

#include "platform/file.h"
#include "platform/utf8.h"
#include "store/jsonfile.h"
#include "store/perch.h"

namespace qiv::subnet_registry {

namespace fs = std::filesystem;

namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

Resolution match_candidates(const SubnetRegistry& reg, const Address& address, std::string_view self_node,
                            const IsHidden& is_hidden, std::string_view subnet) {
  // A hidden endpoint gets the same answer as an absent one, before any instance is looked at. An
  // empty is_hidden hides nothing.
  if (is_hidden && is_hidden(subnet, address.id)) return NotFound{};
  // These are pointers into the registry's list, so that list must stay unchanged until Unique has
  // copied the instance out.
  std::vector<const Instance*> live;
  for (const auto& inst : reg.get(address.id))
    if (is_not_offline(inst.status)) live.push_back(&inst);

  if (!address.node) {
    // This runs before the live instances are counted, so an own instance beats several others. An
    // own instance that is offline is not in the list, and a single live one elsewhere is then
    // chosen.
    for (const Instance* inst : live)
      if (inst->node == self_node) return Unique{*inst, std::nullopt};
    if (live.empty()) return NotFound{};
    if (live.size() == 1) return Unique{*live.front(), std::nullopt};
    Ambiguity amb{Ambiguity::Kind::SeveralNodes, {}, {}};
    for (const Instance* inst : live) amb.candidates.push_back(inst->node);
    return amb;
  }

  // A label is no identity: while it names two nodes that hold the id the qualifier
  // picks neither, even when one of them is offline now (it would otherwise pick
  // whichever is up, unseen).
  const std::string& q = *address.node;
  // Distinct nodes are counted, not instances: two matching instances on one node are no
  // ambiguity.
  std::vector<std::string> named;
  for (const auto& inst : reg.get(address.id))
    if (label_matches(inst, q) && std::find(named.begin(), named.end(), inst.node) == named.end())
      named.push_back(inst.node);
  if (named.empty()) return NotFound{};
  if (named.size() > 1) {
    Ambiguity amb{Ambiguity::Kind::NodeQualifier, q, {}};
    // The ids are shortened already here, so refusal_text prints them as they are. A label would
    // not help, as it may be what matched twice.
    for (const auto& node : named) amb.candidates.push_back(short_node_id(node));
    return amb;
  }
  // The one node named may hold the id only offline, in which case the answer is NotFound, not
  // another node.
  for (const Instance* inst : live)
    if (inst->node == named.front()) return Unique{*inst, std::nullopt};
  return NotFound{};
}

Resolution resolve_unique(const Snapshots& snapshots, const Address& address, std::string_view self_node,
                          const IsHidden& is_hidden) {
  if (address.subnet) {
    auto it = snapshots.find(*address.subnet);
    if (it == snapshots.end()) return NotFound{};
    Resolution r = match_candidates(it->second, address, self_node, is_hidden, *address.subnet);
    if (auto* u = std::get_if<Unique>(&r)) u->subnet = *address.subnet;
    return r;
  }
  std::vector<std::pair<std::string, Instance>> found;
  for (const auto& [name, reg] : snapshots) {
    Resolution r = match_candidates(reg, address, self_node, is_hidden, name);
    // A tie inside one subnet ends the search and drops matches already found. With a single match
    // in "home" and two nodes in "lab", the answer is the tie in "lab".
    if (std::holds_alternative<Ambiguity>(r)) return r;
    if (auto* u = std::get_if<Unique>(&r)) found.emplace_back(name, std::move(u->instance));
  }
  if (found.empty()) return NotFound{};
  if (found.size() == 1) return Unique{std::move(found.front().second), std::move(found.front().first)};
  // The preference for this node's own instance works within a subnet only: an own instance in one
  // and a remote one in another still end up here.
  Ambiguity amb{Ambiguity::Kind::SeveralSubnets, {}, {}};
  for (auto& [name, inst] : found) amb.candidates.push_back(std::move(name));
  return amb;
}

// Offline instances count too, so a node keeps its label while its endpoints are down.
std::optional<std::string> node_label(std::string_view node, const Snapshots& snapshots) {
  for (const auto& [subnet, reg] : snapshots)
    for (const auto& [id, list] : reg.by_id)
      for (const auto& inst : list)
        if (inst.node == node && inst.node_label) return inst.node_label;
  return std::nullopt;
}

std::string target_label(std::string_view node, const std::vector<std::string>& candidates,
                         const Snapshots& snapshots) {
  auto label = node_label(node, snapshots);
  if (!label) return short_node_id(node);
  for (const auto& other : candidates) {
    // Without this skip a candidate's label would clash with itself. The comparison works both
    // ways: of "alpha", "Alpha" and "beta", the first two are both written as short ids and "beta"
    // keeps its label.
    if (other == node) continue;
    // Labels that differ only in case would not tell the candidates apart when typed.
    if (auto theirs = node_label(other, snapshots); theirs && ascii_ieq(*theirs, *label)) return short_node_id(node);
  }
  return *label;
}

std::string refusal_text(std::string_view id, const Ambiguity& ambiguity, const Snapshots& snapshots) {
  std::vector<std::string> items;
  const std::string sid(id);
  switch (ambiguity.kind) {
    case Ambiguity::Kind::SeveralNodes:
      for (const auto& node : ambiguity.candidates)
        items.push_back(sid + "@" + target_label(node, ambiguity.candidates, snapshots));
      return "several nodes hold '" + sid + "' \u2014 pick one: " + join(items);
    case Ambiguity::Kind::SeveralSubnets:
      for (const auto& subnet : ambiguity.candidates) items.push_back(subnet + ":" + sid);
      return "'" + sid + "' exists in several subnets \u2014 pick one: " + join(items);
    case Ambiguity::Kind::NodeQualifier:
      for (const auto& node : ambiguity.candidates) items.push_back(sid + "@" + node);
      return "'@" + ambiguity.qualifier + "' matches several nodes \u2014 pick one: " + join(items);
  }
  return {};
}

fs::path registry_dir() { return perch::identity_dir() / "registry"; }

// load_snapshots dereferences its own decode unchecked on the strength of this answer, so a text
// must pass here only if decode accepts it.
std::optional<std::string> why_unreadable(std::string_view text) {
  if (!utf8::valid(text)) return std::string("stream did not contain valid UTF-8");
  auto reg = decode(text);
  if (!reg) return std::move(reg.error());
  return std::nullopt;
}

Snapshots load_snapshots(const fs::path& dir, AsideNotes notes) {
  Snapshots out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  const std::string note_tail = ".json" + std::string(jsonfile::kSetAsideNote);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error part-way ends the walk but keeps the snapshots read so far.
    if (ec) break;
    const fs::path& p = it->path();
    // Only the suffix after ".json" is cut off, so the note beside "home.json" is reported under
    // the path of "home.json" itself.
    if (const std::string name = p.filename().string(); notes == AsideNotes::Take && name.ends_with(note_tail)) {
      (void)jsonfile::report_set_aside(p.parent_path() / name.substr(0, name.size() - jsonfile::kSetAsideNote.size()));
      continue;
    }
    if (p.extension() != ".json") continue;
    std::string name = p.stem().string();
    if (!utf8::valid(name)) continue;
    auto text = file::read_all(p);
    // A file that cannot be read, such as one removed since it was listed, is passed over
    // silently; only text that was read and does not decode is reported.
    if (!text) continue;
    if (auto why = why_unreadable(*text)) {
      jsonfile::report_damaged(p, *why,
                               "its endpoints are unknown here until the daemon writes the subnet's registry again, "
                               "which keeps this file beside it");
      continue;
    }
    out.emplace(std::move(name), *decode(*text));
  }
  return out;
}

}  // namespace qiv::subnet_registry
