// The joiner and the host of the pairing ceremony, each on its own thread, over a real
// loopback socket: the right code admits and hands over the subnet and its roster; a
// wrong code, an unknown subnet, a step outside the window and the admission limits
// refuse with their own texts and leave the joiner's stores untouched.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/pair_code.h"
#include "net/pair_host.h"
#include "net/pair_joiner.h"
#include "net/peer_stream.h"
#include "net/seedgate.h"
#include "net/seedgate_store.h"
#include "loopback_pair.h"

namespace qiv::pairing {
namespace {

// A secret made of one repeated byte gives the same key pair on every run, with no random source.
identity::PublicKey key_of(uint8_t b) {
  identity::SecretKey s;
  s.bytes.fill(b);
  return identity::public_key(s);
}

const identity::PublicKey kJoiner = key_of(0x11);
const identity::PublicKey kHost = key_of(0x22);
constexpr uint64_t kNow = 1'740'000'015;  // 15 s into its step
// kNow / 30 is step 58000000. Being in the middle of it, a shift of 30 s moves a clock by exactly
// one step.
const uint64_t kStep = totp_step(kNow).step;

TotpSeed lab_seed() {
  TotpSeed s;
  // Neighbouring bytes differ, so a seed handed over in the wrong order would not compare equal.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xa0 + i);
  return s;
}

// What each side concluded from the same ceremony. The two can differ in text, since a side may
// know a cause that it does not tell the other.
struct Outcome {
  PairResult<> joiner;
  PairResult<PairedJoiner> host;
};

// Holds both sides' stores and the host's limiter. The host thread uses its stores and the limiter
// by reference without a lock, so a test may touch them only before the thread starts or after its
// future has been collected. The joiner's stores start empty.
class Ceremony : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host holds "lab" at epoch 3. Tests that give the joiner an older or newer record choose
    // its epoch relative to this.
    host_subnets.add_joined("lab", lab_seed(), 3).value();
    host_roster.members.push_back({std::string(64, 'a'), "lab", "desk", "m-a", Json{{"id", "x"}}, "100", 2});
    host_roster.members.push_back({std::string(64, 'b'), "lab", "box", "m-b", std::nullopt, "101", 5});
    // A member of another subnet, present to show that only the paired subnet's entries are sent.
    host_roster.members.push_back({std::string(64, 'c'), "other", "far", "m-c", std::nullopt, "102", 1});
    host_roster.tombstone("lab", std::string(64, 'd'), "1700000000000");
  }

  // One ceremony: the host on a thread, the joiner here.
  Outcome run(std::string_view code, std::string_view subnet = "lab", uint64_t joiner_now = kNow,
              uint64_t host_now = kNow) {
    auto [dial, accept] = testing_net::loopback_pair();
    // The async policy is required: a deferred host would not start until get(), while the joiner
    // waits below for its answer. The socket moves into the lambda, and mutable lets it move on
    // into the connection.
    auto host = std::async(std::launch::async, [&, fd = std::move(accept)]() mutable {
      peerlink::SocketConn conn(std::move(fd));
      return pairing_host_run(conn, HostParams{kHost, kJoiner.bytes, host_now}, host_subnets, host_roster, limiter);
    });
    peerlink::SocketConn conn(std::move(dial));
    JoinParams p{kJoiner, kHost.bytes, subnet, code, joiner_now, 0, Intro{"laptop", "m-j"}, keep};
    auto joined = pairing_joiner_run(conn, p, joiner_subnets, joiner_roster);
    // get() waits for the host, so its stores and the limiter can be read once run() returns. The
    // joiner's connection is still open during that wait, so the host has to finish on what
    // pairing_joiner_run already sent, not on the socket being closed afterwards.
    return {std::move(joined), host.get()};
  }

  // The code that a clock at `now` would show. Tests that move the joiner's clock pass the same
  // time here, so that code and claimed step agree.
  std::string right_code(uint64_t now = kNow) { return totp_code(lab_seed(), now); }

