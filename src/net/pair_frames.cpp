/*
 * Converts pairing messages to and from bytes. A body is one tag byte followed by the fields of
 * that kind, with no field names, so each encoder and its decoder must keep the same order.
 * Encoding dispatches on the variant; decoding dispatches on the tag and reads through a Cursor,
 * returning the first problem as a protocol error. The four-byte length header is made and checked
 * separately from the body. The rest turns abort reasons into errors and passes a received roster
 * to the store.
 */
#include "net/pair_frames.h"

#include "platform/json.h"
#include "platform/json_text.h"
#include "platform/utf8.h"

namespace qiv::pairing {

namespace {

using pairbytes::Cursor;

PairingError truncated() { return PairingError::protocol("frame truncated"); }

void put_text(std::string& out, std::string_view text) { pairbytes::put_lp(out, text); }

// A byte field: u32 length, at most MAX_PAIR_FIELD_LEN, then the bytes.
PairResult<std::string_view> take_bytes(Cursor& c) {
  auto n = c.u32();
  if (!n) return std::unexpected(truncated());
  // Tested before the bytes are taken, so an oversized length is reported as such even when the
  // bytes are missing too.
  if (*n > MAX_PAIR_FIELD_LEN) return std::unexpected(PairingError::protocol("field length out of range"));
  auto bytes = c.take(*n);
  if (!bytes) return std::unexpected(truncated());
  // This is a view into the frame body, not a copy; callers that keep the bytes copy them into
  // their own string.
  return *bytes;
}

// Returns an owned copy once the bytes pass the UTF-8 check. The field name only serves the error
// text, as in "roster label not utf-8".
PairResult<std::string> take_text(Cursor& c, std::string_view field) {
  auto bytes = take_bytes(c);
  if (!bytes) return std::unexpected(bytes.error());
  if (!utf8::valid(*bytes)) return std::unexpected(PairingError::protocol(fmt::format("{} not utf-8", field)));
  return std::string(*bytes);
}

PairResult<uint64_t> take_u64(Cursor& c) {
  auto v = c.u64();
  if (!v) return std::unexpected(truncated());
  return *v;
}

// Fixed-size values have no length prefix on the wire, so N must equal the size the encoder wrote.
template <size_t N>
PairResult<std::array<uint8_t, N>> take_array(Cursor& c) {
  auto v = c.template array<N>();
  if (!v) return std::unexpected(truncated());
  return *v;
}

PairResult<frame::Hello> decode_hello(Cursor& c) {
  frame::Hello h;
  auto subnet = take_text(c, "subnet name");
  if (!subnet) return std::unexpected(subnet.error());
  h.subnet = std::move(*subnet);
  auto step = take_u64(c);
  if (!step) return std::unexpected(step.error());
  h.step = *step;
  // No flag says whether an intro follows: a body that ends after the step has none. If anything
  // is left, both intro fields must be present.
  if (c.empty()) return h;
  auto label = take_text(c, "intro label");
  if (!label) return std::unexpected(label.error());
  auto machine = take_text(c, "intro machine id");
  if (!machine) return std::unexpected(machine.error());
  h.intro = Intro{std::move(*label), std::move(*machine)};
  return h;
}

// Reads the fields in the order encode_seed writes them. The subnet is not on the wire, so it
// stays at its default here and seed_roster_merge fills it in.
PairResult<roster::RosterEntry> decode_member(Cursor& c) {
  roster::RosterEntry e;
  auto pubkey = take_text(c, "roster pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  auto label = take_text(c, "roster label");
  if (!label) return std::unexpected(label.error());
  auto machine = take_text(c, "roster machine_id");
  if (!machine) return std::unexpected(machine.error());
  auto address = take_bytes(c);
  if (!address) return std::unexpected(address.error());
  // A zero length stands for no address. Anything else must parse as JSON, or the whole frame is
  // refused.
  if (!address->empty()) {
    auto doc = jtext::parse(*address);
    if (!doc) return std::unexpected(PairingError::protocol("roster address not json"));
    e.address = jtext::to_json(std::move(doc->root));
  }
  auto last_seen = take_text(c, "roster last_seen");
  if (!last_seen) return std::unexpected(last_seen.error());
  auto lease = take_u64(c);
  if (!lease) return std::unexpected(lease.error());
  e.pubkey_hex = std::move(*pubkey);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

PairResult<frame::Seed> decode_seed(Cursor& c) {
  frame::Seed s;
  auto seed = take_array<TOTP_SEED_LEN>(c);
  if (!seed) return std::unexpected(seed.error());
  s.seed = *seed;
  auto epoch = take_u64(c);
  if (!epoch) return std::unexpected(epoch.error());
  s.epoch = *epoch;
  // The seed and epoch alone are a complete frame. Once anything follows, both counts are
  // required, even when a list has no entries.
  if (c.empty()) return s;
  // Lists grow as entries arrive; a count reserves nothing.
  auto members = c.u32();
  if (!members) return std::unexpected(truncated());
  // A count larger than the data ends in a truncation error at the first missing entry. Each
  // member takes at least 28 bytes: five lengths of 4 and one u64 of 8.
  for (uint32_t i = 0; i < *members; ++i) {
    auto m = decode_member(c);
    if (!m) return std::unexpected(m.error());
    s.members.push_back(std::move(*m));
  }
  auto tombstones = c.u32();
  if (!tombstones) return std::unexpected(truncated());
  for (uint32_t i = 0; i < *tombstones; ++i) {
    auto pubkey = take_text(c, "tombstone pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto stamp = take_text(c, "tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    // Only the key and the stamp travel; the middle member is left empty, and the merge passes the
    // subnet separately.
    s.tombstones.push_back(roster::Tombstone{std::move(*pubkey), {}, std::move(*stamp)});
  }
  return s;
}

}  // namespace

// The table is indexed by the variant's position, so the names must stand in the same order as the
// alternatives of PairFrame. A new alternative needs a name here.
std::string_view kind_name(const PairFrame& f) {
  static constexpr std::string_view kNames[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                                "Spake2", "Confirm", "Done",     "Seed"};
  return kNames[f.index()];
}

std::string PairingError::message() const {
  switch (kind) {
    case Kind::Io: return "pairing wire io: " + text;
    case Kind::Protocol: return "pairing wire protocol error: " + text;
    case Kind::Refused: return "pairing refused: " + refused.message();
    case Kind::TotpStep: return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet: return "pairing rejected: unknown subnet " + text;
    case Kind::Spake: return spake.message();
  }
  // Reached only if kind holds none of the values listed above.
  return {};
}

// The intro is written without a marker and recognised by the bytes left over, so it has to stay
// last. Subnet "ab" without an intro takes 1 + 4 + 2 + 8 = 15 bytes.
std::string encode_hello(std::string_view subnet, uint64_t step, const std::optional<Intro>& intro) {
  std::string out;
  pairbytes::put_u8(out, 1);
  put_text(out, subnet);
  pairbytes::put_u64(out, step);
  if (intro) {
    put_text(out, intro->label);
    put_text(out, intro->machine_id);
  }
  return out;
}

std::string encode_announce(uint64_t epoch) {
  std::string out;
  pairbytes::put_u8(out, 2);
  pairbytes::put_u64(out, epoch);
  return out;
}

std::string encode_spake1(std::string_view msg) {
  std::string out;
  pairbytes::put_u8(out, 3);
  pairbytes::put_lp(out, msg);
  return out;
}

// The message carries its length; the tag after it has a fixed size and needs none.
std::string encode_spake2(std::string_view msg, const ConfirmTag& tag) {
  std::string out;
  pairbytes::put_u8(out, 4);
  pairbytes::put_lp(out, msg);
  pairbytes::put(out, pairbytes::view(tag));
  return out;
}

std::string encode_confirm(const ConfirmTag& tag) {
  std::string out;
  pairbytes::put_u8(out, 5);
  pairbytes::put(out, pairbytes::view(tag));
  return out;
}

std::string encode_done(bool ok) {
  std::string out;
  pairbytes::put_u8(out, 6);
  pairbytes::put_u8(out, ok ? 1 : 0);
  return out;
}

// Writes both counts even for empty lists, so the short form that decode_seed also accepts does
// not come from here. With no entries the body is 1 + 20 + 8 + 4 + 4 = 37 bytes.
std::string encode_seed(const TotpSeed& seed, uint64_t epoch, const std::vector<roster::RosterEntry>& members,
                        const std::vector<roster::Tombstone>& tombstones) {
  std::string out;
  pairbytes::put_u8(out, 7);
  pairbytes::put(out, pairbytes::view(seed));
  pairbytes::put_u64(out, epoch);
  pairbytes::put_u32(out, static_cast<uint32_t>(members.size()));
  for (const auto& m : members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    // Stays empty when there is no address or its JSON text cannot be made; the receiver reads
    // both as no address.
    std::string address;
    if (m.address) {
      if (auto text = json_compact(*m.address)) address = std::move(*text);
    }
    pairbytes::put_lp(out, address);
    put_text(out, m.last_seen);
    pairbytes::put_u64(out, m.lease_epoch);
  }
  pairbytes::put_u32(out, static_cast<uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.stamp);
  }
  return out;
}

// Always ten bytes: the tag, the reason and the value. abort_to_error uses the value only for the
// rate-limited reason.
std::string encode_abort(uint8_t reason, uint64_t value) {
  std::string out;
  pairbytes::put_u8(out, 0);
  pairbytes::put_u8(out, reason);
  pairbytes::put_u64(out, value);
  return out;
}

// There is one overload for each kind of frame; std::visit does not compile if an alternative has
// none, so a new kind cannot be forgotten here.
std::string encode_frame(const PairFrame& f) {
  struct Encoder {
    std::string operator()(const frame::Abort& a) const { return encode_abort(a.reason, a.value); }
    std::string operator()(const frame::Hello& h) const { return encode_hello(h.subnet, h.step, h.intro); }
    std::string operator()(const frame::Announce& a) const { return encode_announce(a.epoch); }
    std::string operator()(const frame::Spake1& s) const { return encode_spake1(s.msg); }
    std::string operator()(const frame::Spake2& s) const { return encode_spake2(s.msg, s.tag); }
    std::string operator()(const frame::Confirm& c) const { return encode_confirm(c.tag); }
    std::string operator()(const frame::Done& d) const { return encode_done(d.ok); }
    std::string operator()(const frame::Seed& s) const {
      return encode_seed(s.seed, s.epoch, s.members, s.tombstones);
    }
  };
  return std::visit(Encoder{}, f);
}

// The case numbers must match the first byte each encoder writes. An empty body counts as
// truncated, and an unknown tag is an error rather than being skipped.
PairResult<PairFrame> pairing_frame_decode(std::string_view body) {
  Cursor c(body);
  auto tag = c.u8();
  if (!tag) return std::unexpected(truncated());
  switch (*tag) {
    case 0: {
      auto reason = c.u8();
      if (!reason) return std::unexpected(truncated());
      auto value = take_u64(c);
      if (!value) return std::unexpected(value.error());
      return frame::Abort{*reason, *value};
    }
    case 1: {
      auto h = decode_hello(c);
      if (!h) return std::unexpected(h.error());
      return std::move(*h);
    }
    case 2: {
      auto epoch = take_u64(c);
      if (!epoch) return std::unexpected(epoch.error());
      return frame::Announce{*epoch};
    }
    case 3: {
      auto msg = take_bytes(c);
      if (!msg) return std::unexpected(msg.error());
      // Copies the view, so the frame does not depend on the received body staying alive.
      return frame::Spake1{std::string(*msg)};
    }
    case 4: {
      auto msg = take_bytes(c);
      if (!msg) return std::unexpected(msg.error());
      auto t = take_array<TAG_LEN>(c);
      if (!t) return std::unexpected(t.error());
      return frame::Spake2{std::string(*msg), *t};
    }
    case 5: {
      auto t = take_array<TAG_LEN>(c);
      if (!t) return std::unexpected(t.error());
      return frame::Confirm{*t};
    }
    case 6: {
      auto ok = c.u8();
      if (!ok) return std::unexpected(truncated());
      // Any non-zero byte reads as success, though encode_done writes only 0 or 1.
      return frame::Done{*ok != 0};
    }
    case 7: {
      auto s = decode_seed(c);
      if (!s) return std::unexpected(s.error());
      return std::move(*s);
    }
    default: return std::unexpected(PairingError::protocol(fmt::format("unknown frame tag {}", *tag)));
  }
}

// Big-endian, as frame_length reads it: a body of 300 bytes gives 0, 0, 1, 44.
std::array<char, 4> frame_header(size_t body_len) {
  const auto n = static_cast<uint32_t>(body_len);
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

PairResult<uint32_t> frame_length(const std::array<char, 4>& header) {
  const uint32_t n = pairbytes::get_u32(reinterpret_cast<const unsigned char*>(header.data()));
  // A body holds at least its tag, so 0 is never valid. A caller can apply this check before
  // reading the body, and a length that passes is at most MAX_PAIR_FRAME_LEN.
  if (n == 0 || n > MAX_PAIR_FRAME_LEN)
    return std::unexpected(PairingError::protocol(fmt::format("frame length {} out of range", n)));
  return n;
}

// The abort frame carries only a reason and a number, so the subnet named in the error comes from
// the caller.
PairingError abort_to_error(uint8_t reason, uint64_t value, std::string_view subnet) {
  switch (reason) {
    case ABORT_ACTIVE: return PairingError::refusal({RateLimitError::Kind::Active});
    case ABORT_RATE_LIMITED: return PairingError::refusal({RateLimitError::Kind::RateLimited, value});
    case ABORT_TOTP_STEP: return PairingError::totp_step();
    case ABORT_UNKNOWN_SUBNET: return PairingError::unknown_subnet(std::string(subnet));
    case ABORT_KEY_EXCHANGE:
    // Both reasons give the same error, so the message does not tell a failed key exchange from a
    // wrong confirmation.
    case ABORT_BAD_CONFIRM: return PairingError::spake_error(SpakeError::confirm_failed());
    default: return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
  }
}

// Only builds the error; the caller has already found the mismatch. Waiting for Hello and
// receiving Done gives "expected Hello, got Done".
PairingError frame_expect(std::string_view expected_kind, const PairFrame& got) {
  return PairingError::protocol(fmt::format("expected {}, got {}", expected_kind, kind_name(got)));
}

// Not every 32 bytes need form a valid key; a refusal is passed on as a protocol error with the
// key check's own message.
PairResult<identity::PublicKey> remote_endpoint_id(const std::array<uint8_t, 32>& remote_id) {
  auto key = identity::pubkey_from_bytes(remote_id);
  if (!key) return std::unexpected(PairingError::protocol("invalid remote id: " + key.error().message()));
  return *key;
}

void seed_roster_merge(roster::RosterStore& store, std::string_view subnet,
                       const std::vector<roster::RosterEntry>& members,
                       const std::vector<roster::Tombstone>& tombstones) {
  // Each entry is copied because the list is const and the subnet must be set. That name comes
  // from the caller, not from the sender.
  for (roster::RosterEntry m : members) {
    m.subnet = std::string(subnet);
    store.take_heard(std::move(m));
  }
  // Runs after all members, so for a key in both lists the store hears the entry first and the
  // tombstone second.
  for (const auto& t : tombstones) store.tombstone(subnet, t.pubkey_hex, t.stamp);
}

}  // namespace qiv::pairing
