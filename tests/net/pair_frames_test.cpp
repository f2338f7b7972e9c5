/*
 * Checks the pairing frames from their bytes up to the errors they cause. A body is one tag byte
 * followed by its fields, and on a stream a four-byte length goes in front. The tests encode and
 * decode bodies directly, then send them through MemStream, which can cut reads short or fail a
 * chosen write, and through a real socket pair. Expected bytes are put together with be32, be64
 * and lp, so a change of layout shows up here. The last tests cover the remote key check and the
 * merge of a received roster into a store.
 */
#include "net/pair_frames.h"

#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace qiv::pairing {
namespace {

// An in-memory stream: writes append, reads consume; a write may be made to fail.
struct MemStream {
  std::string data;
  // Bytes before pos have been read. pos stays at or below data.size(), so the subtraction in
  // read_exact cannot wrap.
  size_t pos = 0;
  int writes = 0;
  // Index of the write that fails, counted from 0. The default -1 matches no write, because the
  // counter starts at 0.
  int fail_at_write = -1;
  bool finished = false;
  IoResult<> write_all(std::string_view b) {
    // A failed write is counted but stores nothing.
    if (writes++ == fail_at_write) return io_fail(IoKind::BrokenPipe, "Broken pipe (os error 32)");
    data.append(b);
    return {};
  }
  IoResult<> read_exact(char* out, size_t n) {
    if (data.size() - pos < n) {
      // A short read uses up what is left and leaves `out` untouched, so a later read also finds
      // the end.
      pos = data.size();
      return io_fail(IoKind::UnexpectedEof, "failed to fill whole buffer");
    }
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return {};
  }
  IoResult<> finish() {
    finished = true;
    return {};
  }
};

// A stream half of a socket pair; finish() shuts its sending side.
struct SockStream {
  FdStream s;
  IoResult<> write_all(std::string_view b) { return s.write_all(b); }
  IoResult<> read_exact(char* out, size_t n) { return s.read_exact(out, n); }
  IoResult<> finish() {
    if (shutdown(s.fd(), SHUT_WR) != 0) return std::unexpected(io_error_from_errno(errno));
    return {};
  }
};

std::string be32(uint32_t n) {
  std::string out;
  pairbytes::put_u32(out, n);
  return out;
}
std::string be64(uint64_t n) {
  std::string out;
  pairbytes::put_u64(out, n);
  return out;
}
// A field as it stands on the wire: a four-byte length, then the bytes. "lab" takes 4 + 3 = 7
// bytes.
std::string lp(std::string_view s) { return be32(static_cast<uint32_t>(s.size())) + std::string(s); }

ConfirmTag tag_of(uint8_t b) {
  ConfirmTag t;
  t.fill(b);
  return t;
}

// The subnet stays empty because a Seed frame does not carry it; an entry with one would not
// compare equal after a round trip.
roster::RosterEntry member(std::string key, std::optional<Json> address, uint64_t lease) {
  return {std::move(key), "", "box", "m-1", std::move(address), "1765900000", lease};
}

// If the body decodes after all, the failure is recorded and a default error returned, since there
// is no error to read; the table loop can then go on.
PairingError decode_error(std::string_view body) {
  auto r = pairing_frame_decode(body);
  EXPECT_FALSE(r) << "decoded as " << (r ? kind_name(*r) : "");
  return r ? PairingError{} : r.error();
}

TEST(PairFrames, EveryEncoderRoundTrips) {
  TotpSeed seed;
  // The largest value is 19 * 13 = 247, so the bytes all differ and a shifted or swapped one would
  // be noticed.
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13);
  frame::Seed full{seed, 9,
                   {member("aa", Json::parse(R"({"id":"aa","addrs":[{"Relay":"https://r/"}]})"), 4),
                    member("bb", std::nullopt, 0)},
                   {{"cc", "", "1765900001"}}};
  const PairFrame frames[] = {
      frame::Abort{ABORT_RATE_LIMITED, 40},
      frame::Hello{"lab", 58000000, std::nullopt},
      frame::Hello{"lab one", 1, Intro{"desk", "f00d"}},
      frame::Announce{7},
      frame::Spake1{std::string(33, 'A')},
      frame::Spake1{""},
      frame::Spake2{std::string(33, 'B'), tag_of(0x5a)},
      frame::Confirm{tag_of(0xa5)},
      frame::Done{true},
      frame::Done{false},
      full,
      frame::Seed{seed, 1, {}, {}},
  };
  for (const auto& f : frames) {
    const std::string body = encode_frame(f);
    // The tag byte equals the position of the type in the PairFrame variant. Reordering the
    // variant therefore changes the wire format.
    EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(body[0])), f.index());
    auto back = pairing_frame_decode(body);
    ASSERT_TRUE(back) << kind_name(f) << ": " << back.error().message();
    EXPECT_EQ(*back, f) << kind_name(f);
  }
}