  // A joiner played by hand against the host on a thread: Hello and Spake1 are sent, the
  // host's Spake2 comes next on `s`.
  struct ByHand {
    peerlink::SocketStream s;
    std::future<PairResult<PairedJoiner>> host;
    // Keeps the initiator's state, without which the host's Spake2 could not be turned into a
    // confirmation tag.
    InitiatorStart start;
  };
  ByHand joiner_by_hand() {
    auto [dial, accept] = testing_net::loopback_pair();
    auto host = std::async(std::launch::async, [&, fd = std::move(accept)]() mutable {
      peerlink::SocketConn conn(std::move(fd));
      return pairing_host_run(conn, HostParams{kHost, kJoiner.bytes, kNow}, host_subnets, host_roster, limiter);
    });
    peerlink::SocketStream s(std::move(dial));
    EXPECT_TRUE(pairing_frame_write(s, encode_hello("lab", kStep, std::nullopt)).has_value());
    // The epoch goes into the transcript, so the key exchange cannot start before the host has
    // announced it. Both ends must build the transcript from the same subnet, epoch, step and
    // keys, or their tags will not match.
    auto announce = std::get<frame::Announce>(pairing_frame_read(s).value());
    auto start = spake_start_initiator(PairTranscript{"lab", announce.epoch, kStep, kJoiner, kHost}, right_code());
    EXPECT_TRUE(pairing_frame_write(s, encode_spake1(start.msg)).has_value());
    return {std::move(s), std::move(host), std::move(start)};
  }

  subnet::SubnetStore host_subnets;
  roster::RosterStore host_roster;
  // Lives as long as the fixture, so a failure in one run() still counts in the next within the
  // same test. Loops that want independent cases reset it.
  RateLimiter limiter;
  // Left empty unless a test sets it; pairing then has to succeed without a save.
  std::function<PairResult<>()> keep;  // the joiner's save of the seed
  subnet::SubnetStore joiner_subnets;
  roster::RosterStore joiner_roster;
};

TEST_F(Ceremony, RightCodeHandsOverSubnetAndRoster) {
  auto out = run(right_code());
  ASSERT_TRUE(out.joiner.has_value()) << out.joiner.error().message();
  ASSERT_TRUE(out.host.has_value()) << out.host.error().message();
  // The host learns the label and machine from the joiner's Intro, while the key is the one the
  // connection was made for.
  EXPECT_EQ(*out.host, (PairedJoiner{identity::pubkey_hex(kJoiner), "lab", Intro{"laptop", "m-j"}}));

  const subnet::SubnetRecord* lab = joiner_subnets.get("lab");
  ASSERT_NE(lab, nullptr);
  EXPECT_EQ(lab->seed_hex, subnet::seed_to_hex(lab_seed()));
  EXPECT_EQ(lab->epoch, 3u);
  // The other subnet's member stays home; the lab ones arrive with their subnet filled in.
  ASSERT_EQ(joiner_roster.members.size(), 2u);
  EXPECT_EQ(joiner_roster.members[0], host_roster.members[0]);
  EXPECT_EQ(joiner_roster.members[1], host_roster.members[1]);
  EXPECT_EQ(joiner_roster.tombstones, host_roster.tombstones);
  // Equal to a fresh admission: no failure counted and no ceremony left marked active, so the next
  // one can begin at once.
  EXPECT_EQ(limiter.subnets.at("lab"), SubnetAdmission{});
}

TEST_F(Ceremony, PairedNodesPassTheSeedGate) {
  // Both gates below read their keys from the stores this ceremony left, so they agree only if the
  // seed handed over is usable, not merely present.
  ASSERT_TRUE(run(right_code()).joiner.has_value());
  auto [dial, accept] = testing_net::loopback_pair();
  auto host = std::async(std::launch::async, [&, fd = std::move(accept)]() mutable {
    peerlink::SocketConn conn(std::move(fd));
    return seedproofx::run_gate(conn, {kJoiner.bytes, kHost, seedproofx::SeedProofRole::Acceptor},
                                seedproofx::keys_from_store(host_subnets), nullptr);
  });
  peerlink::SocketConn conn(std::move(dial));
  auto joined = seedproofx::run_gate(conn, {kHost.bytes, kJoiner, seedproofx::SeedProofRole::Dialer},
                                     seedproofx::keys_from_store(joiner_subnets), nullptr);
  EXPECT_EQ(joined, seedproofx::SubnetSet{"lab"});
  EXPECT_EQ(host.get(), seedproofx::SubnetSet{"lab"});
}

