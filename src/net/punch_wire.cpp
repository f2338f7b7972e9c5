/*
 * Builds and parses the messages two nodes exchange to find a direct path. offer_order ranks and
 * caps the addresses, candidates_message writes such a list as text and read_candidates takes it
 * apart again; punch_packet and read_punch do the same for the fixed-size punch. No state is kept
 * between calls.
 */
#include "net/punch_wire.h"

#include <algorithm>
#include <cstring>

namespace qiv::punch {

std::string candidates_message(const std::vector<endpoint::SockAddr>& addrs) {
  std::string out(CANDIDATES_MAGIC);
  size_t n = 0;
  for (const auto& a : addrs) {
    if (n++ == MAX_CANDIDATES) break;
    if (out.size() > CANDIDATES_MAGIC.size()) out.push_back(' ');
    out += endpoint::format_sockaddr(a.sa());
  }
  return out;
}

std::vector<endpoint::SockAddr> offer_order(const std::vector<endpoint::SockAddr>& reflexive,
                                            const std::vector<endpoint::SockAddr>& v4,
                                            const std::vector<endpoint::SockAddr>& v6) {
  std::vector<endpoint::SockAddr> out;
  auto add = [&](const endpoint::SockAddr& a) {
    if (out.size() == MAX_CANDIDATES) return;
    for (const auto& o : out)
      if (o.len == a.len && std::memcmp(&o.ss, &a.ss, a.len) == 0) return;
    out.push_back(a);
  };
  for (const auto& a : reflexive) add(a);
  // With v4 {a, b, c} and v6 {x}, all distinct, this adds a, x, b, c.
  for (size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v4.size()) add(v4[i]);
    if (i < v6.size()) add(v6[i]);
  }
  return out;
}

std::optional<std::vector<endpoint::SockAddr>> read_candidates(std::string_view msg) {
  if (!msg.starts_with(CANDIDATES_MAGIC)) return std::nullopt;
  std::vector<endpoint::SockAddr> out;
  std::string_view rest = msg.substr(CANDIDATES_MAGIC.size());
  while (!rest.empty() && out.size() < MAX_CANDIDATES) {
    size_t sp = rest.find(' ');
    std::string_view one = rest.substr(0, sp);
    if (auto a = endpoint::parse_sockaddr(one)) out.push_back(*a);
    // The last address has no space after it: npos + 1 would wrap to 0, remove nothing and parse
    // the same piece again.
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  return out;
}

std::string punch_packet(uint8_t kind, const identity::PublicKey& from) {
  std::string out(PUNCH_MAGIC);
  out.push_back(static_cast<char>(kind));
  out.append(reinterpret_cast<const char*>(from.bytes.data()), from.bytes.size());
  return out;
}

std::optional<Punch> read_punch(std::string_view d) {
  // The exact length, 5 + 1 + 32 = 38, keeps the kind at offset 5 and the key from offset 6 within
  // bounds.
  if (d.size() != PUNCH_LEN || !d.starts_with(PUNCH_MAGIC)) return std::nullopt;
  Punch p;
  p.kind = static_cast<uint8_t>(d[5]);
  if (p.kind != PUNCH_ASK && p.kind != PUNCH_ANSWER) return std::nullopt;
  std::memcpy(p.from.bytes.data(), d.data() + 6, 32);
  return p;
}

}  // namespace qiv::punch
