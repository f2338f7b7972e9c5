// Attached output through the real binary's daemon and the mesh loopback: a full house of
// terminals on one session (a driver and the most viewers a session takes) each receive
// every byte of its output once, in order, with no seq skipped, all of them served at
// once; viewers keep their bytes whole and in order while others leave or stall during a
// flood; and the stream an attach opens is its own, even when a client repeats an op id
// another attachment used. Viewers of this node that map the session's output ring read
// their output there, beside viewers that do not (an older `qiv rc`), and one that falls
// more than the ring behind is told what it missed, as a slow viewer is.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/peer/attach.h"
#include "daemon/local/brain.h"
#include "daemon/broker/broker_live.h"
#include "daemon/local/transport_names.h"
#include "net/ndjson.h"
#include "platform/base64.h"
#include "mesh_util.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One attached terminal, read the way `qiv rc` reads: output records off its stream.
struct Term {
  brain::BrainClient client;
  uint64_t stream = 0;
  wire::AttachReader reader;
  std::string got;
  uint64_t next_seq = 0;
  bool seqs_in_order = true;
  bool ended = false;
  std::optional<attach::RingView> ring;  // the session's output ring, when asked for
  size_t ring_records = 0;
};

class AttachOutput : public ::testing::Test {
 protected:
  TempHome home;
  TempDir work;

