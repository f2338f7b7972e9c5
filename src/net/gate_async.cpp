#include "net/gate_async.h"

#include <algorithm>

#include "net/pair_crypto.h"
#include "net/peer_quic.h"

namespace qiv::peerquic {

namespace {

// One gate in progress; each asynchronous call holds it until its completion ran.
struct Run : std::enable_shared_from_this<Run> {
  Run(const endpoint::Endpoint& own, endpoint::Connection c, std::vector<seedproofx::SubnetKeys> k,
      std::shared_ptr<const seedproofx::GateHooks> h, endpoint::Deadline d, Post p, GateDone g)
      : conn(std::move(c)),
        keys(std::move(k)),
        hooks(std::move(h)),
        deadline(d),
        post(std::move(p)),
        done(std::move(g)),
        steps(seedproofx::GateParams{remote_id(conn), endpoint::own_pubkey(own), seedproofx::SeedProofRole::Acceptor},
              keys, hooks.get()) {}
  ~Run() {
    paircrypto::wipe(buf);
    for (auto& k : keys) paircrypto::wipe(k.seed);
  }

  endpoint::Connection conn;
  std::vector<seedproofx::SubnetKeys> keys;
  std::shared_ptr<const seedproofx::GateHooks> hooks;
  endpoint::Deadline deadline;
  Post post;
  GateDone done;
  seedproofx::AcceptorSteps steps;
  endpoint::Stream stream;
  std::string buf;     // what the peer sent that no frame took yet
  bool ended = false;  // the peer's side ended or broke: no more reads

  void start() {
    if (!steps.wants_frame()) return post([self = shared_from_this()] { self->finish_with(std::nullopt); });
    // What has arrived already is taken at once: each asynchronous call costs a hand-off
    // to the endpoint's thread and one back, which a loaded endpoint makes slow.
    if (auto now = conn.accept_bi(endpoint::Clock::now()); now || now.error().kind != IoKind::TimedOut)
      return post([self = shared_from_this(), s = std::move(now)]() mutable { self->opened(std::move(s)); });
    conn.accept_bi_async(
        [self = shared_from_this()](IoResult<endpoint::Stream> s) {
          self->post([self, s = std::move(s)]() mutable { self->opened(std::move(s)); });
        },
        deadline);
  }

  // On a posted task from here on.
  void opened(IoResult<endpoint::Stream> s) {
    if (!s) return finish_with(std::nullopt);
    stream = std::move(*s);
    next_frame();
  }

  void next_frame() {
    bool bad = false;
    if (!ended) {
      if (auto frame = seedproofx::take_frame(buf, bad)) return on_frame(std::move(frame));
      if (bad) ended = true;
    }
    if (ended) return on_frame(std::nullopt);
    if (auto got = stream.read(seedproofx::MAX_GATE_FRAME_LEN, endpoint::Clock::now());
        got || got.error().kind != IoKind::TimedOut) {
      took(std::move(got));
      return next_frame();
    }
    stream.read_async(
        seedproofx::MAX_GATE_FRAME_LEN,
        [self = shared_from_this()](IoResult<std::string> got) {
          self->post([self, got = std::move(got)]() mutable {
            self->took(std::move(got));
            self->next_frame();
          });
        },
        deadline);
  }

  void took(IoResult<std::string> got) {
    if (!got || got->empty()) {
      ended = true;
      return;
    }
    buf += *got;
    paircrypto::wipe(*got);
  }

  void on_frame(std::optional<std::string> frame) {
    auto step = steps.feed(std::move(frame));
    if (frame) paircrypto::wipe(*frame);
    // The step's frames as one write, then what follows it.
    auto then = [self = shared_from_this(), must = step.must_send, more = step.more](bool ok) {
      if (!ok && must) return self->finish_with(std::nullopt);
      if (more) return self->next_frame();
      self->finish_with(self->steps.result());
    };
    if (step.send.empty()) return then(true);
    std::string out;
    for (auto& f : step.send) {
      out += f;
      paircrypto::wipe(f);
    }
    stream.write_async(
        std::move(out),
        [self = shared_from_this(), then](IoResult<> w) { self->post([then, ok = w.has_value()] { then(ok); }); },
        deadline);
  }

  // Ends this side, reads the peer's to its end (so the last frames are not lost to a
  // close right after), then reports.
  void finish_with(std::optional<seedproofx::SubnetSet> result) {
    if (!stream) return done(std::move(result));
    (void)stream.finish();
    drain(std::make_shared<std::optional<seedproofx::SubnetSet>>(std::move(result)),
          std::min(deadline, endpoint::Clock::now() + SETTLE_BOUND));
  }

  void drain(std::shared_ptr<std::optional<seedproofx::SubnetSet>> result, endpoint::Deadline until) {
    for (;;) {
      auto got = stream.read(seedproofx::MAX_GATE_FRAME_LEN, endpoint::Clock::now());
      if (!got && got.error().kind == IoKind::TimedOut && endpoint::Clock::now() < until) break;
      if (!got || got->empty()) return done(std::move(*result));
    }
    stream.read_async(
        seedproofx::MAX_GATE_FRAME_LEN,
        [self = shared_from_this(), result, until](IoResult<std::string> got) {
          self->post([self, result, until, more = got && !got->empty()] {
            if (more) return self->drain(result, until);
            self->done(std::move(*result));
          });
        },
        until);
  }
};

}  // namespace

void accept_gate_async(const endpoint::Endpoint& own, endpoint::Connection conn,
                       std::vector<seedproofx::SubnetKeys> keys, std::shared_ptr<const seedproofx::GateHooks> hooks,
                       endpoint::Deadline deadline, Post post, GateDone done) {
  auto run = std::make_shared<Run>(own, std::move(conn), std::move(keys), std::move(hooks), deadline, std::move(post),
                                   std::move(done));
  run->start();
}

}  // namespace qiv::peerquic