// Round trips alone would not notice a change made to encoder and decoder together; these fixed
// layouts do.
TEST(PairFrames, ByteLayouts) {
  EXPECT_EQ(encode_announce(7), "\x02" + be64(7));
  // The length is given because the tag is a zero byte, where a plain C string would end.
  EXPECT_EQ(encode_abort(2, 40), std::string("\x00\x02", 2) + be64(40));
  EXPECT_EQ(encode_done(true), std::string("\x06\x01", 2));
  EXPECT_EQ(encode_hello("lab", 5, std::nullopt), "\x01" + lp("lab") + be64(5));
  // The intro is two more fields after the step. Without one nothing is written in its place, not
  // even a marker.
  EXPECT_EQ(encode_hello("lab", 5, Intro{"d", "m"}), "\x01" + lp("lab") + be64(5) + lp("d") + lp("m"));
  EXPECT_EQ(encode_confirm(tag_of(1)), "\x05" + std::string(32, '\x01'));
  EXPECT_EQ(encode_spake2("xy", tag_of(2)), "\x04" + lp("xy") + std::string(32, '\x02'));
  TotpSeed seed{};
  // Both counts are written even when the lists are empty.
  EXPECT_EQ(encode_seed(seed, 3, {}, {}), "\x07" + std::string(20, '\0') + be64(3) + be32(0) + be32(0));
  // A JSON null address is sent as the four letters "null". The tombstone's subnet "lab" does not
  // appear in the expected bytes.
  EXPECT_EQ(encode_seed(seed, 3, {member("k", Json(nullptr), 2)}, {{"t", "lab", "s"}}),
            "\x07" + std::string(20, '\0') + be64(3) + be32(1) + lp("k") + lp("box") + lp("m-1") + lp("null") +
                lp("1765900000") + be64(2) + be32(1) + lp("t") + lp("s"));
}

// Sender-side subnets are dropped on the wire; the receiver assigns its own when it merges the
// roster.
TEST(PairFrames, DecodedSeedMembersHaveNoSubnet) {
  TotpSeed seed{};
  auto with = member("aa", std::nullopt, 1);
  with.subnet = "lab";
  auto back = pairing_frame_decode(encode_seed(seed, 1, {with}, {{"bb", "lab", "5"}}));
  ASSERT_TRUE(back);
  const auto& s = std::get<frame::Seed>(*back);
  ASSERT_EQ(s.members.size(), 1u);
  EXPECT_EQ(s.members[0].subnet, "");
  EXPECT_EQ(s.members[0].pubkey_hex, "aa");
  ASSERT_EQ(s.tombstones.size(), 1u);
  EXPECT_EQ(s.tombstones[0], (roster::Tombstone{"bb", "", "5"}));
}

// A string with the byte 0xff is not valid UTF-8 and cannot be written as JSON text. The address
// goes out as an empty field, which decodes to no address, and the member itself is kept.
TEST(PairFrames, UnwritableAddressGoesAsEmpty) {
  TotpSeed seed{};
  auto back = pairing_frame_decode(encode_seed(seed, 1, {member("aa", Json("\xff"), 1)}, {}));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<frame::Seed>(*back).members[0].address, std::nullopt);
}

