/*
 * Writes and reads back the two addresses in a superseded close reason, and decides when a
 * sighting of a doubled key is news for the log. What superseded_reason puts together on one node,
 * parse_superseded takes apart on the other. KeyTwice compares each replacement with the last one
 * noted for that node and hands a repeat to Sightings, which keeps the latest word and tells
 * whether its key is new.
 */
#include "daemon/net/key_elsewhere.h"

#include <algorithm>

#include <fmt/format.h>

#include "daemon/net/net_host.h"

namespace qiv::nethost {

namespace {
// Both the writer and the parser use these separators, so a node with other wording would find no
// addresses in the text.
constexpr std::string_view kKeptFrom = " (kept the one from ";
constexpr std::string_view kThisFrom = ", not this one from ";
// At most this many addresses are remembered as logged: a copy that keeps moving is
// still logged, and memory stays bounded.
constexpr size_t kLoggedMax = 64;
}  // namespace

std::string superseded_reason(std::string_view kept_from, std::string_view this_from) {
  if (kept_from.empty() || this_from.empty() || kept_from == this_from) return std::string(kSuperseded);
  return fmt::format("{}{}{}{}{})", kSuperseded, kKeptFrom, kept_from, kThisFrom, this_from);
}

std::optional<Superseded> parse_superseded(std::string_view close_text) {
  // Only the peer's own word counts, not a reason this node gave.
  if (!close_text.starts_with("closed by peer: ")) return std::nullopt;
  const std::string head = fmt::format("{}{}", kSuperseded, kKeptFrom);
  auto at = close_text.find(head);
  if (at == std::string_view::npos) return std::nullopt;
  // For "(kept the one from A, not this one from B)" the rest starts at A; the second separator
  // ends it, and the first closing parenthesis ends B.
  std::string_view rest = close_text.substr(at + head.size());
  auto mid = rest.find(kThisFrom);
  if (mid == std::string_view::npos) return std::nullopt;
  std::string_view there = rest.substr(0, mid);
  rest.remove_prefix(mid + kThisFrom.size());
  auto end = rest.find(')');
  // A text cut short before its parenthesis, or with an empty address, gives none rather than half
  // a pair.
  if (end == std::string_view::npos || there.empty() || end == 0) return std::nullopt;
  return Superseded{std::string(there), std::string(rest.substr(0, end))};
}

bool given_up_by_peer(std::string_view close_text) {
  return close_text.starts_with("closed by peer: ") && close_text.find(kSuperseded) != std::string_view::npos;
}

bool Sightings::keep(msg::NetKeyElsewhere word, const std::string& key) {
  std::lock_guard l(mu_);
  // Replaced even when the key was logged before, so the status stays current while the log stays
  // quiet.
  latest_ = std::move(word);
  at_ = std::chrono::steady_clock::now();
  if (logged_.contains(key)) return false;
  if (logged_.size() >= kLoggedMax) {
    // The set and the queue hold the same keys, so both lose the oldest; if that key comes again
    // it counts as new.
    logged_.erase(logged_order_.front());
    logged_order_.pop_front();
  }
  logged_.insert(key);
  logged_order_.push_back(key);
  return true;
}

std::optional<msg::NetKeyElsewhere> Sightings::latest() const {
  std::lock_guard l(mu_);
  if (!latest_) return std::nullopt;
  auto out = *latest_;
  out.ago_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at_).count());
  return out;
}

bool KeyTwice::note(const std::string& node, const Superseded& s, Pair conns) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(mu_);
    auto it = last_.find(node);
    // Suppose 5 was given up for 7. Giving up 7 for 9 counts as a repeat, and so does keeping 7
    // against a 9 the node dialled; giving up 9 for 12 does not. Comparing with minmax makes A
    // then B equal to B then A.
    const bool again = it != last_.end() && now - it->second.at < KEY_TWICE_WINDOW &&
                       std::minmax(it->second.s.there, it->second.s.here) == std::minmax(s.there, s.here) &&
                       it->second.kept != 0 &&
                       (conns.given_up == it->second.kept ||
                        (conns.kept == it->second.kept && conns.given_up > conns.kept && conns.given_up_theirs));
    // Old entries go as new ones come, so the map holds only nodes replaced lately.
    for (auto e = last_.begin(); e != last_.end();)
      e = now - e->second.at >= KEY_TWICE_WINDOW ? last_.erase(e) : std::next(e);
    // Noted whether or not it was a repeat, so the next call compares with this one. The verdict
    // is taken before the sweep, which may erase the entry it was read from.
    last_[node] = Last{s, conns.kept, now};
    if (!again) return false;
  }
  // The smaller address goes first, so both directions share one log key.
  return seen_.keep({node, s.there, s.here, 0}, node + " " + std::min(s.there, s.here) + " " + std::max(s.there, s.here));
}

void KeyTwice::forgive(const std::string& node) {
  std::lock_guard l(mu_);
  // The next replacement then counts as a first one; what was already sighted stays.
  last_.erase(node);
}

std::string key_twice_line(const std::string& node, const Superseded& s) {
  return fmt::format(
      "PEER_KEY_TWICE: node {} proves its key from both {} and {}, both answering: two daemons run with one node key "
      "(a copied home), and this node's traffic for it goes to either",
      node, s.here, s.there);
}

std::string key_elsewhere_line(const std::string& peer, const Superseded& s) {
  return fmt::format(
      "NODE_KEY_ELSEWHERE: peer {} keeps a connection with this node's key from {} in place of this node's own from "
      "{}: another daemon runs with this node's key (a copied home); the peer keeps one connection per key, so its "
      "traffic for this node may go to the other",
      peer, s.there, s.here);
}

}  // namespace qiv::nethost