TEST_F(Ceremony, WrongCodeIsRefusedAndBacksOff) {
  std::string code = right_code();
  // Changes the sixth digit and keeps it a digit: 4 becomes 5, 9 wraps to 0. The code stays well
  // formed, so it is the key confirmation that must catch it.
  code[5] = code[5] == '9' ? '0' : static_cast<char>(code[5] + 1);
  auto out = run(code);
  ASSERT_FALSE(out.joiner.has_value());
  EXPECT_EQ(out.joiner.error().message(), "key confirmation failed — pairing aborted");
  ASSERT_FALSE(out.host.has_value());
  EXPECT_EQ(out.host.error().message(), "key confirmation failed — pairing aborted");
  EXPECT_TRUE(joiner_subnets.subnets.empty());
  EXPECT_TRUE(joiner_roster.members.empty());
  EXPECT_EQ(limiter.subnets.at("lab").failures, 1u);

  // Within the back-off even the right code is turned away, with the wait named.
  auto again = run(right_code());
  // Same kNow as the failure, so no time has passed and the whole wait of 1 s after a first
  // failure remains.
  ASSERT_FALSE(again.joiner.has_value());
  EXPECT_EQ(again.joiner.error().message(), "pairing refused: pairing rate-limited — retry in 1s");
  EXPECT_TRUE(joiner_subnets.subnets.empty());
}

TEST_F(Ceremony, AnActiveCeremonyTurnsTheNextAway) {
  // Started 10 s before the run and never ended, so the limiter still holds it as active when the
  // host asks.
  ASSERT_TRUE(ratelimit_begin(limiter, "lab", kNow - 10).has_value());
  auto out = run(right_code());
  ASSERT_FALSE(out.joiner.has_value());
  EXPECT_EQ(out.joiner.error().message(), "pairing refused: a pairing ceremony is already active for this subnet");
  EXPECT_EQ(out.host.error().kind, PairingError::Kind::Refused);
}

TEST_F(Ceremony, UnknownSubnetTouchesNoLimiter) {
  for (int i = 0; i < 3; ++i) {
    auto out = run(right_code(), "nope");
    ASSERT_FALSE(out.joiner.has_value());
    EXPECT_EQ(out.joiner.error().message(), "pairing rejected: unknown subnet nope");
  }
  // The subnet is looked up before the limiter, so made-up names leave no entries behind, however
  // often they are tried.
  EXPECT_TRUE(limiter.subnets.empty());
}

