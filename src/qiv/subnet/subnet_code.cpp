/*
 * Turns a subnet selection into what `create` and `show-code` print, and settles which node or
 * subnet some other commands mean. select_subnet reduces the store and the given names to one
 * variant, which subnet_show_code or subnet_create then renders. Both renderers go through the
 * same order: refusals first, then the elevation gate, and only then the seed's code, URI and QR
 * block. The store changes only when select_subnet mints, and that reaches disk only if the caller
 * honours `persist`.
 */
#include "qiv/subnet/subnet_code.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>

#include "net/pair_code.h"
#include "platform/qr.h"

namespace qiv::subnetcmd {
namespace {

using namespace selection;

// The record's seed, or why it cannot be used.
SubnetSelection selected(const subnet::SubnetRecord& rec, bool minted) {
  // An unreadable seed wins over `minted`: the result is then CorruptSeed, whose outcome never
  // asks for a save.
  auto seed = rec.seed_bytes();
  if (!seed) return CorruptSeed{rec.name};
  return Selected{rec.name, *seed, minted};
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    // The separator depends on text already written, so none leads or trails: "a" and "b" give "a,
    // b".
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The outcome of every selection that shows nothing, whatever the elevation.
std::optional<CodeOutcome> refusal(const SubnetSelection& sel) {
  // Selected alone yields nullopt, which lets the callers go on. The final branch takes whatever
  // alternative is left, today CorruptSeed, so a new one needs its own branch before it. Exit code
  // 1 marks the damaged seed; the other refusals are usage errors, 2.
  return std::visit(
      [](const auto& s) -> std::optional<CodeOutcome> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Selected>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Ambiguous>) {
          return CodeOutcome{fmt::format("AMBIGUOUS_SUBNET: this node holds {} subnets ({}) — name one: `qiv subnet "
                                         "show-code <name>`",
                                         s.names.size(), join(s.names)),
                             std::nullopt, 2, false};
        } else if constexpr (std::is_same_v<T, NoSubnets>) {
          return CodeOutcome{
              "NO_SUBNETS: this node belongs to no subnet — mint one with `qiv subnet create <name>`",
              std::nullopt, 2, false};
        } else if constexpr (std::is_same_v<T, NoSuchSubnet>) {
          return CodeOutcome{fmt::format("NO_SUCH_SUBNET:{}", s.name), std::nullopt, 2, false};
        } else if constexpr (std::is_same_v<T, Exists>) {
          return CodeOutcome{
              exists_text(s.name),
              std::nullopt, 2, false};
        } else {
          return CodeOutcome{
              fmt::format("CORRUPT_SEED:{} — stored seed is unreadable; re-pair to re-provision", s.name),
              std::nullopt, 1, false};
        }
      },
      sel);
}

// The code, the URI and (when it encodes) its QR block, each ending with a line break.
std::string material(const Selected& s, uint64_t now) {
  std::string uri = pairing::totp_uri(s.seed, URI_ISSUER, s.name);
  std::string out = fmt::format("{}\n{}\n", pairing::totp_code(s.seed, now), uri);
  // qr_block has dropped one trailing line break, so the one added here ends the block without a
  // blank line. Without a QR the code and URI still stand.
  if (auto qr = qr_block(uri)) out += *qr + "\n";
  return out;
}

}  // namespace

std::string exists_text(std::string_view name) {
  return fmt::format("SUBNET_EXISTS:{0} — already a member; `qiv subnet show-code {0}` shows its code", name);
}

SubnetSelection select_subnet(subnet::SubnetStore& store, const std::optional<std::string>& name,
                              const std::optional<std::string>& mint) {
  // Minting comes first, so `name` is ignored when both are given. The new record exists only in
  // the store in memory until the caller saves it.
  if (mint) {
    auto rec = store.create(*mint);
    if (!rec) return Exists{*mint};
    return selected(*rec, true);
  }
  if (name) {
    const auto* rec = store.get(*name);
    if (!rec) return NoSuchSubnet{*name};
    return selected(*rec, false);
  }
  if (store.subnets.empty()) return NoSubnets{};
  if (store.subnets.size() == 1) return selected(store.subnets.front(), false);
  Ambiguous all;
  for (const auto& rec : store.subnets) all.names.push_back(rec.name);
  return all;
}

