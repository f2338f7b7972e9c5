#include "net/pair_host.h"

#include <optional>

#include "net/pair_code.h"
#include "net/spake2.h"

namespace qiv::pairing {

namespace {

// The code of the claimed step, wiped however the ceremony ends.
struct WipedText {
  std::string text;
  ~WipedText() { paircrypto::wipe(text); }
};

// The joiner's next frame as F; any Abort from it means it gave up on the keys.
template <class F>
PairResult<F> await_joiner(peerlink::Stream& s, std::string_view kind) {
  auto f = pairing_frame_read(s);
  if (!f) return std::unexpected(f.error());
  if (auto* want = std::get_if<F>(&*f)) return std::move(*want);
  if (std::holds_alternative<frame::Abort>(*f))
    return std::unexpected(PairingError::spake_error(SpakeError::confirm_failed()));
  return std::unexpected(frame_expect(kind, *f));
}

// The ceremony after admission; the caller does the limiter's bookkeeping on its outcome.
PairResult<> ceremony(peerlink::Stream& s, const HostParams& p, const identity::PublicKey& joiner,
                      const frame::Hello& hello, const subnet::SubnetRecord& record, const roster::RosterStore& roster) {
  // An abort whose write fails ends with the writer's error instead.
  auto refuse = [&](uint8_t reason, PairingError err) -> PairResult<> {
    if (auto w = pairing_send_abort(s, reason, 0); !w) return w;
    return std::unexpected(std::move(err));
  };

  const roster::RosterStore held = roster.for_subnet(hello.subnet);
  if (!within_step_window(totp_step(p.now).step, hello.step))
    return refuse(ABORT_TOTP_STEP, PairingError::totp_step());
  auto seed = record.seed_bytes();
  if (!seed) return refuse(ABORT_KEY_EXCHANGE, PairingError::protocol("stored seed is malformed"));
  paircrypto::Secret<TOTP_SEED_LEN> seed_secret(*seed);
  paircrypto::wipe(seed->data(), seed->size());
  WipedText password{totp_code_at_step(seed_secret.bytes, hello.step)};

  if (auto w = pairing_frame_write(s, encode_announce(record.epoch)); !w) return w;
  auto spake1 = await_joiner<frame::Spake1>(s, "Spake1");
  if (!spake1) return std::unexpected(spake1.error());
  const PairTranscript transcript{hello.subnet, record.epoch, hello.step, joiner, p.own_key};
  auto reply = spake_respond(transcript, password.text, spake1->msg);
  if (!reply) return refuse(ABORT_KEY_EXCHANGE, PairingError::spake_error(reply.error()));
  if (auto w = pairing_frame_write(s, encode_spake2(reply->msg, reply->tag)); !w) return w;

  auto confirm = await_joiner<frame::Confirm>(s, "Confirm");
  if (!confirm) return std::unexpected(confirm.error());
  if (auto ok = spake_check_confirm(reply->state, pairbytes::view(confirm->tag)); !ok) {
    if (auto w = pairing_frame_write(s, encode_done(false)); !w) return w;
    (void)s.finish();
    return std::unexpected(PairingError::spake_error(ok.error()));
  }
  if (auto w = pairing_frame_write(s, encode_done(true)); !w) return w;
  std::string body = encode_seed_fitting(seed_secret.bytes, record.epoch, held.members, held.tombstones);
  auto w = pairing_frame_write(s, body);
  paircrypto::wipe(body);
  // The stream's end is the caller's: the joiner may hear it only once the caller has
  // recorded the joiner.
  return w;
}

// A stream whose first byte was read already: it is handed back first.
class AfterFirstByte final : public peerlink::Stream {
 public:
  AfterFirstByte(peerlink::Stream& s, char first) : s_(s), first_(first) {}
  IoResult<> write_all(std::string_view bytes) override { return s_.write_all(bytes); }
  IoResult<size_t> read_some(char* out, size_t len) override {
    if (!first_ || len == 0) return s_.read_some(out, len);
    *out = *first_;
    first_.reset();
    return 1;
  }
  IoResult<> finish() override { return s_.finish(); }