TEST(PairFrames, DecodeErrors) {
  const std::string tag32(32, '\x11');
  const std::string seed20(20, '\x01');
  // Each body is well formed up to the point its name gives, so the text shows which check stopped
  // the decoder. A label without a machine id is an error, because an intro comes whole or not at
  // all. In the case with a count of 1000000 the next four zero bytes pass for an empty pubkey,
  // and decoding ends at the missing label.
  struct Case {
    const char* what;
    std::string body;
    const char* text;
  } cases[] = {
      {"empty", "", "frame truncated"},
      {"tag 8", "\x08", "unknown frame tag 8"},
      {"tag 255", "\xff", "unknown frame tag 255"},
      {"short announce", "\x02" + be64(1).substr(0, 4), "frame truncated"},
      {"field too long", "\x03" + be32(65537) + std::string(65537, 'x'), "field length out of range"},
      {"field short", "\x03" + be32(5) + "abc", "frame truncated"},
      {"spake2 no tag", "\x04" + lp("m") + tag32.substr(1), "frame truncated"},
      {"confirm short", "\x05" + tag32.substr(2), "frame truncated"},
      {"done empty", "\x06", "frame truncated"},
      {"abort short", std::string("\x00\x01", 2), "frame truncated"},
      {"hello subnet", "\x01" + lp("\xc3") + be64(1), "subnet name not utf-8"},
      {"hello no machine id", "\x01" + lp("lab") + be64(1) + lp("desk"), "frame truncated"},
      {"hello label", "\x01" + lp("lab") + be64(1) + lp("\xff") + lp("m"), "intro label not utf-8"},
      {"hello machine id", "\x01" + lp("lab") + be64(1) + lp("d") + lp("\xff"), "intro machine id not utf-8"},
      {"seed short", "\x07" + seed20.substr(3), "frame truncated"},
      {"seed no tombstone count", "\x07" + seed20 + be64(1) + be32(0), "frame truncated"},
      {"seed count without members", "\x07" + seed20 + be64(1) + be32(1000000) + be32(0), "frame truncated"},
      {"address not json", "\x07" + seed20 + be64(1) + be32(1) + lp("k") + lp("l") + lp("m") + lp("{") + lp("1") +
                               be64(1) + be32(0),
       "roster address not json"},
      {"roster pubkey", "\x07" + seed20 + be64(1) + be32(1) + lp("\xff"), "roster pubkey not utf-8"},
      {"roster label", "\x07" + seed20 + be64(1) + be32(1) + lp("k") + lp("\xff"), "roster label not utf-8"},
      {"roster machine_id", "\x07" + seed20 + be64(1) + be32(1) + lp("k") + lp("l") + lp("\xff"),
       "roster machine_id not utf-8"},
      {"roster last_seen", "\x07" + seed20 + be64(1) + be32(1) + lp("k") + lp("l") + lp("m") + lp("") + lp("\xff"),
       "roster last_seen not utf-8"},
      {"tombstone pubkey", "\x07" + seed20 + be64(1) + be32(0) + be32(1) + lp("\xff"), "tombstone pubkey not utf-8"},
      {"tombstone stamp", "\x07" + seed20 + be64(1) + be32(0) + be32(1) + lp("t") + lp("\xff"),
       "tombstone stamp not utf-8"},
  };
  for (const auto& c : cases) {
    auto e = decode_error(c.body);
    EXPECT_EQ(e.kind, PairingError::Kind::Protocol) << c.what;
    EXPECT_EQ(e.text, c.text) << c.what;
    EXPECT_EQ(e.message(), std::string("pairing wire protocol error: ") + c.text) << c.what;
  }
}

