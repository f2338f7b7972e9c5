// The pairing pieces together over a real socket pair: a joiner and a host speak the
// ceremony's frames, run SPAKE2 with their codes and confirm keys, each on its own
// thread. Only the host's check of the joiner's tag lets the seed go out.
#include <sys/socket.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "net/pair_code.h"
#include "net/pair_frames.h"
#include "net/spake2.h"

namespace qiv::pairing {
namespace {

// Adds the finish() that pairing_send_abort calls on its stream. Shutting the sending side alone
// lets the peer read what is already sent and then see the end, while this side can still read.
struct SockStream {
  FdStream s;
  IoResult<> write_all(std::string_view b) { return s.write_all(b); }
  IoResult<> read_exact(char* out, size_t n) { return s.read_exact(out, n); }
  IoResult<> finish() {
    if (shutdown(s.fd(), SHUT_WR) != 0) return std::unexpected(io_error_from_errno(errno));
    return {};
  }
};

// A fixed secret byte gives the same key pair on each run, so both threads can name both
// identities without exchanging them.
identity::PublicKey key_of(uint8_t b) {
  identity::SecretKey s;
  s.bytes.fill(b);
  return identity::public_key(s);
}

const identity::PublicKey kJoiner = key_of(0x11);
const identity::PublicKey kHost = key_of(0x22);
constexpr uint64_t kEpoch = 4;
constexpr uint64_t kStep = 58000000;

TotpSeed subnet_seed() {
  TotpSeed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x30 + i);
  return s;
}

// Reads one frame and insists on type F. Abort is tested first so that the peer's reason becomes
// the error, instead of a complaint about an unexpected frame; the subnet is used for wording that
// error.
template <class F>
PairResult<F> expect_frame(SockStream& s, std::string_view kind, std::string_view subnet) {
  auto f = pairing_frame_read(s);
  if (!f) return std::unexpected(f.error());
  if (auto* a = std::get_if<frame::Abort>(&*f)) return std::unexpected(abort_to_error(a->reason, a->value, subnet));
  if (auto* want = std::get_if<F>(&*f)) return *want;
  return std::unexpected(frame_expect(kind, *f));
}

// Expands to two statements and leaves `var` in scope, so it needs a braced block and a fresh name
// for each use there.
#define TRY(var, expr)                                   \
  auto var = (expr);                                     \
  if (!var) return std::unexpected(var.error())

// The joiner's order is Hello out, Announce in, Spake1 out, Spake2 in, Confirm out, Done in, Seed
// in. host() mirrors it, and a step moved on one side alone leaves an end with the wrong frame or
// waiting.
PairResult<frame::Seed> joiner(SockStream& s, std::string_view code) {
  TRY(w1, pairing_frame_write(s, encode_hello("lab", kStep, Intro{"desk", "m-1"})));
  TRY(announce, expect_frame<frame::Announce>(s, "Announce", "lab"));
  // Both sides must build the same transcript, with the joiner's key before the host's. The epoch
  // comes from the Announce frame, which is why this waits for it.
  const PairTranscript t{"lab", announce->epoch, kStep, kJoiner, kHost};
  auto start = spake_start_initiator(t, code);
  TRY(w2, pairing_frame_write(s, encode_spake1(start.msg)));
  TRY(reply, expect_frame<frame::Spake2>(s, "Spake2", "lab"));
  // The host's tag is checked before the joiner sends its own. A wrong code is found here, and the
  // Abort releases the host from its wait for Confirm.
  auto fin = spake_finish_initiator(start.state, reply->msg, pairbytes::view(reply->tag));
  if (!fin) {
    TRY(w, pairing_send_abort(s, ABORT_BAD_CONFIRM, 0));
    return std::unexpected(PairingError::spake_error(fin.error()));
  }
  TRY(w3, pairing_frame_write(s, encode_confirm(fin->tag)));
  TRY(done, expect_frame<frame::Done>(s, "Done", "lab"));
  if (!done->ok) return std::unexpected(PairingError::spake_error(SpakeError::confirm_failed()));
  auto seed = pairing_frame_read(s);
  if (!seed) return std::unexpected(seed.error());
  if (auto* sf = std::get_if<frame::Seed>(&*seed)) return *sf;
  return std::unexpected(frame_expect("Seed", *seed));
}

PairResult<> host(SockStream& s) {
  TRY(hello, expect_frame<frame::Hello>(s, "Hello", ""));
  // The host derives the code from its own seed at the step the joiner named, so neither side
  // reads a clock here.
  const std::string password = totp_code_at_step(subnet_seed(), hello->step);
  TRY(w1, pairing_frame_write(s, encode_announce(kEpoch)));
  TRY(spake1, expect_frame<frame::Spake1>(s, "Spake1", hello->subnet));
  const PairTranscript t{hello->subnet, kEpoch, hello->step, kJoiner, kHost};
  auto reply = spake_respond(t, password, spake1->msg);
  if (!reply) {
    TRY(w, pairing_send_abort(s, ABORT_KEY_EXCHANGE, 0));
    return std::unexpected(PairingError::spake_error(reply.error()));
  }
  TRY(w2, pairing_frame_write(s, encode_spake2(reply->msg, reply->tag)));
  TRY(confirm, expect_frame<frame::Confirm>(s, "Confirm", hello->subnet));
  auto done = spake_check_confirm(reply->state, pairbytes::view(confirm->tag));
  // Done goes out for a failed check too, so the joiner gets an answer. The return on the next
  // line must stay ahead of the Seed frame: it is what keeps the seed from a joiner whose tag did
  // not match.
  TRY(w3, pairing_frame_write(s, encode_done(done.has_value())));
  if (!done) return std::unexpected(PairingError::spake_error(done.error()));
  TRY(w4, pairing_frame_write(s, encode_seed(subnet_seed(), kEpoch, {}, {})));
  return {};
}

struct Outcome {
  PairResult<frame::Seed> joined;
  PairResult<> hosted;
};

// Runs both roles to their end. Each closes its sending side when it returns, early or not, so
// that the other one reads an end of stream instead of blocking for good.
Outcome pair(std::string_view code) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SockStream j{FdStream(Fd(fds[0]))}, h{FdStream(Fd(fds[1]))};
  PairResult<> hosted;
  std::thread host_thread([&] {
    hosted = host(h);
    (void)h.finish();
  });
  auto joined = joiner(j, code);
  (void)j.finish();
  // `hosted` and `h` belong to this frame and are used by the thread, so the join must come before
  // the result is moved out.
  host_thread.join();
  return {std::move(joined), std::move(hosted)};
}