TEST_F(Ceremony, StepWindowIsOneEitherWay) {
  struct Case {
    int64_t joiner_offset_steps;
    bool admitted;
  } cases[] = {{0, true}, {1, true}, {-1, true}, {2, false}, {-2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.joiner_offset_steps);
    // Without this, the failure counted for +2 would put the -2 case into back-off and give it a
    // different error.
    limiter = {};
    joiner_subnets = {};
    // A negative offset wraps when cast to unsigned, and the addition wraps back: -1 step gives
    // kNow - 30, which is step 57999999.
    const uint64_t joiner_now = kNow + static_cast<uint64_t>(c.joiner_offset_steps * 30);
    // The code fits the joiner's own clock, so at two steps it is the window alone that rejects
    // it. The host stays at kNow.
    auto out = run(right_code(joiner_now), "lab", joiner_now);
    EXPECT_EQ(out.joiner.has_value(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(out.joiner.error().message(), "pairing rejected: TOTP step outside the ±1 window");
      // A step outside the window counts against the subnet just as a wrong code does.
      EXPECT_EQ(limiter.subnets.at("lab").failures, 1u);
    }
  }
}

TEST_F(Ceremony, MalformedStoredSeedAbortsTheKeyExchange) {
  // Spoils the host's own copy of "lab", the first record added in SetUp.
  host_subnets.subnets[0].seed_hex = "not-a-seed";
  auto out = run(right_code());
  ASSERT_FALSE(out.joiner.has_value());
  // The joiner sees the same text as for a wrong code; only the host's own error below names the
  // stored seed.
  EXPECT_EQ(out.joiner.error().message(), "key confirmation failed — pairing aborted");
  EXPECT_EQ(out.host.error().message(), "pairing wire protocol error: stored seed is malformed");
  EXPECT_EQ(limiter.subnets.at("lab").failures, 1u);
}

TEST_F(Ceremony, ASubnetHeldUnderAnotherSeedIsRefusedAndNothingMerges) {
  TotpSeed mine{};
  mine.fill(0x07);
  // Epoch 9 is ahead of the host's 3, so the received seed cannot pass for a newer one of the same
  // subnet.
  joiner_subnets.add_joined("lab", mine, 9).value();
  joiner_roster.members.push_back({std::string(64, 'b'), "lab", "newer", "m-b", std::nullopt, "999", 7});
  const auto roster_before = joiner_roster;
  auto out = run(right_code());
  ASSERT_FALSE(out.joiner.has_value());
  EXPECT_EQ(out.joiner.error().message(),
            "pairing wire protocol error: seed store: subnet 'lab' is already held here with another seed");
  EXPECT_EQ(joiner_subnets.get("lab")->seed_hex, subnet::seed_to_hex(mine));
  EXPECT_EQ(joiner_subnets.get("lab")->epoch, 9u);
  // The seed is settled before the roster is merged: a refusal must not leave the host's members
  // or tombstones in the joiner's roster.
  EXPECT_EQ(joiner_roster, roster_before);
}

// The host counts the joiner as paired only on its word that it took the seed (the end
// of its stream): a joiner that refuses it leaves nothing to record. The code was right
// either way, so the limiter counts no failure.
TEST_F(Ceremony, AJoinerThatRefusesTheSeedIsNotPaired) {
  TotpSeed mine{};
  mine.fill(0x07);
  joiner_subnets.add_joined("lab", mine, 9).value();
  auto out = run(right_code());
  ASSERT_FALSE(out.joiner.has_value());
  ASSERT_FALSE(out.host.has_value());
  EXPECT_EQ(out.host.error().message(), "pairing wire protocol error: the joiner refused the seed");
  EXPECT_EQ(limiter.subnets.at("lab"), SubnetAdmission{});
}

// The joiner saves the seed before it answers the host: a save that fails is answered
// as a refusal (Abort 7), so the host records no joiner that lost the seed; one that
// succeeds is made with the seed in the store, and the host records the joiner.
TEST_F(Ceremony, AJoinerThatCannotSaveTheSeedIsNotPaired) {
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "the save fails" : "the save succeeds");
    limiter = {};
    joiner_subnets = {};
    int kept = 0;
    keep = [&]() -> PairResult<> {
      ++kept;
      // The hook runs after the seed is put in the store, so that a save of the store contains it.
      EXPECT_NE(joiner_subnets.get("lab"), nullptr);
      if (fails) return std::unexpected(PairingError::protocol("seed save: disk full"));
      return {};
    };
    auto out = run(right_code());
    // Called once on either path: a failed save is reported, not tried again.
    EXPECT_EQ(kept, 1);
    if (fails) {
      ASSERT_FALSE(out.joiner.has_value());
      EXPECT_EQ(out.joiner.error().message(), "pairing wire protocol error: seed save: disk full");
      ASSERT_FALSE(out.host.has_value());
      EXPECT_EQ(out.host.error().message(), "pairing wire protocol error: the joiner refused the seed");
    } else {
      EXPECT_TRUE(out.joiner.has_value()) << out.joiner.error().message();
      ASSERT_TRUE(out.host.has_value()) << out.host.error().message();
      EXPECT_EQ(out.host->pubkey_hex, identity::pubkey_hex(kJoiner));
    }
    EXPECT_EQ(limiter.subnets.at("lab"), SubnetAdmission{});
  }
}