  void adapter(const std::string& name, const std::string& body) {
    auto add = add_sh_adapter(home, work.path(), name, body);
    ASSERT_EQ(add.exit_code, 0) << add.err;
  }
  void start(const std::string& adapter_name, const std::string& id) {
    auto r = home.run_qiv({"endpoint", "run", "--adapter", adapter_name, "--id", id, "--start"}, no_color());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  IoResult<brain::BrainClient> client() const {
    return brain::BrainClient::connect_pumped(daemon::broker_socket_name(home.path().string()), brain::now_stamp(),
                                              10s);
  }
  std::optional<uint64_t> session_of(brain::BrainClient& c, const std::string& id) const {
    auto sessions = c.sessions();
    if (!sessions) return std::nullopt;
    for (const auto& s : *sessions)
      if (s.endpoint == id) return s.session_id;
    return std::nullopt;
  }
  // Attaches over the loopback with `op` as the stream-open op id.
  // raw: as `qiv rc` asks, raw output records on raw stream frames.
  // ring: and reads the session's output ring, as `qiv rc --view` does.
  IoResult<Term> attach(const std::string& id, wire::AttachIntent intent, uint64_t op, bool raw = false,
                        bool ring = false) const {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    auto session = session_of(*c, id);
    if (!session) return io_fail(IoKind::NotFound, "no session for " + id);
    auto d = c->net_dial_loopback();
    if (!d) return std::unexpected(d.error());
    std::optional<attach::RingView> view;
    if (ring) {
      view = attach::RingView::map(daemon::broker_socket_name(home.path().string()), *session);
      if (!view) return io_fail(IoKind::Other, "the broker offered no output ring");
    }
    auto stream = attach::open_remote(*c, d->conn_id, *session, 0, op, intent, std::nullopt, raw, false, ring);
    if (!stream) return std::unexpected(stream.error());
    if (auto s = c->subscribe_stream(*stream, 0, raw); !s) return std::unexpected(s.error());
    return Term{std::move(*c), *stream, {}, {}, 0, true, false, std::move(view), 0};
  }
};

// Reads what has come for the terminal; false once its stream failed or ended.
bool pump(Term& t, std::chrono::milliseconds wait) {
  auto ev = t.client.read_event(wait);
  if (!ev) return ev.error().kind == IoKind::TimedOut;
  if (const auto* d = ev->as<msg::NetStreamData>(); d && d->stream_id == t.stream) {
    auto chunk = [&](uint64_t seq, std::string_view bytes) {
      if (seq != t.next_seq) t.seqs_in_order = false;
      t.next_seq = seq + 1;
      t.got += bytes;
      return true;
    };
    auto record = [&](wire::AttachRecord&& rec) {
      if (const auto* o = std::get_if<wire::AttachOutput>(&rec)) {
        auto bytes = base64::decode(o->data_b64);
        return bytes && chunk(o->seq, *bytes);
      }
      if (const auto* g = std::get_if<wire::AttachRingOutput>(&rec)) {
        ++t.ring_records;
        std::string bytes;
        // What the ring no longer held shows as the notice, as `qiv rc` shows it.
        if (!t.ring || (!t.ring->take(*g, bytes) && bytes.empty())) {
          t.next_seq = g->seq + 1;
          return true;
        }
        return chunk(g->seq, bytes);
      }
      if (std::holds_alternative<wire::AttachExit>(rec)) t.ended = true;
      return true;
    };
    if (!t.reader.feed(ev->data, record, chunk)) return false;
  } else if (const auto* e = ev->as<msg::NetStreamEof>(); e && e->stream_id == t.stream) {
    t.ended = true;
    return false;
  }
  return true;
}

// Reads the terminal until it has as much as `want` (or `limit` passed), then checks it
// got exactly `want`, its seqs in order.
void expect_all(Term& t, const std::string& want, Clock::time_point limit, const std::string& who) {
  while (t.got.size() < want.size() && Clock::now() < limit)
    if (!pump(t, 200ms)) break;
  EXPECT_EQ(t.got.size(), want.size()) << who;
  EXPECT_TRUE(t.got == want) << who << " got other bytes";
  EXPECT_TRUE(t.seqs_in_order) << who;
}

std::string numbers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST_F(AttachOutput, ADriverAndAFullHouseOfViewersEachGetEveryByteInOrder) {
  const fs::path go = work.path() / "go";
  // Raw and without echo, so the bytes arrive as the program wrote them.
  adapter("flood", "stty raw -echo; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; seq 1 200000; exec sleep 600");
  start("flood", "f1");
  std::vector<Term> terms;
  // One driver and as many viewers as a session takes: more than any one peer's streams
  // the dispatcher serves at once, all of them from this node; every other one reads
  // raw output records (as `qiv rc` does), the rest the base64 records; of the raw
  // viewers every other one reads the session's output ring (as `qiv rc --view` does).
  // The driver asks for the ring too, and keeps its output on the stream.
  const auto ringed = [](size_t i) { return i > 0 && i % 4 == 0; };
  for (size_t i = 0; i <= broker::kViewerCap; ++i) {
    auto t = attach("f1", i == 0 ? wire::AttachIntent::Control : wire::AttachIntent::Viewer, 9'000 + i, i % 2 == 0,
                    i == 0 || ringed(i));
    ASSERT_TRUE(t) << i << ": " << t.error().message;
    terms.push_back(std::move(*t));
  }
  write_file(go, "");
  const std::string want = numbers(200000);
  const auto limit = Clock::now() + 120s;
  for (size_t i = 0; i < terms.size(); ++i) {
    Term& t = terms[i];
    expect_all(t, want, limit, fmt::format("terminal {} (stream {})", i, t.stream));
    // The ring's readers had their chunks as ring records; nobody else got one.
    if (ringed(i))
      EXPECT_GT(t.ring_records, 0u) << "terminal " << i;
    else
      EXPECT_EQ(t.ring_records, 0u) << "terminal " << i;
    (void)t.client.net_stream_send(t.stream, "", std::nullopt, true);
  }
}

// A viewer that maps the output ring and reads nothing while a flood longer than the ring
// goes by (its records wait in its own memory) finds the first chunks overwritten: it is
// shown the skipped-output notice where they were, and the rest whole and in order. A
// viewer beside it on the socket road gets every byte. A session that does not exist has
// no ring to map (as a broker that offers none: the attach then asks for none).
TEST_F(AttachOutput, AViewerThatFallsMoreThanTheRingBehindIsShownTheNoticeAndTheRest) {
  const fs::path go = work.path() / "go";
  constexpr int kLines = 8'000'000;  // about 61 MB, more than the 32 MiB ring
  adapter("flood", "stty raw -echo; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; seq 1 " +
                       std::to_string(kLines) + "; exec sleep 600");
  start("flood", "f3");
  auto slow = attach("f3", wire::AttachIntent::Viewer, 49'000, true, true);
  ASSERT_TRUE(slow) << slow.error().message;
  auto plain = attach("f3", wire::AttachIntent::Viewer, 49'001, true);
  ASSERT_TRUE(plain) << plain.error().message;
  write_file(go, "");
  const std::string want = numbers(kLines);
  const auto limit = Clock::now() + 240s;
  expect_all(*plain, want, limit, "the socket road's viewer");
  EXPECT_EQ(plain->ring_records, 0u);
  const std::string last = "\n" + std::to_string(kLines) + "\n";
  while (!slow->got.ends_with(last) && Clock::now() < limit)
    if (!pump(*slow, 200ms)) break;
  EXPECT_GT(slow->ring_records, 0u);
  // Pieces between notices, each a run of the flood in order, the last one its end.
  auto notices = runs_between_notices(slow->got, want, wire::kViewerSkippedNotice);
  ASSERT_TRUE(notices) << notices.error();
  EXPECT_GE(*notices, 1u);
  EXPECT_LT(slow->got.size(), want.size());
  (void)slow->client.net_stream_send(slow->stream, "", std::nullopt, true);
  (void)plain->client.net_stream_send(plain->stream, "", std::nullopt, true);
  EXPECT_FALSE(attach::RingView::map(daemon::broker_socket_name(home.path().string()), 987654321));
}

// A driver and a full house of viewers are all served at once: no terminal of the 33
// waits for another to leave (the node's terminals on one session are not held to the
// cap of a peer's other streams). The driver's line reaches every one of them while all
// are still attached.
TEST_F(AttachOutput, ADriverAndAFullHouseOfViewersAreServedAtOnce) {
  adapter("echo", "stty raw -echo; exec cat");
  start("echo", "e1");
  std::vector<Term> terms;
  for (size_t i = 0; i <= broker::kViewerCap; ++i) {
    auto t = attach("e1", i == 0 ? wire::AttachIntent::Control : wire::AttachIntent::Viewer, 19'000 + i, true);
    ASSERT_TRUE(t) << i << ": " << t.error().message;
    terms.push_back(std::move(*t));
  }
  const std::string line = "the-whole-house-sees-this";
  ASSERT_TRUE(attach::send_input(terms[0].client, terms[0].stream, line, 1));
  const auto limit = Clock::now() + 60s;
  std::vector<bool> seen(terms.size(), false);
  for (size_t left = terms.size(); left > 0 && Clock::now() < limit;)
    for (size_t i = 0; i < terms.size(); ++i) {
      if (seen[i]) continue;
      if (!pump(terms[i], 10ms)) continue;
      if (terms[i].got.find(line) != std::string::npos) {
        seen[i] = true;
        --left;
      }
    }
  for (size_t i = 0; i < terms.size(); ++i) EXPECT_TRUE(seen[i]) << "terminal " << i << " (stream " << terms[i].stream << ")";
  for (auto& t : terms) (void)t.client.net_stream_send(t.stream, "", std::nullopt, true);
}

// Terminals that stop reading hold up neither the session nor the others: with the
// driver and one viewer reading nothing, the viewers that read get every byte of a
// flood (more than a stuck terminal's queue and socket hold) in order, and the
// session's output goes on past the stuck ones.
TEST_F(AttachOutput, TerminalsThatStopReadingHoldUpNeitherTheSessionNorTheOthers) {
  const fs::path go = work.path() / "go";
  constexpr int kLines = 6'000'000;  // about 47 MB
  adapter("flood", "stty raw -echo; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; seq 1 " +
                       std::to_string(kLines) + "; exec sleep 600");
  start("flood", "f2");
  auto driver = attach("f2", wire::AttachIntent::Control, 29'000, true);
  ASSERT_TRUE(driver) << driver.error().message;
  std::vector<Term> terms;
  for (int i = 0; i < 3; ++i) {
    auto t = attach("f2", wire::AttachIntent::Viewer, 29'001 + i, true);
    ASSERT_TRUE(t) << i << ": " << t.error().message;
    terms.push_back(std::move(*t));
  }
  // terms[0] reads nothing from here on, nor does the driver.
  write_file(go, "");
  const std::string want = numbers(kLines);
  const auto limit = Clock::now() + 180s;
  for (size_t i = 1; i < terms.size(); ++i) expect_all(terms[i], want, limit, fmt::format("viewer {}", i));
  for (auto& t : terms) (void)t.client.net_stream_send(t.stream, "", std::nullopt, true);
  (void)driver->client.net_stream_send(driver->stream, "", std::nullopt, true);
}

// Twenty viewers written to during a flood that comes in bursts: while it flows, the
// first four leave and one stops reading. Every other viewer still gets every byte, in
// order.
TEST_F(AttachOutput, ViewersKeepTheirOrderWhileOthersLeaveOrStallDuringAFlood) {
  const fs::path go = work.path() / "go";
  constexpr int kBursts = 20, kPerBurst = 100'000;
  adapter("bursts", "stty raw -echo; while [ ! -e " + go.string() + " ]; do sleep 0.01; done; i=0; while [ $i -lt " +
                        std::to_string(kBursts) + " ]; do seq $((i*" + std::to_string(kPerBurst) + "+1)) $(((i+1)*" +
                        std::to_string(kPerBurst) + ")); i=$((i+1)); sleep 0.05; done; exec sleep 600");
  start("bursts", "b1");
  constexpr size_t kViewers = 20, kLeaving = 4, kStalled = 9;
  std::vector<Term> terms;
  for (size_t i = 0; i < kViewers; ++i) {
    auto t = attach("b1", wire::AttachIntent::Viewer, 39'000 + i, true);
    ASSERT_TRUE(t) << i << ": " << t.error().message;
    terms.push_back(std::move(*t));
  }
  write_file(go, "");
  const std::string want = numbers(kBursts * kPerBurst);
  const auto limit = Clock::now() + 120s;
  for (size_t i = 0; i < kLeaving; ++i) {
    Term& t = terms[i];
    while (t.got.size() < want.size() / 4 && Clock::now() < limit)
      if (!pump(t, 200ms)) break;
    EXPECT_GE(t.got.size(), want.size() / 4) << "viewer " << i;
    (void)t.client.net_stream_send(t.stream, "", std::nullopt, true);
  }
  for (size_t i = kLeaving; i < terms.size(); ++i)
    if (i != kStalled) expect_all(terms[i], want, limit, fmt::format("viewer {}", i));
  for (size_t i = kLeaving; i < terms.size(); ++i) (void)terms[i].client.net_stream_send(terms[i].stream, "", std::nullopt, true);
}

// `qiv rc --view` off a terminal maps its session's output ring (the ring is in its
// memory map while it watches) and writes a flood whole and in order, then the end.
TEST_F(AttachOutput, AViewerProcessReadsTheRingAndWritesTheFloodWholeAndInOrder) {
  const fs::path go = work.path() / "go", out = work.path() / "out.txt", pid_file = work.path() / "viewer.pid";
  adapter("flood", "stty raw -echo; echo up; while [ ! -e " + go.string() +
                       " ]; do sleep 0.01; done; seq 1 500000; exit 0");
  start("flood", "f4");
  RunOptions o = no_color();
  o.env["QIV_HOME"] = home.path().string();
  o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "QIV_API_TOKEN"};
  RunResult r;
  std::thread viewer([&] {
    r = run({"sh", "-c", "echo $$ > " + pid_file.string() + "; exec " + qiv_binary() + " rc f4 --view < /dev/null > " +
                             out.string()},
            o);
  });
  ASSERT_TRUE(eventually([&] { return contains(file_or_empty(out), "up"); })) << file_or_empty(out);
  const std::string maps = file_or_empty(fs::path("/proc") / std::to_string(std::stoi(file_or_empty(pid_file))) / "maps");
  EXPECT_TRUE(contains(maps, "qiv-output-ring")) << maps;
  write_file(go, "");
  viewer.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string want = "up\n" + numbers(500000) + "\r\n[session 'f4' ended (Some(0))]\n";
  const std::string got = file_or_empty(out);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << got.substr(0, 200);
}

TEST_F(AttachOutput, AStreamOpenOpIdAnotherAttachmentUsedIsRefused) {
  adapter("quiet", "stty raw -echo; echo up; exec sleep 600");
  start("quiet", "q1");
  auto first = attach("q1", wire::AttachIntent::Control, 4'242);
  ASSERT_TRUE(first) << first.error().message;
  auto again = attach("q1", wire::AttachIntent::Viewer, 4'242);
  ASSERT_FALSE(again) << "a second attachment was handed stream " << again->stream << " (the first has "
                      << first->stream << ")";
  EXPECT_EQ(again.error().kind, IoKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "op id 4242 already opened stream " + std::to_string(first->stream) +
                                       ": an attach needs a fresh op id");
  // The first attachment is untouched: its output still arrives.
  for (int i = 0; i < 60 && !contains(first->got, "up"); ++i)
    if (!pump(*first, 1s)) break;
  EXPECT_TRUE(contains(first->got, "up")) << first->got;
  auto fresh = attach("q1", wire::AttachIntent::Viewer, 4'243);
  EXPECT_TRUE(fresh) << fresh.error().message;
}

}  // namespace
}  // namespace qiv::testing