CodeOutcome subnet_show_code(const SubnetSelection& sel, uint64_t now, Elevation level) {
  // Refusals return before std::get, which would throw on any other alternative. They also precede
  // the gate, so an unelevated caller learns of a wrong name rather than of missing elevation.
  if (auto r = refusal(sel)) return *r;
  const auto& s = std::get<Selected>(sel);
  if (elevation::show_code_gate(level) != elevation::ShowCodeGate::Show)
    return {elevation::show_code_fallback(s.name), std::nullopt, 3, false};
  std::string out = material(s, now);
  out += fmt::format(
      "Code expires at {}. Codes rotate every {}s — re-run for the next one, or scan the QR into your auth app.\n",
      code_expiry_hhmm(now), pairing::TOTP_STEP_SECS);
  return {fmt::format("TOTP:{} (elevated)", s.name), std::move(out), 0, s.minted};
}

CodeOutcome subnet_create(const SubnetSelection& sel, uint64_t now, Elevation level) {
  if (auto r = refusal(sel)) return *r;
  const auto& s = std::get<Selected>(sel);
  // A subnet minted without elevation leaves here with `persist` false, so the caller does not
  // save it and the name stays free.
  if (elevation::show_code_gate(level) != elevation::ShowCodeGate::Show)
    return {elevation::create_refusal(s.name), std::nullopt, 3, false};
  std::string out = material(s, now);
  out += fmt::format(
      "Run `qiv subnet join {}` on other machines to have them join.\nCode expires at {}. To pair again, scan the "
      "QR with your auth app or run `qiv subnet show-code`.\n",
      s.name, code_expiry_hhmm(now));
  return {fmt::format("SUBNET CREATED: {} (this node is the sole seed-holder)", s.name), std::move(out), 0,
          s.minted};
}

std::string code_expiry_hhmm(uint64_t now) {
  constexpr uint64_t step = pairing::TOTP_STEP_SECS;
  constexpr uint64_t limit = static_cast<uint64_t>(std::numeric_limits<std::time_t>::max());
  uint64_t n = now / step;
  // Keeps (n + 2) * step within time_t; taking 2 from the quotient avoids overflowing the very sum
  // being checked.
  if (n > limit / step - 2) return "??:??";
  // With a 30-second step, now = 100 gives n = 3 and (3 + 2) * 30 = 150: the current step ends at
  // 120 and the one after it at 150.
  auto t = static_cast<std::time_t>((n + 2) * step);
  std::tm local{};
  if (!::localtime_r(&t, &local)) return "??:??";
  char buf[16];
  // strftime returns the characters written, five for "HH:MM", and 0 on failure.
  if (std::strftime(buf, sizeof buf, "%H:%M", &local) != 5) return "??:??";
  return buf;
}

std::optional<std::string> qr_block(std::string_view text) {
  auto block = qr::render_text(text);
  // The material adds its own line break after the block.
  if (block && block->ends_with('\n')) block->pop_back();
  return block;
}

std::vector<std::string> prune_candidates(const roster::RosterStore& roster, std::string_view query) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    // Folds A to Z only, whatever the locale, so the bytes of non-ASCII labels stay as they are.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
  };
  const std::string q = lower(query);
  std::vector<std::string> found;
  for (const auto& e : roster.members) {
    // Keys are compared as stored against the folded query, so they must be lowercase hex. Query
    // "AB" becomes "ab": it matches key "ab12" and label "Ab", but not label "abc", since labels
    // must match whole.
    bool hit = e.pubkey_hex.starts_with(q) || (!e.label.empty() && lower(e.label) == q);
    // A node listed in several roster entries is kept once, so the result counts distinct
    // identities.
    if (hit && std::ranges::find(found, e.pubkey_hex) == found.end()) found.push_back(e.pubkey_hex);
  }
  return found;
}

std::expected<std::string, std::string> resolve_notify_subnet(const subnet::SubnetStore& store,
                                                              const std::optional<std::string>& target,
                                                              const std::optional<std::string>& home) {
  // An explicit target that is not held is refused here and never falls back to the home subnet,
  // so a mistyped name cannot post elsewhere.
  if (target) {
    if (store.get(*target)) return *target;
    return std::unexpected(fmt::format("NO_SUBNET:{} — this node is not a member", *target));
  }
  if (!home) return std::unexpected(std::string("NO_HOME_SUBNET: the issuer has no home subnet — pass --target <subnet>"));
  if (store.get(*home)) return *home;
  return std::unexpected(fmt::format(
      "HOME_NOT_MEMBER:{} — the issuer's home subnet is not held on this node; pass --target <subnet>", *home));
}

}  // namespace qiv::subnetcmd