// What a joiner says after the seed, as the host reads it: an older joiner only ends its
// stream, whether it took the seed or not.
TEST_F(Ceremony, TheHostReadsTheJoinersWordOnTheSeed) {
  struct Case {
    const char* what;
    std::optional<std::string> after_seed;  // none: the stream just ends
    const char* host_error;                 // none: paired
  } cases[] = {
      {"ends its stream", std::nullopt, nullptr},
      {"refuses", encode_abort(ABORT_SEED_REFUSED, 0), "pairing wire protocol error: the joiner refused the seed"},
      {"sends another frame", encode_confirm(ConfirmTag{}),
       "pairing wire protocol error: expected the end of the stream, got Confirm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    limiter = {};
    // A fresh ceremony for each case, played by hand so that the frames after the Seed can be
    // chosen freely.
    auto [s, host, start] = joiner_by_hand();
    auto reply = std::get<frame::Spake2>(pairing_frame_read(s).value());
    auto finish = spake_finish_initiator(start.state, reply.msg, pairbytes::view(reply.tag)).value();
    ASSERT_TRUE(pairing_frame_write(s, encode_confirm(finish.tag)).has_value());
    // Done arrives before the Seed, telling the joiner that its own tag was accepted.
    EXPECT_EQ(pairing_frame_read(s).value(), PairFrame(frame::Done{true}));
    ASSERT_TRUE(std::holds_alternative<frame::Seed>(pairing_frame_read(s).value()));
    if (c.after_seed) ASSERT_TRUE(pairing_frame_write(s, *c.after_seed).has_value());
    // Ends the joiner's side before the host's result is collected: a host that waits for the end
    // of the stream would otherwise keep get() from returning.
    ASSERT_TRUE(s.finish().has_value());
    auto out = host.get();
    if (c.host_error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), c.host_error);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->pubkey_hex, identity::pubkey_hex(kJoiner));
    }
    EXPECT_EQ(limiter.subnets.at("lab"), SubnetAdmission{});
  }
}

// A node revoked, or away through a rotation, pairs again: the host's roster names it
// and its epoch is newer, so the held record moves on to the received seed (the held one
// kept as the previous). Without both, the held record is another subnet's and stays.
TEST_F(Ceremony, ASubnetHeldUnderAnOlderSeedIsTakenOnOnlyWhenTheHostsRosterNamesThisNode) {
  enum class Named { Tombstoned, Member, No };
  struct Case {
    const char* what;
    Named named;
    uint64_t held_epoch;
    bool taken;
  };
  // The host is at epoch 3. Held epochs 2 and 1 are older and 3 is not, and the last case has an
  // older epoch but no entry naming the joiner, so each condition is seen to fail by itself.
  const Case cases[] = {
      {"revoked, the host a rotation ahead", Named::Tombstoned, 2, true},
      {"a member left behind by two rotations", Named::Member, 1, true},
      {"named, but the host's epoch is not newer", Named::Tombstoned, 3, false},
      {"not named: another subnet sharing the name", Named::No, 2, false},
  };
  TotpSeed mine{};
  mine.fill(0x07);
  const std::string joiner_hex = identity::pubkey_hex(kJoiner);
  const auto host_before = host_roster;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    limiter = {};
    // Each case adds its own tombstone or member for the joiner, so the roster goes back to the
    // SetUp state first.
    host_roster = host_before;
    if (c.named == Named::Tombstoned) host_roster.tombstone("lab", joiner_hex, "1700000000001");
    if (c.named == Named::Member) host_roster.members.push_back({joiner_hex, "lab", "laptop", "m-j", std::nullopt, "99", 1});
    joiner_subnets = {};
    joiner_subnets.add_joined("lab", mine, c.held_epoch).value();
    joiner_roster = {};
    auto out = run(right_code());
    ASSERT_EQ(out.joiner.has_value(), c.taken) << (out.joiner ? "" : out.joiner.error().message());
    const auto* lab = joiner_subnets.get("lab");
    if (c.taken) {
      EXPECT_EQ(lab->seed_hex, subnet::seed_to_hex(lab_seed()));
      EXPECT_EQ(lab->epoch, 3u);
      // Checked only for the step from epoch 2 to 3, where the held seed is the one directly
      // before the received one.
      if (c.held_epoch == 2) EXPECT_EQ(lab->prev_seed_hex.value_or(""), subnet::seed_to_hex(mine));
      EXPECT_FALSE(joiner_roster.members.empty());
    } else {
      EXPECT_EQ(out.joiner.error().message(),
                "pairing wire protocol error: seed store: subnet 'lab' is already held here with another seed");
      EXPECT_EQ(lab->seed_hex, subnet::seed_to_hex(mine));
      EXPECT_EQ(lab->epoch, c.held_epoch);
      EXPECT_TRUE(joiner_roster.members.empty());
    }
  }
}