TEST(PairFrames, LenientDecoding) {
  // A field of exactly the limit is read.
  auto big = pairing_frame_decode("\x03" + be32(65536) + std::string(65536, 'x'));
  ASSERT_TRUE(big);
  // The limit includes 65536. This body is 1 + 4 + 65536 = 65541 bytes long, more than a frame may
  // have, so it can be given to the decoder but not read from a stream.
  EXPECT_EQ(std::get<frame::Spake1>(*big).msg.size(), 65536u);
  // Done reads any non-zero byte as true.
  EXPECT_EQ(pairing_frame_decode(std::string("\x06\x02", 2)), PairFrame{frame::Done{true}});
  // Trailing bytes are ignored.
  EXPECT_EQ(pairing_frame_decode("\x02" + be64(7) + "junk"), PairFrame{frame::Announce{7}});
  // A Hello that ends after its step has no intro; a Seed that ends after its epoch no roster.
  EXPECT_EQ(pairing_frame_decode("\x01" + lp("lab") + be64(1)), PairFrame{(frame::Hello{"lab", 1, std::nullopt})});
  // Tag, seed and epoch make 1 + 20 + 8 = 29 bytes, and the body may stop there. Once the roster
  // starts, its tombstone count is required.
  auto bare = pairing_frame_decode("\x07" + std::string(20, '\x01') + be64(2));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(std::get<frame::Seed>(*bare).members.empty());
  EXPECT_TRUE(std::get<frame::Seed>(*bare).tombstones.empty());
  // An address of "null" is kept as the JSON null value.
  auto nul = pairing_frame_decode("\x07" + std::string(20, '\x01') + be64(2) + be32(1) + lp("k") + lp("l") +
                                  lp("m") + lp("null") + lp("1") + be64(1) + be32(0));
  ASSERT_TRUE(nul) << nul.error().message();
  // This differs from an empty address field, which decodes to nullopt.
  EXPECT_EQ(std::get<frame::Seed>(*nul).members[0].address, Json(nullptr));
  // The abort reason is not interpreted while decoding.
  EXPECT_EQ(pairing_frame_decode(std::string("\x00\x63", 2) + be64(0)), PairFrame{(frame::Abort{99, 0})});
}

TEST(PairFrames, KindNames) {
  const std::pair<PairFrame, const char*> cases[] = {
      {frame::Abort{}, "Abort"},     {frame::Hello{}, "Hello"},   {frame::Announce{}, "Announce"},
      {frame::Spake1{}, "Spake1"},   {frame::Spake2{}, "Spake2"}, {frame::Confirm{}, "Confirm"},
      {frame::Done{}, "Done"},       {frame::Seed{}, "Seed"},
  };
  for (const auto& [f, name] : cases) EXPECT_EQ(kind_name(f), name);
  auto e = frame_expect("Hello", frame::Abort{});
  EXPECT_EQ(e.message(), "pairing wire protocol error: expected Hello, got Abort");
  EXPECT_EQ(frame_expect("Announce", frame::Spake1{}).text, "expected Announce, got Spake1");
}

