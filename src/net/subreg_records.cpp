/*
 * Merges, prunes, looks up and formats the per-subnet records of endpoints and node labels.
 * Records enter through upsert and set_node_label, which compare epochs, so the order of arrival
 * does not affect which record wins; remove_nodes takes instances out again. The text helpers
 * share one ASCII case folding, so name matching does not depend on the locale.
 */
#include "net/subreg_records.h"

#include <algorithm>

#include "platform/json.h"
#include "platform/utf8.h"

namespace qiv::subnet_registry {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The size check must come first: std::equal is given no end for b and would read past a shorter
// one.
bool ascii_ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

namespace {

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_ieq(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string_view status_name(Status s) { return rec::enum_name(s); }

bool is_not_offline(Status s) { return s != Status::Offline; }

// The span points into the held list, so a later upsert or remove_nodes on this registry can leave
// it dangling.
std::span<const Instance> SubnetRegistry::get(std::string_view endpoint_id) const {
  auto it = by_id.find(std::string(endpoint_id));
  if (it == by_id.end()) return {};
  return it->second;
}

UpsertOutcome SubnetRegistry::upsert(std::string_view endpoint_id, Instance instance) {
  // Creates the list for a new id; the search then finds nothing and the push below fills it, so
  // no empty list stays behind.
  auto& list = by_id[std::string(endpoint_id)];
  auto held = std::find_if(list.begin(), list.end(), [&](const Instance& i) { return i.node == instance.node; });
  if (held == list.end()) {
    list.push_back(std::move(instance));
    return UpsertOutcome::Inserted;
  }
  // With epoch 3 held, an incoming 3 is Stale and a 4 replaces.
  if (instance.epoch > held->epoch) {
    *held = std::move(instance);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Stale;
}

UpsertOutcome SubnetRegistry::set_node_label(std::string_view node, std::string_view label, uint64_t epoch) {
  auto [it, inserted] = node_labels.try_emplace(std::string(node), NodeLabel{std::string(label), epoch});
  if (inserted) return UpsertOutcome::Inserted;
  if (epoch > it->second.epoch) {
    it->second = NodeLabel{std::string(label), epoch};
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Stale;
}

size_t SubnetRegistry::remove_nodes(std::span<const std::string> nodes) {
  size_t removed = 0;
  for (auto it = by_id.begin(); it != by_id.end();) {
    auto& list = it->second;
    auto gone = std::remove_if(list.begin(), list.end(), [&](const Instance& i) {
      return std::find(nodes.begin(), nodes.end(), i.node) != nodes.end();
    });
    // Counted before the erase, which invalidates gone.
    size_t n = static_cast<size_t>(list.end() - gone);
    list.erase(gone, list.end());
    removed += n;
    // Also drops a list that was already empty, adding nothing to the count.
    if (list.empty()) it = by_id.erase(it);
    else ++it;
  }
  return removed;
}

rec::Result<std::string> encode(const SubnetRegistry& reg) { return json_compact(rec::to_json(reg)); }

rec::Result<SubnetRegistry> decode(std::string_view text) { return rec::from_text<SubnetRegistry>(text); }

std::string short_node_id(std::string_view node) {
  // Characters, not bytes: a malformed id from a peer is never cut inside a character.
  size_t i = 0;
  // i is a byte offset: eight two-byte characters give 16 bytes.
  for (int n = 0; n < 8 && i < node.size(); ++n) utf8::next(node, i);
  return std::string(node.substr(0, i));
}

std::string display_node(std::string_view node, std::optional<std::string_view> label) {
  if (label && !utf8::trim(*label).empty()) return std::string(*label) + " (" + short_node_id(node) + "\u2026)";
  return short_node_id(node) + "\u2026";
}

bool label_matches(const Instance& instance, std::string_view wanted) {
  if (wanted.empty()) return false;
  // A short name can match several nodes, and one meant as a label also matches ids that begin
  // with it.
  if (ascii_istarts_with(instance.node, wanted)) return true;
  return instance.node_label && ascii_ieq(*instance.node_label, wanted);
}

}  // namespace qiv::subnet_registry
