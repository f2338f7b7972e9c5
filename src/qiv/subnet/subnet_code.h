// The subnet commands that reveal or change trust material, before they act: which held
// subnet `create` and `show-code` work on, what they print, and the choices the other
// subnet commands make first (the node a prune names, the subnet a notify posts into).
//
// The joining material (the current code, the otpauth:// URI that carries the seed, its
// QR block) appears only in the `out` of an elevated, successful outcome; no result line
// carries it. Everything here is pure apart from select_subnet minting into the store it
// is handed, in memory: the caller prints `msg` on standard error and `out` on standard
// output, and saves the store only when `persist` asks for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiv/subnet/elevation.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qiv::subnetcmd {

using elevation::Elevation;

// Issuer of the provisioning URI; the subnet's name is its account.
inline constexpr std::string_view URI_ISSUER = "qiv";

namespace selection {
struct Selected {
  std::string name;
  subnet::Seed seed{};
  bool minted = false;  // this very call added the record to the store
  bool operator==(const Selected&) const = default;
};
struct Ambiguous {
  std::vector<std::string> names;  // every held subnet, store order
  bool operator==(const Ambiguous&) const = default;
};
struct NoSubnets {
  bool operator==(const NoSubnets&) const = default;
};
struct NoSuchSubnet {
  std::string name;
  bool operator==(const NoSuchSubnet&) const = default;
};
struct Exists {
  std::string name;  // the name to mint is already held
  bool operator==(const Exists&) const = default;
};
struct CorruptSeed {
  std::string name;  // its seed_hex is not a 20-byte seed
  bool operator==(const CorruptSeed&) const = default;
};
}  // namespace selection

using SubnetSelection = std::variant<selection::Selected, selection::Ambiguous, selection::NoSubnets,
                                     selection::NoSuchSubnet, selection::Exists, selection::CorruptSeed>;

struct CodeOutcome {
  std::string msg;                 // one result line, without its line break
  std::optional<std::string> out;  // the joining material; only when shown
  int exit_code = 0;               // 0 shown, 1 unreadable seed, 2 usage, 3 not elevated
  bool persist = false;            // a subnet minted by this call was shown: save the store
  bool operator==(const CodeOutcome&) const = default;
};

// With a name to mint: mint it (Exists when held; the name to select is not looked at).
// Else with a name to select: exactly that record (NoSuchSubnet; never by likeness).
// Else the sole held subnet, NoSubnets, or Ambiguous: a node holding several never
// guesses.
SubnetSelection select_subnet(subnet::SubnetStore& store, const std::optional<std::string>& name,
                              const std::optional<std::string>& mint);

// "SUBNET_EXISTS:{name} — already a member; …": a name this node already holds, refused
// by create and join alike.
std::string exists_text(std::string_view name);

// now: whole seconds since 1970.
CodeOutcome subnet_show_code(const SubnetSelection& sel, uint64_t now, Elevation level);
CodeOutcome subnet_create(const SubnetSelection& sel, uint64_t now, Elevation level);

// The local "%H:%M" of the end of the step after the one holding now (the last moment a
// code shown now is still accepted); "??:??" when it has no local time.
std::string code_expiry_hhmm(uint64_t now);

// The terminal QR block of the text; none when it cannot be encoded.
std::optional<std::string> qr_block(std::string_view text);

// The node identities a prune query names, each once, in the order first matched over
// every roster entry: its key equals the query or begins with it (ASCII case folded), or
// its label is not empty and equals the query ignoring ASCII case. An empty query
// matches every identity.
std::vector<std::string> prune_candidates(const roster::RosterStore& roster, std::string_view query);

// The subnet a notify posts into: the target when held, else the issuer's home subnet
// when held; otherwise the refusal line (NO_SUBNET, NO_HOME_SUBNET, HOME_NOT_MEMBER).
std::expected<std::string, std::string> resolve_notify_subnet(const subnet::SubnetStore& store, const std::optional<std::string>& target,
                                   const std::optional<std::string>& home);

}  // namespace qiv::subnetcmd