TEST(PairFrames, AbortReasonsMapToErrors) {
  // The value matters for reason 2, where it is the number of seconds to wait. Reasons 5 and 6
  // give the same error, and numbers outside 1 to 6 become a protocol error. The subnet in the
  // text for reason 4 comes from the caller, as the Abort frame has no field for it.
  struct Case {
    uint8_t reason;
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 40, "pairing refused: pairing rate-limited — retry in 40s"},
      {3, 0, "pairing rejected: TOTP step outside the ±1 window"},
      {4, 0, "pairing rejected: unknown subnet lab"},
      {5, 0, "key confirmation failed — pairing aborted"},
      {6, 0, "key confirmation failed — pairing aborted"},
      {7, 0, "pairing wire protocol error: unknown abort reason 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(abort_to_error(c.reason, c.value, "lab").message(), c.text) << int(c.reason);
  // Comparing whole errors also pins their kind and values, which the message text alone would
  // not.
  EXPECT_EQ(abort_to_error(2, 40, "lab"),
            PairingError::refusal({RateLimitError::Kind::RateLimited, 40}));
  EXPECT_EQ(abort_to_error(4, 0, "lab"), PairingError::unknown_subnet("lab"));
  EXPECT_EQ(abort_to_error(5, 0, "lab"), PairingError::spake_error(SpakeError::confirm_failed()));
}

TEST(PairFrames, ErrorTexts) {
  EXPECT_EQ(PairingError::io("read len: x").message(), "pairing wire io: read len: x");
  EXPECT_EQ(PairingError::spake_error(SpakeError::handshake("bad side")).message(),
            "SPAKE2 handshake failed: bad side");
}

// Zero is refused because a body has at least its tag byte. The upper bound is inclusive: 65536
// passes and 65537 does not.
TEST(PairFrames, FrameLengthLimits) {
  struct Case {
    uint32_t len;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {65536, true}, {65537, false}, {0xffffffff, false}};
  for (const auto& c : cases) {
    auto r = frame_length(frame_header(c.len));
    EXPECT_EQ(r.has_value(), c.ok) << c.len;
    if (!c.ok) {
      EXPECT_EQ(r.error().text, fmt::format("frame length {} out of range", c.len));
    }
  }
}

TEST(PairFrames, ReadRefusesLengthsBeforeReadingTheBody) {
  for (uint32_t len : {0u, 65537u}) {
    MemStream s;
    // There are 70000 bytes behind the header, so a reader that ignored the limit would find a
    // body to take. That pos stops at 4 proves the refusal came first.
    s.data = be32(len) + std::string(70000, '\x02');
    auto r = pairing_frame_read(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PairingError::protocol(fmt::format("frame length {} out of range", len)));
    EXPECT_EQ(s.pos, 4u);  // nothing of the body was taken
  }
  MemStream s;
  // The largest field that fits into a frame: 1 tag byte + 4 length bytes + 65531 = 65536.
  s.data = be32(65536) + "\x03" + be32(65531) + std::string(65531, 'x');
  auto r = pairing_frame_read(s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(std::get<frame::Spake1>(*r).msg.size(), 65531u);
}

TEST(PairFrames, ReadEndsEarly) {
  MemStream two;
  // Two bytes where the length needs four. The prefix "read len: " or "read body: " tells at which
  // stage the stream ended.
  two.data = std::string("\x00\x00", 2);
  auto a = pairing_frame_read(two);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, PairingError::Kind::Io);
  EXPECT_TRUE(a.error().text.starts_with("read len: ")) << a.error().text;

  MemStream inside;
  inside.data = be32(9) + "\x02\x00";
  auto b = pairing_frame_read(inside);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), PairingError::io("read body: failed to fill whole buffer"));
}

TEST(PairFrames, WriteReadsBackAndReportsItsStep) {
  MemStream s;
  ASSERT_TRUE(pairing_frame_write(s, encode_announce(5)));
  // Nine is the tag byte plus the eight bytes of the epoch.
  EXPECT_EQ(s.data, be32(9) + encode_announce(5));
  EXPECT_EQ(s.writes, 2);
  EXPECT_EQ(pairing_frame_read(s), PairFrame{frame::Announce{5}});

  // A frame takes two writes, first the length and then the body, so failing write 0 or 1 must
  // give the matching prefix.
  for (int at : {0, 1}) {
    MemStream f;
    f.fail_at_write = at;
    auto r = pairing_frame_write(f, encode_done(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PairingError::io(std::string(at == 0 ? "write len: " : "write body: ") +
                                          "Broken pipe (os error 32)"));
  }
}

TEST(PairFrames, AbortIsWrittenThenTheSendSideFinished) {
  MemStream s;
  ASSERT_TRUE(pairing_send_abort(s, ABORT_BAD_CONFIRM, 0));
  // Finishing is part of sending an abort: it lets the peer read the end of the stream right after
  // the frame.
  EXPECT_TRUE(s.finished);
  EXPECT_EQ(pairing_frame_read(s), PairFrame{(frame::Abort{6, 0})});

  // A write failure reaches the caller instead of being swallowed along with the abort.
  MemStream f;
  f.fail_at_write = 0;
  auto r = pairing_send_abort(f, ABORT_BAD_CONFIRM, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("write len: "));
}

// Frames across a real socket pair: one side sends a conversation, the other reads it
// and then sees the end of the stream after the abort.
TEST(PairFrames, OverASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SockStream a{FdStream(Fd(fds[0]))}, b{FdStream(Fd(fds[1]))};
  std::thread writer([&] {
    EXPECT_TRUE(pairing_frame_write(a, encode_hello("lab", 3, Intro{"desk", "m"})));
    EXPECT_TRUE(pairing_frame_write(a, encode_spake1(std::string(33, 'A'))));
    EXPECT_TRUE(pairing_send_abort(a, ABORT_BAD_CONFIRM, 0));
  });
  EXPECT_EQ(pairing_frame_read(b), PairFrame{(frame::Hello{"lab", 3, Intro{"desk", "m"}})});
  EXPECT_EQ(pairing_frame_read(b), PairFrame{frame::Spake1{std::string(33, 'A')}});
  EXPECT_EQ(pairing_frame_read(b), PairFrame{(frame::Abort{6, 0})});
  // Socket `a` is still open at this point, so the end of the stream comes from the finish inside
  // pairing_send_abort. Without that, this read would block.
  auto end = pairing_frame_read(b);
  // Joined before the ASSERT: an early return with a joinable thread would end the process.
  writer.join();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), PairingError::io("read len: failed to fill whole buffer"));
}

