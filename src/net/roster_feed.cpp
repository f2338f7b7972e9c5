/*
 * Writes roster lists as newline-delimited JSON, reads them back, and selects which records may be
 * sent or taken. For sending, delta() finds what changed between two stores, for_peer() narrows
 * lists to one peer's subnets and encode() makes the text; for receiving, decode() parses and
 * admitted() filters. None of these calls another, so what decode() returns is unfiltered until
 * the caller passes it through admitted().
 */
#include "net/roster_feed.h"

#include <algorithm>

#include "net/ndjson.h"

namespace qiv::rosterfeed {

namespace {

// encode() writes these words and decode() compares against them; a node using other words would
// skip the lines, or refuse the stream if the header's differs.
constexpr std::string_view kHeader = "roster";
constexpr std::string_view kMember = "member";
constexpr std::string_view kTombstone = "tombstone";
constexpr std::string_view kAdmission = "admission";
constexpr std::string_view kRevocation = "revocation";

std::string line_of(Json record, std::string_view kind) {
  Json out = Json::object();
  out["kind"] = std::string(kind);
  // A record member named "kind" would overwrite the one set above and the line would be read as
  // something else, so record types must not have one.
  for (auto& [k, v] : record.items()) out[k] = std::move(v);
  std::string text = json_compact_lossy(out);
  text += '\n';
  return text;
}

// None matches no kind, so decode() skips such a line, or refuses the stream when it comes first.
std::optional<std::string> kind_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto k = v.find("kind");
  if (k == v.end() || !k->is_string()) return std::nullopt;
  return k->get<std::string>();
}

}  // namespace

std::string encode(const RosterLists& lists, bool ask) {
  // The header is written even for empty lists, since decode() refuses a stream without it.
  Json head = Json::object();
  head["kind"] = std::string(kHeader);
  head["ask"] = ask;
  std::string out = json_compact_lossy(head) + "\n";
  for (const auto& m : lists.members) out += line_of(rec::to_json(m), kMember);
  for (const auto& t : lists.tombstones) out += line_of(rec::to_json(t), kTombstone);
  for (const auto& a : lists.admissions) out += line_of(rec::to_json(a), kAdmission);
  for (const auto& r : lists.revocations) out += line_of(rec::to_json(r), kRevocation);
  return out;
}

std::optional<RosterFeed> decode(std::string_view text) {
  RosterFeed out;
  bool first = true;
  ndjson::RecvBuffer buf;
  bool bad_head = false;
  ndjson::for_each_line(buf, text, [&](std::string_view line) {
    // Once the header has failed, the remaining lines are passed over unparsed.
    if (bad_head) return;
    // Parsing without exceptions: a broken line gives a discarded value, hence no kind.
    auto v = Json::parse(line.begin(), line.end(), nullptr, false);
    auto kind = v.is_discarded() ? std::nullopt : kind_of(v);
    if (first) {
      first = false;
      if (kind != kHeader) {
        bad_head = true;
        return;
      }
      auto ask = v.find("ask");
      // A missing "ask" or one that is not a boolean reads as false.
      out.ask = ask != v.end() && ask->is_boolean() && ask->get<bool>();
      return;
    }
    if (kind == kMember) {
      // A record that does not convert is dropped alone; the others still count.
      if (auto m = rec::from_json<roster::RosterEntry>(v)) out.lists.members.push_back(std::move(*m));
    } else if (kind == kTombstone) {
      if (auto t = rec::from_json<roster::Tombstone>(v)) out.lists.tombstones.push_back(std::move(*t));
    } else if (kind == kAdmission) {
      if (auto a = rec::from_json<roster::Admission>(v)) out.lists.admissions.push_back(std::move(*a));
    } else if (kind == kRevocation) {
      if (auto r = rec::from_json<roster::Revocation>(v)) out.lists.revocations.push_back(std::move(*r));
    }
  });
  // The flag is still set when no line came at all, so empty text gives none, while a lone header
  // gives a feed with empty lists.
  if (first || bad_head) return std::nullopt;
  return out;
}

RosterLists admitted(const RosterLists& got, const roster::RosterStore& roster, const std::vector<std::string>& held,
                     std::string_view sender) {
  // Judged per record by its own subnet: with "a" and "b" held and the sender live only in "a",
  // its records for "b" are dropped and those for "a" kept.
  auto takes = [&](const std::string& subnet) {
    return std::ranges::find(held, subnet) != held.end() && roster.is_member(subnet, sender);
  };
  RosterLists out;
  for (const auto& m : got.members)
    if (takes(m.subnet)) out.members.push_back(m);
  for (const auto& t : got.tombstones)
    if (takes(t.subnet)) out.tombstones.push_back(t);
  for (const auto& a : got.admissions)
    if (takes(a.subnet)) out.admissions.push_back(a);
  for (const auto& r : got.revocations)
    if (takes(r.subnet)) out.revocations.push_back(r);
  return out;
}

// What only the older store holds is not reported. A tombstone lifted by an admission therefore
// shows up through the new admission.
RosterLists delta(const roster::RosterStore& before, const roster::RosterStore& after) {
  RosterLists out;
  for (const auto& m : after.members) {
    const roster::RosterEntry* old = before.member(m.subnet, m.pubkey_hex);
    // Looked up by subnet and key, then compared whole, so a change in one field sends the full
    // entry again.
    if (!old || *old != m) out.members.push_back(m);
  }
  for (const auto& t : after.tombstones)
    if (std::ranges::find(before.tombstones, t) == before.tombstones.end()) out.tombstones.push_back(t);
  for (const auto& a : after.admissions)
    if (std::ranges::find(before.admissions, a) == before.admissions.end()) out.admissions.push_back(a);
  for (const auto& r : after.revocations)
    if (std::ranges::find(before.revocations, r) == before.revocations.end()) out.revocations.push_back(r);
  return out;
}

// Here the peer's membership alone decides; a peer that is live in none of the subnets gets empty
// lists.
RosterLists for_peer(const RosterLists& lists, const roster::RosterStore& roster, std::string_view peer) {
  RosterLists out;
  for (const auto& m : lists.members)
    if (roster.is_member(m.subnet, peer)) out.members.push_back(m);
  for (const auto& t : lists.tombstones)
    if (roster.is_member(t.subnet, peer)) out.tombstones.push_back(t);
  for (const auto& a : lists.admissions)
    if (roster.is_member(a.subnet, peer)) out.admissions.push_back(a);
  for (const auto& r : lists.revocations)
    if (roster.is_member(r.subnet, peer)) out.revocations.push_back(r);
  return out;
}

}  // namespace qiv::rosterfeed