TEST_F(Ceremony, ASubnetHeldUnderTheSameSeedStaysAndTheRosterMerges) {
  joiner_subnets.add_joined("lab", lab_seed(), 9).value();
  joiner_roster.members.push_back({std::string(64, 'b'), "lab", "newer", "m-b", std::nullopt, "999", 7});
  auto out = run(right_code());
  ASSERT_TRUE(out.joiner.has_value()) << out.joiner.error().message();
  // The held epoch stays at 9 and is not lowered to the host's 3: with the same seed, pairing only
  // adds roster knowledge.
  EXPECT_EQ(joiner_subnets.get("lab")->epoch, 9u);
  ASSERT_EQ(joiner_roster.members.size(), 2u);
  EXPECT_EQ(joiner_roster.members[0].label, "newer");  // lease 7 beats the host's 5
  // The entry the joiner lacked is added behind its own, and the host's older copy of 'b' makes no
  // second entry.
  EXPECT_EQ(joiner_roster.members[1].pubkey_hex, std::string(64, 'a'));
  EXPECT_EQ(joiner_roster.tombstones.size(), 1u);
}

TEST_F(Ceremony, HostWantsHelloFirst) {
  auto [dial, accept] = testing_net::loopback_pair();
  auto host = std::async(std::launch::async, [&, fd = std::move(accept)]() mutable {
    peerlink::SocketConn conn(std::move(fd));
    return pairing_host_run(conn, HostParams{kHost, kJoiner.bytes, kNow}, host_subnets, host_roster, limiter);
  });
  peerlink::SocketStream joiner(std::move(dial));
  // A well-formed frame of the wrong kind, so the order of the ceremony is what rejects it, not
  // the decoding.
  ASSERT_TRUE(pairing_send_abort(joiner, ABORT_BAD_CONFIRM, 0).has_value());
  auto out = host.get();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "pairing wire protocol error: expected Hello, got Abort");
  // No subnet had been named yet, so there is nothing to count a failure against.
  EXPECT_TRUE(limiter.subnets.empty());
}

// A host that follows the ceremony honestly up to one chosen misstep.
enum class Misstep { AbortAfterHello, DoneFalse, AbortInsteadOfSeed };

// Plays the host's side frame by frame, without stores or limiter. Up to the misstep its answers
// must be genuine, or the joiner would stop earlier with another error.
void scripted_host(peerlink::Stream& s, Misstep misstep) {
  auto hello = std::get<frame::Hello>(pairing_frame_read(s).value());
  if (misstep == Misstep::AbortAfterHello) {
    (void)pairing_send_abort(s, ABORT_RATE_LIMITED, 17);
    return;
  }
  (void)pairing_frame_write(s, encode_announce(3));
  auto spake1 = std::get<frame::Spake1>(pairing_frame_read(s).value());
  // Epoch 3 repeats the one just announced, and subnet and step come from the Hello, so this
  // transcript equals the joiner's.
  const PairTranscript t{hello.subnet, 3, hello.step, kJoiner, kHost};
  // Uses the code of the step the joiner claimed, so the tag in Spake2 checks out and the joiner
  // goes on to send its Confirm.
  auto reply = spake_respond(t, totp_code_at_step(lab_seed(), hello.step), spake1.msg).value();
  (void)pairing_frame_write(s, encode_spake2(reply.msg, reply.tag));
  (void)pairing_frame_read(s);  // Confirm
  // Done with false ends the ceremony as a failed confirmation. In the other case Done is true and
  // an Abort stands where the Seed is due.
  if (misstep == Misstep::DoneFalse) {
    (void)pairing_frame_write(s, encode_done(false));
  } else {
    (void)pairing_frame_write(s, encode_done(true));
    (void)pairing_frame_write(s, encode_abort(ABORT_KEY_EXCHANGE, 0));
  }
  (void)s.finish();
}