TEST(PairExchange, RightCodeHandsOverTheSeed) {
  auto out = pair(totp_code_at_step(subnet_seed(), kStep));
  ASSERT_TRUE(out.joined) << out.joined.error().message();
  ASSERT_TRUE(out.hosted) << out.hosted.error().message();
  EXPECT_EQ(out.joined->seed, subnet_seed());
  EXPECT_EQ(out.joined->epoch, kEpoch);
}

TEST(PairExchange, WrongCodeFailsBothSidesAtKeyConfirmation) {
  std::string code = totp_code_at_step(subnet_seed(), kStep);
  // Changes the last digit and keeps six digits: '9' turns to '0', any other goes up by one, so
  // the code is sure to differ.
  code[5] = code[5] == '9' ? '0' : static_cast<char>(code[5] + 1);
  auto out = pair(code);
  ASSERT_FALSE(out.joined);
  ASSERT_FALSE(out.hosted);
  EXPECT_EQ(out.joined.error().message(), "key confirmation failed — pairing aborted");
  // The host learns it from the joiner's Abort while waiting for Confirm.
  EXPECT_EQ(out.hosted.error().message(), "key confirmation failed — pairing aborted");
}

// Whatever the password, a right code pairs: the blinding elements and every message
// stay in the prime-order group.
TEST(PairExchange, ManyCodesAgree) {
  // Calls the exchange functions directly, without frames. The codes run from 000000 through
  // 061543 up to 15 * 61543 = 923145, zero-padded to six digits, and the step changes along with
  // them.
  for (int i = 0; i < 16; ++i) {
    const PairTranscript t{"lab", 1, static_cast<uint64_t>(i), kJoiner, kHost};
    const std::string code = fmt::format("{:06}", i * 61543);
    auto start = spake_start_initiator(t, code);
    auto reply = spake_respond(t, code, start.msg);
    ASSERT_TRUE(reply) << code << ": " << reply.error().message();
    auto fin = spake_finish_initiator(start.state, reply->msg, pairbytes::view(reply->tag));
    ASSERT_TRUE(fin) << code << ": " << fin.error().message();
    EXPECT_TRUE(spake_check_confirm(reply->state, pairbytes::view(fin->tag))) << code;
  }
}

}  // namespace
}  // namespace qiv::pairing