TEST(PairFrames, RemoteEndpointId) {
  identity::SecretKey sk;
  sk.bytes.fill(4);
  const auto pk = identity::public_key(sk);
  auto ok = remote_endpoint_id(pk.bytes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, pk);
  // These bytes decode to a valid curve point, but one of small order, so refusing them takes more
  // than a check of the length or the encoding.
  std::array<uint8_t, 32> small_order{};  // the neutral element's encoding is 1 then zeros
  small_order[0] = 1;
  auto bad = remote_endpoint_id(small_order);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), PairingError::protocol("invalid remote id: invalid ed25519 public key"));
}

// Merging goes by lease for members and by stamp for tombstones. An equal lease leaves the held
// entry alone, unknown members are appended in the order received, and the store's subnet is put
// on whatever is added.
TEST(PairFrames, SeedRosterMerge) {
  roster::RosterStore store;
  auto held = member("aa", std::nullopt, 5);
  held.subnet = "lab";
  held.label = "kept";
  store.members.push_back(held);
  store.tombstones.push_back({"dd", "lab", "100"});

  const std::vector<roster::RosterEntry> received = {member("aa", std::nullopt, 5),  // not newer: stays
                                                     member("bb", std::nullopt, 1), member("cc", std::nullopt, 2)};
  seed_roster_merge(store, "lab", received, {{"bb", "", "200"}, {"dd", "", "300"}});

  ASSERT_EQ(store.members.size(), 3u);
  EXPECT_EQ(store.members[0].label, "kept");
  EXPECT_EQ(store.members[1].pubkey_hex, "bb");
  EXPECT_EQ(store.members[1].subnet, "lab");
  EXPECT_EQ(store.members[2].subnet, "lab");
  ASSERT_EQ(store.tombstones.size(), 2u);
  EXPECT_EQ(store.tombstones[0], (roster::Tombstone{"dd", "lab", "100"}));  // the earlier stamp stays
  EXPECT_EQ(store.tombstones[1], (roster::Tombstone{"bb", "lab", "200"}));
  // "bb" was added to the list, yet its tombstone came in the same merge, so is_member says no. A
  // row in `members` is thus not proof of membership.
  EXPECT_FALSE(store.is_member("lab", "bb"));
  EXPECT_TRUE(store.is_member("lab", "cc"));

  // Lease 6 beats the held 5, so the received entry takes over and its label "box" replaces
  // "kept".
  auto newer = member("aa", std::nullopt, 6);
  seed_roster_merge(store, "lab", {newer}, {});
  EXPECT_EQ(store.members[0].label, "box");
  EXPECT_EQ(store.members[0].lease_epoch, 6u);
}

}  // namespace
}  // namespace qiv::pairing