 private:
  peerlink::Stream& s_;
  std::optional<char> first_;
};

// The joiner's word once it has the seed: the end of its stream when it took it. Any
// frame instead (its Abort when it refused the seed) or a broken stream means it did not.
PairResult<> joiner_took_seed(peerlink::Stream& s) {
  char first = 0;
  auto got = s.read_some(&first, 1);
  if (!got) return std::unexpected(PairingError::io("awaiting the joiner's end: " + got.error().message));
  if (*got == 0) return {};
  AfterFirstByte rest(s, first);
  auto f = pairing_frame_read(static_cast<peerlink::Stream&>(rest));
  if (!f) return std::unexpected(f.error());
  if (std::holds_alternative<frame::Abort>(*f))
    return std::unexpected(PairingError::protocol("the joiner refused the seed"));
  return std::unexpected(frame_expect("the end of the stream", *f));
}

}  // namespace

std::string encode_seed_fitting(const TotpSeed& seed, uint64_t epoch, std::vector<roster::RosterEntry> members,
                                std::vector<roster::Tombstone> tombstones) {
  std::string body = encode_seed(seed, epoch, members, tombstones);
  while (body.size() > MAX_PAIR_FRAME_LEN && (!members.empty() || !tombstones.empty())) {
    // Halving keeps the re-encodings few however large the roster.
    if (!members.empty())
      members.resize(members.size() / 2);
    else
      tombstones.resize(tombstones.size() / 2);
    paircrypto::wipe(body);
    body = encode_seed(seed, epoch, members, tombstones);
  }
  return body;
}

PairResult<PairedJoiner> pairing_host_run(peerlink::Conn& conn, const HostParams& p,
                                          const subnet::SubnetStore& subnets, const roster::RosterStore& roster,
                                          RateLimiter& limiter) {
  auto accepted = conn.accept_bi();
  if (!accepted) return std::unexpected(PairingError::io("accept_bi: " + accepted.error().message));
  peerlink::Stream& s = **accepted;

  auto joiner = remote_endpoint_id(p.remote_id);
  if (!joiner) return std::unexpected(joiner.error());
  auto first = pairing_frame_read(s);
  if (!first) return std::unexpected(first.error());
  auto* hello = std::get_if<frame::Hello>(&*first);
  if (!hello) return std::unexpected(frame_expect("Hello", *first));

  const subnet::SubnetRecord* record = subnets.get(hello->subnet);
  if (!record) {
    if (auto w = pairing_send_abort(s, ABORT_UNKNOWN_SUBNET, 0); !w) return std::unexpected(w.error());
    return std::unexpected(PairingError::unknown_subnet(hello->subnet));
  }
  if (auto admitted = ratelimit_begin(limiter, hello->subnet, p.now, p.source); !admitted) {
    const RateLimitError& why = admitted.error();
    const bool active = why.kind == RateLimitError::Kind::Active;
    if (auto w = pairing_send_abort(s, active ? ABORT_ACTIVE : ABORT_RATE_LIMITED, active ? 0 : why.retry_after_secs);
        !w)
      return std::unexpected(w.error());
    return std::unexpected(PairingError::refusal(why));
  }

  auto outcome = ceremony(s, p, *joiner, *hello, *record, roster);
  if (!outcome) {
    ratelimit_failure(limiter, hello->subnet, p.now, p.source);
    return std::unexpected(outcome.error());
  }
  // The code was right, whatever the joiner then does with the seed.
  ratelimit_success(limiter, hello->subnet, p.source);
  if (auto taken = joiner_took_seed(s); !taken) return std::unexpected(taken.error());
  return PairedJoiner{identity::pubkey_hex(*joiner), hello->subnet, hello->intro};
}

}  // namespace qiv::pairing