TEST_F(Ceremony, JoinerReadsTheHostsMissteps) {
  struct Case {
    Misstep misstep;
    const char* text;
  } cases[] = {
      {Misstep::AbortAfterHello, "pairing refused: pairing rate-limited — retry in 17s"},
      {Misstep::DoneFalse, "key confirmation failed — pairing aborted"},
      {Misstep::AbortInsteadOfSeed, "pairing wire protocol error: expected Seed, got Abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [dial, accept] = testing_net::loopback_pair();
    std::thread host([&, fd = std::move(accept)]() mutable {
      peerlink::SocketStream s(std::move(fd));
      scripted_host(s, c.misstep);
    });
    peerlink::SocketConn conn(std::move(dial));
    // Neither an intro nor a save is given; both are optional for the joiner.
    auto r = pairing_joiner_run(conn, JoinParams{kJoiner, kHost.bytes, "lab", right_code(), kNow, 0, std::nullopt},
                                joiner_subnets, joiner_roster);
    // Joined before the assertions, because ASSERT_ returns from the test on failure and
    // destroying a thread that is still joinable terminates the program.
    host.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(joiner_subnets.subnets.empty());
  }
}

TEST_F(Ceremony, WrongJoinerTagGetsDoneFalseAndNoSeed) {
  auto [s, host, start] = joiner_by_hand();
  (void)pairing_frame_read(s);  // Spake2
  // A tag not derived from the exchange. The host's Spake2 was read first so that the next frame
  // read is its verdict.
  ConfirmTag forged{};
  ASSERT_TRUE(pairing_frame_write(s, encode_confirm(forged)).has_value());
  EXPECT_EQ(pairing_frame_read(s).value(), PairFrame(frame::Done{false}));
  auto after = pairing_frame_read(s);
  ASSERT_FALSE(after.has_value());  // the stream ends: no Seed
  // An Io error rather than a decoded frame: the host closed after Done.
  EXPECT_EQ(after.error().kind, PairingError::Kind::Io);
  auto out = host.get();
  EXPECT_EQ(out.error().message(), "key confirmation failed — pairing aborted");
  EXPECT_EQ(limiter.subnets.at("lab").failures, 1u);
}

TEST(SeedFitting, OversizedRosterIsTrimmedToOneFrame) {
  // 2000 entries, each with a 64-character key and a 40-character label, are more than one frame
  // can hold.
  std::vector<roster::RosterEntry> members(2000, {std::string(64, 'e'), "lab", std::string(40, 'l'), "m", {}, "1", 1});
  std::string body = encode_seed_fitting(lab_seed(), 3, members, {{std::string(64, 'f'), "lab", "1"}});
  ASSERT_LE(body.size(), MAX_PAIR_FRAME_LEN);
  auto f = pairing_frame_decode(body);
  ASSERT_TRUE(f.has_value());
  const auto& seed = std::get<frame::Seed>(*f);
  EXPECT_GT(seed.members.size(), 0u);
  // Some members are dropped and the rest still decode, while the tombstone is kept, so the
  // trimming falls on members.
  EXPECT_LT(seed.members.size(), members.size());
  EXPECT_EQ(seed.tombstones.size(), 1u);
}

TEST(ClaimedStep, FloorsAtZero) {
  // 29 s is step 0, and one step back would be negative; in unsigned arithmetic it would wrap to a
  // huge step. 60 s is step 2, so one back gives 1.
  EXPECT_EQ(claimed_step(29, 1), 0u);
  EXPECT_EQ(claimed_step(60, 1), 1u);
  EXPECT_EQ(claimed_step(60, 0), 2u);
}

}  // namespace
}  // namespace qiv::pairing
