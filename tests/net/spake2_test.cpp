/*
 * Exercises the SPAKE2 pairing handshake in memory, with no network between the two sides. The
 * initiator's start yields a message, the responder answers it with its own message and a
 * confirmation tag, the initiator finishes by checking that tag, and the responder last checks the
 * initiator's tag. A shared helper plays this sequence for the agreement and mismatch tests, while
 * others call single steps to feed in damaged input. The remaining tests pin down the identity
 * encoding and the tag comparison that the handshake rests on.
 */
#include "net/spake2.h"

#include <gtest/gtest.h>

#include "net/pair_bytes.h"

namespace qiv::pairing {
namespace {

// Derives the public key from a secret filled with one repeated byte, so the same seed gives the
// same key in each test and transcripts built separately still compare equal.
identity::PublicKey key_of(uint8_t seed_byte) {
  identity::SecretKey s;
  s.bytes.fill(seed_byte);
  return identity::public_key(s);
}

PairTranscript transcript() { return {"lab", 3, 58000000, key_of(1), key_of(2)}; }

std::string_view tag_view(const ConfirmTag& t) { return pairbytes::view(t); }

// One whole exchange: both sides' codes and transcripts, with the joiner's view of the
// host's answer and the host's view of the joiner's tag.
struct Exchange {
  std::expected<InitiatorFinish, SpakeError> joiner;
  std::expected<ResponderDone, SpakeError> host;  // only when the joiner got that far
  ResponderReply reply;
};

// Plays joiner start, host reply, joiner finish and host check in that order. A failed reply is
// only recorded, since gtest's ASSERT macros cannot be used in a function that returns a value,
// and the reply is then dereferenced. Callers must therefore pass inputs that the host's first
// step accepts; a wrong code or transcript qualifies, a malformed message does not.
Exchange run(const PairTranscript& jt, std::string_view jcode, const PairTranscript& ht, std::string_view hcode) {
  auto start = spake_start_initiator(jt, jcode);
  auto reply = spake_respond(ht, hcode, start.msg);
  EXPECT_TRUE(reply) << reply.error().message();
  // The host result starts out as a failure and is replaced only once the joiner has produced a
  // tag, so a joiner that aborts leaves both sides failed.
  Exchange ex{spake_finish_initiator(start.state, reply->msg, tag_view(reply->tag)),
              std::unexpected(SpakeError::confirm_failed()), *reply};
  if (ex.joiner) ex.host = spake_check_confirm(reply->state, tag_view(ex.joiner->tag));
  return ex;
}

TEST(Spake2, BothSidesAgreeOnTheKey) {
  const auto t = transcript();
  auto ex = run(t, "123456", t, "123456");
  ASSERT_TRUE(ex.joiner) << ex.joiner.error().message();
  ASSERT_TRUE(ex.host) << ex.host.error().message();
  EXPECT_EQ(ex.joiner->key, ex.host->key);
  EXPECT_EQ(ex.joiner->responder_key, t.responder_key);
  EXPECT_EQ(ex.host->initiator_key, t.initiator_key);
  EXPECT_EQ(ex.reply.msg.size(), SPAKE_MSG_LEN);
  EXPECT_EQ(ex.reply.msg[0], 'B');
  // The two tags of one ceremony differ, so neither can be reflected back.
  EXPECT_NE(ex.joiner->tag, ex.reply.tag);
}

TEST(Spake2, EveryCeremonyDrawsFreshRandomness) {
  const auto t = transcript();
  auto a = spake_start_initiator(t, "123456");
  auto b = spake_start_initiator(t, "123456");
  EXPECT_EQ(a.msg.size(), SPAKE_MSG_LEN);
  EXPECT_EQ(a.msg[0], 'A');
  EXPECT_NE(a.msg, b.msg);
  auto ka = run(t, "123456", t, "123456");
  auto kb = run(t, "123456", t, "123456");
  ASSERT_TRUE(ka.joiner && kb.joiner);
  EXPECT_NE(ka.joiner->key, kb.joiner->key);
}

TEST(Spake2, WrongCodeFailsKeyConfirmationOnTheJoiner) {
  const auto t = transcript();
  // The host still answers here, because its reply step cannot tell that the codes differ. The
  // mismatch first shows when the joiner checks the host's tag.
  auto ex = run(t, "123457", t, "123456");
  ASSERT_FALSE(ex.joiner);
  EXPECT_EQ(ex.joiner.error(), SpakeError::confirm_failed());
  EXPECT_EQ(ex.joiner.error().message(), "key confirmation failed — pairing aborted");
}

TEST(Spake2, MismatchedTranscriptsFailEvenWithTheRightCode) {
  struct Case {
    const char* what;
    PairTranscript host;
  } cases[] = {
      {"epoch", {"lab", 4, 58000000, key_of(1), key_of(2)}},
      {"step", {"lab", 3, 58000001, key_of(1), key_of(2)}},
      {"subnet", {"lab2", 3, 58000000, key_of(1), key_of(2)}},
      {"initiator key", {"lab", 3, 58000000, key_of(3), key_of(2)}},
      {"keys swapped", {"lab", 3, 58000000, key_of(2), key_of(1)}},
  };
  for (const auto& c : cases) {
    auto ex = run(transcript(), "123456", c.host, "123456");
    ASSERT_FALSE(ex.joiner) << c.what;
    EXPECT_EQ(ex.joiner.error().kind, SpakeError::Kind::ConfirmFailed) << c.what;
  }
}

TEST(Spake2, WrongJoinerTagFailsOnTheHost) {
  const auto t = transcript();
  auto start = spake_start_initiator(t, "123456");
  auto reply = spake_respond(t, "123456", start.msg);
  ASSERT_TRUE(reply);
  auto fin = spake_finish_initiator(start.state, reply->msg, tag_view(reply->tag));
  ASSERT_TRUE(fin);
  ConfirmTag bad = fin->tag;
  // Flips a single bit in a copy, leaving the genuine tag intact, to show that a nearly correct
  // tag is refused.
  bad[0] ^= 1;
  auto r = spake_check_confirm(reply->state, tag_view(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SpakeError::confirm_failed());
  // Reflecting the host's own tag back does not pass either.
  EXPECT_FALSE(spake_check_confirm(reply->state, tag_view(reply->tag)));
  EXPECT_FALSE(spake_check_confirm(reply->state, ""));
}

TEST(Spake2, MalformedMessagesFailTheHandshake) {
  const auto t = transcript();
  auto start = spake_start_initiator(t, "123456");
  // Both crafted messages have the valid length, 1 + 1 + 31 and 1 + 32 = 33 bytes, and the right
  // side byte. They thus get past those two checks and fail on the element itself.
  std::string identity_elem = "A" + std::string("\x01", 1) + std::string(31, '\0');  // the neutral element
  std::string not_a_point = "A" + std::string(32, '\xff');
  struct Case {
    std::string msg;
    const char* text;
  } cases[] = {
      {start.msg.substr(1), "SPAKE2 handshake failed: wrong length"},
      {start.msg + "x", "SPAKE2 handshake failed: wrong length"},
      {"", "SPAKE2 handshake failed: wrong length"},
      {"B" + start.msg.substr(1), "SPAKE2 handshake failed: bad side"},
      {identity_elem, "SPAKE2 handshake failed: corrupt message"},
      {not_a_point, "SPAKE2 handshake failed: corrupt message"},
  };
  for (const auto& c : cases) {
    auto r = spake_respond(t, "123456", c.msg);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, SpakeError::Kind::Handshake);
    EXPECT_EQ(r.error().message(), c.text);
  }
  // The joiner refuses a host message with the joiner's own side byte.
  ConfirmTag zero{};
  // The tag is wrong as well, yet the expected error is about the side byte, so the message must
  // be examined before the tag.
  auto fin = spake_finish_initiator(start.state, start.msg, tag_view(zero));
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "SPAKE2 handshake failed: bad side");
}

TEST(Spake2, IdentitiesDifferOnlyInTheRole) {
  const auto t = transcript();
  const std::string a = pairing_id(t, PairRole::Initiator);
  const std::string b = pairing_id(t, PairRole::Responder);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(a, b);
  // Four big-endian length bytes holding 9, then the nine letters, make 13. The explicit size is
  // needed because the literal begins with NUL bytes. "responder" also has nine letters, which is
  // why both identities are equally long and line up after this item.
  const std::string role_item("\x00\x00\x00\x09initiator", 13);
  const size_t at = a.find(role_item);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(a.substr(0, at), b.substr(0, at));
  EXPECT_EQ(a.substr(at + 13), b.substr(at + 13));
  // The epoch and step stand as length-prefixed 8-byte values.
  const std::string epoch("\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x03", 12);
  EXPECT_NE(a.find(epoch), std::string::npos);

  PairTranscript swapped = t;
  std::swap(swapped.initiator_key, swapped.responder_key);
  EXPECT_NE(pairing_id(swapped, PairRole::Initiator), a);
  EXPECT_NE(pairing_id(swapped, PairRole::Responder), b);
}

TEST(Spake2, ConfirmCheckIsExact) {
  const auto t = transcript();
  SharedKey key;
  key.bytes.fill(7);
  const ConfirmTag tag = confirm_tag(t, key, PairRole::Initiator, "ma", "mb");
  const std::string_view full = tag_view(tag);
  EXPECT_TRUE(confirm_check(t, key, PairRole::Initiator, "ma", "mb", full));
  EXPECT_FALSE(confirm_check(t, key, PairRole::Responder, "ma", "mb", full));
  // Swapping the two messages must change the tag, so their order is bound as well as their
  // content.
  EXPECT_FALSE(confirm_check(t, key, PairRole::Initiator, "mb", "ma", full));
  EXPECT_FALSE(confirm_check(t, key, PairRole::Initiator, "ma", "mb", full.substr(0, 31)));
  EXPECT_FALSE(confirm_check(t, key, PairRole::Initiator, "ma", "mb", std::string(full) + "x"));
  EXPECT_NE(confirm_tag(t, key, PairRole::Initiator, "ma", "mb"), confirm_tag(t, key, PairRole::Responder, "ma", "mb"));
}

TEST(Spake2, RoleNames) {
  EXPECT_EQ(role_name(PairRole::Initiator), "initiator");
  EXPECT_EQ(role_name(PairRole::Responder), "responder");
}

}  // namespace
}  // namespace qiv::pairing
