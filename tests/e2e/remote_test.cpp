// Two machines: two daemons of the real binary in two network namespaces joined by a
// veth pair, members of one subnet (stores written as pairing leaves them). Messages,
// the roster, notifications and rest events cross between them.
#include "proto/event.h"
#include "two_machines.h"

namespace {

using namespace qiv::testing::two_machines;

// One part of a long delivery as printed: "<EVENT-PART seq=\"k/n\" id=\"…\"…>piece</EVENT-PART>".
struct Part {
  int seq = 0, of = 0;
  std::string id, piece;
};

std::vector<Part> parts_of(const std::string& text) {
  std::vector<Part> parts;
  const std::regex head("^<EVENT-PART seq=\"([0-9]+)/([0-9]+)\" id=\"([0-9a-f]+)\"[^>]*>");
  constexpr std::string_view kClose = "</EVENT-PART>";
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = text.substr(at, nl - at);
    std::smatch m;
    if (!std::regex_search(line, m, head) || !line.ends_with(kClose)) continue;
    const size_t open = static_cast<size_t>(m.length(0));
    parts.push_back({std::stoi(m[1]), std::stoi(m[2]), m[3], line.substr(open, line.size() - open - kClose.size())});
  }
  return parts;
}

// At least `size` bytes of text that JSON escapes on the wire (quotes, backslashes, a
// slash) and of characters beyond ASCII, two, three and four bytes long, between markers.
std::string escaped_and_wide_text(size_t size) {
  const std::string_view pieces[] = {"say \"hi\" ", "C:\\dir\\ ", "a/b ", "caf\xC3\xA9 ", "\xD0\x96\xD1\x83\xD0\xBA ",
                                     "\xE2\x82\xAC" "5 ", "\xE6\x97\xA5\xE6\x9C\xAC ", "\xF0\x9F\x98\x80 ", "plain words "};
  std::string body = "BEGIN-";
  uint32_t x = 2463534242u;
  while (body.size() < size) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    body += pieces[x % std::size(pieces)];
  }
  return body + "-END";
}

// The listener prints a long body as parts, each once and in order, that join to exactly
// `body` as its envelope writes it (its `&`, `<`, `>` and `"` as entities), and nothing of
// it a second time a moment later.
void expect_parts_join_to(Bg& listener, const std::string& sent, std::chrono::seconds within) {
  const std::string body = qiv::event::escape_body(sent);
  ASSERT_TRUE(eventually(
      [&] {
        // Done once the last line printed is the last part.
        const std::string text = listener.text();
        const size_t last = text.size() > 1 ? text.rfind('\n', text.size() - 2) : std::string::npos;
        if (text.empty() || text.back() != '\n') return false;
        auto tail = parts_of(text.substr(last == std::string::npos ? 0 : last + 1));
        return !tail.empty() && tail.back().seq == tail.back().of;
      },
      within))
      << listener.text().size() << " bytes printed of about " << body.size();
  std::this_thread::sleep_for(1s);
  const auto parts = parts_of(listener.text());
  ASSERT_FALSE(parts.empty());
  const int of = parts.front().of;
  EXPECT_GT(of, static_cast<int>(body.size() / 1024)) << "a body this long is cut into parts";
  ASSERT_EQ(static_cast<int>(parts.size()), of) << "each part once";
  std::string joined;
  for (int k = 0; k < of; ++k) {
    EXPECT_EQ(parts[k].seq, k + 1);
    EXPECT_EQ(parts[k].of, of);
    EXPECT_EQ(parts[k].id, parts.front().id);
    joined += parts[k].piece;
  }
  EXPECT_TRUE(joined == body) << "joined " << joined.size() << " bytes, sent " << body.size();
}

TEST_F(TwoMachines, MessagesRosterNotificationsAndRestCrossTheMesh) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  const auto bound = std::chrono::steady_clock::now();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.qiv({"endpoint", "list"}).out << a_.log() << b_.log();
  const auto shown_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - bound);
  RecordProperty("endpoint_list_after_bind_ms", static_cast<int>(shown_ms.count()));
  EXPECT_LE(shown_ms.count(), 2000) << "bob reached A's listing " << shown_ms.count() << " ms after its bind";

  auto sent = a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, "hello from A");
  EXPECT_EQ(sent.exit_code, 0) << sent.err << b_.log();
  EXPECT_EQ(sent.out, "SENT:bob@" + b_.node.substr(0, 8) + "\n");
  EXPECT_EQ(sent.err, "") << "a remote send prints its result line and nothing else";
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "hello from A</EVENT>"); })) << bob.text();
  // Named without its node, bob is refused with the target that reaches it, and sent
  // there it arrives.
  auto bare = a_.qiv({"send", "bob", "--from", "alice"}, "by the named target");
  EXPECT_EQ(bare.exit_code, 1);
  std::smatch named;
  ASSERT_TRUE(std::regex_match(
      bare.err, named, std::regex("UNKNOWN_TARGET:bob: no such endpoint on this node; '(bob@[^']+)' is on node .+\n")))
      << bare.err;
  auto retried = a_.qiv({"send", named[1].str(), "--from", "alice"}, "by the named target");
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "by the named target</EVENT>"); })) << bob.text();
  // A body that is not UTF-8 arrives as the text a listener on A's own node gets.
  auto odd = a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, "caf\xE9 \xFF\xFEok");
  EXPECT_EQ(odd.out, "SENT:bob@" + b_.node.substr(0, 8) + "\n") << odd.err;
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), ">caf\uFFFD \uFFFD\uFFFDok</EVENT>"); })) << bob.text();
  // A body too large for one request to the broker is refused at once, never retried.
  auto huge = a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, std::string(17 << 20, 'x'));
  EXPECT_EQ(huge.exit_code, 1) << huge.err;
  EXPECT_TRUE(contains(huge.err, "message too large to carry to another node (frame too large: ")) << huge.err;
  // alice is no endpoint of A's registry on B: B shows her with A's node.
  EXPECT_TRUE(contains(bob.text(), "from=\"alice@" + a_.node.substr(0, 8) + "\"")) << bob.text();
  // alice is no endpoint anywhere: a reply to her is refused with one line saying so.
  auto reply = b_.qiv({"send", "--reply-to", "alice@" + a_.node.substr(0, 8), "--from", "bob"}, "back to you");
  EXPECT_EQ(reply.exit_code, 1);
  EXPECT_TRUE(reply.err.starts_with("NO_REPLY:alice@" + a_.node.substr(0, 8) + ": ")) << reply.err;

  // The label both machines carry (one host name) picks B while only B holds bob; once A
  // holds a bob too, it names two nodes and is refused with copy-paste candidates.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(a_.qiv({"send", std::string("bob@") + host, "--from", "alice"}, "by label").exit_code, 0);
  Bg abob(a_, {"ready", "bob"}, "abob");
  ASSERT_TRUE(listed(b_, "bob", a_)) << b_.qiv({"endpoint", "list"}).out;
  ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"endpoint", "list"}).out, a_.node.substr(0, 8)); }));
  auto amb = a_.qiv({"send", std::string("bob@") + host, "--from", "alice"}, "which one");
  EXPECT_EQ(amb.exit_code, 1);
  EXPECT_TRUE(contains(amb.err, std::string("AMBIGUOUS:bob@") + host + " — '@" + host +
                                    "' matches several nodes — pick one: bob@"))
      << amb.err;
  abob.stop();

  // Away: spooled on B, printed once when the listener is back.
  bob.stop();
  EXPECT_EQ(a_.qiv({"send", "bob@" + b_.node.substr(0, 8), "--from", "alice"}, "while away").exit_code, 0);
  Bg back(b_, {"ready", "bob"}, "back");
  EXPECT_TRUE(eventually([&] { return contains(back.text(), "while away</EVENT>"); })) << back.text() << back.err();
  std::this_thread::sleep_for(500ms);
  const std::string printed = back.text();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  back.stop();

  // A notification posted on A surfaces on B.
  auto posted = a_.qiv({"subnet", "notify", "deploy at noon", "--target", "lab", "--from", "alice"});
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  EXPECT_TRUE(eventually([&] { return contains(b_.qiv({"notif", "list"}).out, "deploy at noon"); })) << b_.log();
  // One whose text is not UTF-8 reads the same on both nodes: U+FFFD for the bad bytes.
  auto odd_note = a_.qiv({"subnet", "notify", "--target", "lab", "--from", "alice"}, "note caf\xE9 \xFF\xFEok");
  EXPECT_EQ(odd_note.exit_code, 0) << odd_note.err;
  EXPECT_TRUE(contains(a_.qiv({"notif", "list"}).out, "note caf\uFFFD \uFFFD\uFFFDok")) << a_.qiv({"notif", "list"}).out;
  EXPECT_TRUE(eventually([&] { return contains(b_.qiv({"notif", "list"}).out, "note caf\uFFFD \uFFFD\uFFFDok"); }))
      << b_.qiv({"notif", "list"}).out;

  // Suspending B's bob from A moves B's perch.
  auto sus = a_.qiv({"endpoint", "suspend", "bob@" + b_.node.substr(0, 8)});
  EXPECT_EQ(sus.exit_code, 0) << sus.err;
  // bob went dormant when A's bob became active: one agent of a name is active at a time.
  EXPECT_TRUE(std::regex_match(sus.err, std::regex("SUSPEND:bob@" + b_.node.substr(0, 8) +
                                                   " \\((Active|Dormant)->Suspended\\) at " + b_.node + "\n")))
      << sus.err;
  EXPECT_TRUE(contains(read_file(b_.home() / "ulkery" / "bob" / "info.json"), "\"rest_state\":\"suspended\""));
  // A notification bob has not been shown waits on B while he is suspended; waking him
  // from A hands it to him, as a wake on B itself would.
  {
    auto db = qiv::notif::open_at(b_.home() / "identity" / "notifs.db");
    ASSERT_TRUE(db);
    qiv::notif::NotifRow row;
    row.notif_id = std::string(64, 'c') + ":1";
    row.subnet = "lab";
    row.kind = "notify";
    row.from_id = "carol";
    row.body = "standup moved";
    row.created_ms = qiv::notif::now_ms();
    ASSERT_TRUE(qiv::notif::merge_remote(*db, row));
  }
  auto wake = a_.qiv({"endpoint", "wake", "bob@" + b_.node.substr(0, 8)});
  EXPECT_EQ(wake.err, "WAKE:bob@" + b_.node.substr(0, 8) + " (Suspended->Active) at " + b_.node + "\n");
  EXPECT_TRUE(eventually([&] { return contains(b_.log(), "NOTIFS_RESURFACED:bob:"); })) << b_.log();
  Bg woken(b_, {"ready", "bob"}, "woken");
  EXPECT_TRUE(eventually([&] { return contains(woken.text(), "standup moved</EVENT>"); })) << woken.text();
  std::this_thread::sleep_for(500ms);
  const std::string shown = woken.text();
  size_t times = 0;
  for (size_t at = shown.find("standup moved"); at != std::string::npos; at = shown.find("standup moved", at + 1)) ++times;
  EXPECT_EQ(times, 1u) << shown;
  // Each remote operation of A drew the next number of its op counter, which holds the
  // last one drawn: a handful, no reserved ceiling.
  const std::string ops = read_file(a_.home() / "identity" / "cli-ops.json");
  EXPECT_TRUE(std::regex_match(ops, std::regex("[1-9][0-9]?"))) << ops;
}

// The activity stamp a machine's registry holds for an endpoint of `on`, 0 while none.
uint64_t registry_activity(const Machine& at, const std::string& id, const Machine& on) {
  const fs::path file = at.home() / "identity" / "registry" / "lab.json";
  const std::string text = fs::exists(file) ? read_file(file) : "";
  std::smatch m;
  const std::regex instance("\"" + id + "\":\\[[^\\]]*\"node\":\"" + on.node + "\"[^}]*\"last_active_ms\":([0-9]+)");
  return std::regex_search(text, m, instance) ? std::stoull(m[1]) : 0;
}

uint64_t own_activity(const Machine& m, const std::string& id) {
  auto rec = qiv::info::read_info(m.home() / "ulkery" / id);
  return rec && rec->last_active_ms ? *rec->last_active_ms : 0;
}

std::set<std::string> seen_by(const Machine& m, const std::string& notif_id) {
  auto db = qiv::notif::open_at(m.home() / "identity" / "notifs.db");
  if (!db) return {"(no store)"};
  auto row = qiv::notif::get(*db, notif_id);
  if (!row || !*row) return {"(no row)"};
  return (*row)->seen;
}

// A new notification is shown to one endpoint of the subnet, the most recently active,
// wherever it lives: the node that posted it shows it to no one of its own when that
// endpoint is on the other node, whose intake shows it there and runs the notif role of
// the endpoint's shells. Bound again later, an endpoint of the poster is the one shown the
// next, and the other node shows that one to no one.
TEST_F(TwoMachines, ANewNotificationIsShownToTheMostRecentlyActiveEndpointOfTheSubnet) {
  const fs::path work = b_.home() / "work";
  fs::create_directories(work / "ghost");
  const fs::path got = work / "notified";
  write_file(work / "notif.sh", "printf '%s\\n' \"$*\" >> " + got.string() + "\n");
  write_file(work / "ghost" / "manifest.toml",
             "[adapter]\nname = \"ghost\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n"
             "[shell]\nspawn = \"/bin/true {link_token}\"\n\n[session.notif]\ncommand = \"/bin/sh " +
                 (work / "notif.sh").string() + " {notif_id} {notif_body}\"\n");
  ASSERT_EQ(b_.qiv({"adapter", "add", (work / "ghost").string()}).exit_code, 0);

  auto alice = std::make_unique<Bg>(a_, std::vector<std::string>{"ready", "alice"}, "alice");
  ASSERT_TRUE(eventually([&] { return contains(alice->err(), "READY:"); })) << alice->err();
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_EQ(b_.qiv({"shell", "spawn", "ghost", "--owner", "bob"}).exit_code, 0);
  // Bound later, bob is the more recently active, and A's registry knows it.
  ASSERT_GT(own_activity(b_, "bob"), own_activity(a_, "alice"));
  ASSERT_TRUE(eventually([&] { return registry_activity(a_, "bob", b_) == own_activity(b_, "bob"); }))
      << a_.log() << b_.log();

  auto post = [&](const std::string& body) {
    auto r = a_.qiv({"subnet", "notify", body, "--target", "lab", "--from", "carol"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    return std::regex_match(r.err, m, std::regex("NOTIFIED:lab:(\\S+)\n")) ? std::string(m[1]) : std::string();
  };
  const std::string first = post("deploy at noon");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(eventually([&] { return contains(bob.text(), "deploy at noon</EVENT>"); })) << bob.text() << b_.log();
  EXPECT_TRUE(eventually([&] { return contains(qt::file_or_empty(got), first + " deploy at noon\n"); })) << b_.log();
  // A chose bob before its command returned and showed its own alice nothing.
  EXPECT_FALSE(seen_by(a_, first).contains("alice"));
  EXPECT_EQ(seen_by(b_, first), (std::set<std::string>{"bob"}));
  EXPECT_FALSE(contains(alice->text(), "deploy at noon")) << alice->text();

  // alice bound again: now she is the most recently active, on both machines' view.
  alice.reset();
  Bg again(a_, {"ready", "alice"}, "alice-again");
  ASSERT_TRUE(eventually([&] { return contains(again.err(), "READY:"); })) << again.err();
  ASSERT_GT(own_activity(a_, "alice"), own_activity(b_, "bob"));
  ASSERT_TRUE(eventually([&] { return registry_activity(b_, "alice", a_) == own_activity(a_, "alice"); }))
      << a_.log() << b_.log();
  const std::string second = post("standup moved");
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(seen_by(a_, second).contains("bob"));
  EXPECT_TRUE(seen_by(a_, second).contains("alice"));
  EXPECT_TRUE(eventually([&] { return contains(again.text(), "standup moved</EVENT>"); })) << again.text();
  ASSERT_TRUE(eventually([&] { return contains(b_.qiv({"notif", "list"}).out, "standup moved"); })) << b_.log();
  // The row came with A's seen set: alice alone, B added no one.
  EXPECT_EQ(seen_by(b_, second), (std::set<std::string>{"alice"}));
  EXPECT_FALSE(contains(bob.text(), "standup moved")) << bob.text();
}

TEST_F(TwoMachines, ABurstSurvivesTheReceiverKilledAndRestartedExactlyOnce) {
  { Bg once(b_, {"ready", "bob"}, "first");
    ASSERT_TRUE(eventually([&] { return contains(once.err(), "READY:"); }));
    ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  }
  const std::string target = "bob@" + b_.node.substr(0, 8);
  constexpr int kCount = 200;
  std::vector<int> codes(kCount, -1);
  std::thread sender([&] {
    for (int i = 0; i < kCount; ++i) codes[i] = a_.qiv({"send", target, "--from", "alice"}, "m-" + std::to_string(i)).exit_code;
  });
  // Mid-burst: B's daemon dies without a word and comes back.
  ASSERT_TRUE(eventually([&] { return fs::exists(b_.home() / "ulkery" / "bob" / "spool.db"); }));
  std::this_thread::sleep_for(1500ms);
  b_.kill_all();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  sender.join();
  int failed = 0;
  for (int c : codes) failed += c != 0;
  EXPECT_EQ(failed, 0);

  Bg drain(b_, {"ready", "bob"}, "drain");
  std::map<int, int> seen;
  ASSERT_TRUE(eventually([&] {
    seen.clear();
    std::smatch m;
    std::string text = drain.text();
    std::regex re(">m-([0-9]+)</EVENT>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      ++seen[std::stoi((*it)[1])];
    return static_cast<int>(seen.size()) == kCount;
  })) << seen.size() << " distinct of " << kCount;
  int lost = 0, duplicated = 0;
  for (int i = 0; i < kCount; ++i) {
    if (!seen.contains(i)) ++lost;
    else if (seen[i] > 1) duplicated += seen[i] - 1;
  }
  RecordProperty("lost", lost);
  RecordProperty("duplicated", duplicated);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(duplicated, 0);
}

// A body near the largest a node carries (15 MiB) crosses whole and once, and its sender
// is not told the node is offline while it is carried: bob prints it as EVENT-PART lines
// that join to exactly the body sent, each part once.
TEST_F(TwoMachines, AFifteenMebibyteMessageArrivesWholeAndOnce) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  // Letters, digits and spaces, which the envelope prints as they are; markers at both ends.
  std::string body = "BEGIN-";
  uint32_t x = 2463534242u;
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  while (body.size() < (15u << 20) - 4) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    body += kAlphabet[x % (sizeof kAlphabet - 1)];
  }
  body += "-END";
  const std::string target = "bob@" + b_.node.substr(0, 8);
  auto sent = a_.qiv({"send", target, "--from", "alice"}, body);
  EXPECT_EQ(sent.exit_code, 0) << sent.err << a_.log() << b_.log();
  EXPECT_EQ(sent.out, "SENT:" + target + "\n");
  EXPECT_EQ(sent.err, "") << "a large send prints its result line and nothing else";

  expect_parts_join_to(bob, body, 60s);
  EXPECT_TRUE(contains(bob.text(), "from=\"alice@" + a_.node.substr(0, 8) + "\"")) << bob.text().substr(0, 300);
}

// A mebibyte of text that JSON escapes on the wire (quotes, backslashes, a slash) and of
// characters beyond ASCII (two, three and four bytes long, some cut across the parts'
// ends) crosses byte for byte and once.
TEST_F(TwoMachines, AMebibyteOfEscapesAndTextBeyondAsciiArrivesByteForByte) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  const std::string body = escaped_and_wide_text(1u << 20);
  const std::string target = "bob@" + b_.node.substr(0, 8);
  auto sent = a_.qiv({"send", target, "--from", "alice"}, body);
  EXPECT_EQ(sent.exit_code, 0) << sent.err << a_.log() << b_.log();
  EXPECT_EQ(sent.out, "SENT:" + target + "\n");
  expect_parts_join_to(bob, body, 30s);
}

// A long message cut in the middle of its body (the link slowed, so that it is still on
// its way when the receiving daemon is killed) is sent again once that node is back, and
// is printed once, whole, from its spool.
TEST_F(TwoMachines, ALongMessageCutMidBodyIsSentAgainAndPrintedOnce) {
  { Bg once(b_, {"ready", "bob"}, "first");
    ASSERT_TRUE(eventually([&] { return contains(once.err(), "READY:"); }));
    ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  }
  // 40 Mbit/s: the 4 MiB take about 0.8 s to cross.
  ASSERT_TRUE(pair_->limit_rate(0, "40mbit"));
  const std::string body = escaped_and_wide_text(4u << 20);
  const std::string target = "bob@" + b_.node.substr(0, 8);
  qt::RunResult sent;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread sender([&] { sent = a_.qiv({"send", target, "--from", "alice"}, body); });
  std::this_thread::sleep_for(400ms);
  b_.kill_all();
  const bool mid_body = std::chrono::steady_clock::now() - t0 < 700ms;
  std::this_thread::sleep_for(300ms);
  pair_->clear_rate(0);
  EXPECT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  sender.join();
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err << a_.log() << b_.log();
  // Nobody listens there: it waits in bob's spool.
  EXPECT_EQ(sent.out, "QUEUED:" + target + "\n");
  Bg drain(b_, {"ready", "bob"}, "drain");
  expect_parts_join_to(drain, body, 60s);
  EXPECT_TRUE(mid_body) << "the machine was too slow to cut the body in its middle";
}

// B's daemon killed and started again: the connection A held to it is stale, so a remote
// suspend and wake go on a fresh dial after the held try fails, and each moves B's perch
// once. B restarts without its peer pump, so A's only connection is the old one.
TEST_F(TwoMachines, RestOpsAfterTheReceiverRestartedGoOnAFreshDial) {
  {
    Bg once(b_, {"ready", "bob"}, "first");
    ASSERT_TRUE(eventually([&] { return contains(once.err(), "READY:"); }));
    ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log();
  }
  const std::string target = "bob@" + b_.node.substr(0, 8);
  ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"daemon", "status"}).out, "PEER " + b_.node + " conn "); }));
  b_.kill_all();
  write_file(b_.home() / "daemon.json", R"({"bind_port":)" + std::to_string(b_.port) + R"(,"peer_pump":false})");
  ASSERT_EQ(b_.qiv({"daemon", "start"}).exit_code, 0) << b_.log();
  auto sus = a_.qiv({"endpoint", "suspend", target});
  EXPECT_EQ(sus.exit_code, 0) << sus.err << a_.log() << b_.log();
  EXPECT_TRUE(std::regex_match(sus.err, std::regex("SUSPEND:" + target + " \\((Active|Dormant)->Suspended\\) at " +
                                                   b_.node + "\n")))
      << sus.err;
  EXPECT_TRUE(contains(read_file(b_.home() / "ulkery" / "bob" / "info.json"), "\"rest_state\":\"suspended\""));
  auto wake = a_.qiv({"endpoint", "wake", target});
  EXPECT_EQ(wake.err, "WAKE:" + target + " (Suspended->Active) at " + b_.node + "\n") << a_.log() << b_.log();
}

// The endpoint's whitelist on B decides what a message from A gets: open by default,
// refused once restricted to other nodes, taken again when A's node is allowed, refused
// when A is revoked from the list (locked down, never opened), taken after `open`.
TEST_F(TwoMachines, AccessRulesOnBDecideWhatAMessageFromAGets) {
  Bg bob(b_, {"ready", "bob"}, "bob");
  ASSERT_TRUE(eventually([&] { return contains(bob.err(), "READY:"); })) << bob.err();
  ASSERT_TRUE(listed(a_, "bob", b_)) << a_.log() << b_.log();
  const std::string target = "bob@" + b_.node.substr(0, 8);
  auto send = [&](const std::string& body) { return a_.qiv({"send", target, "--from", "alice"}, body); };
  auto got = [&](const std::string& body) { return contains(bob.text(), body + "</EVENT>"); };

  auto open = send("open by default");
  EXPECT_EQ(open.exit_code, 0) << open.err;
  EXPECT_TRUE(eventually([&] { return got("open by default"); })) << bob.text();

  const std::string stranger(64, 'e');
  auto allow = b_.qiv({"endpoint", "access", "allow", "bob", stranger});
  EXPECT_EQ(allow.exit_code, 0) << allow.err;
  auto refused = send("not for A");
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_TRUE(contains(refused.err, "did not take the message (its access gate refused it")) << refused.err;

  EXPECT_EQ(b_.qiv({"endpoint", "access", "allow", "bob", a_.node}).exit_code, 0);
  auto allowed = send("A allowed");
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_TRUE(eventually([&] { return got("A allowed"); })) << bob.text();

  EXPECT_EQ(b_.qiv({"endpoint", "access", "revoke", "bob", a_.node}).exit_code, 0);
  EXPECT_EQ(b_.qiv({"endpoint", "access", "revoke", "bob", stranger}).exit_code, 0);
  auto listing = b_.qiv({"endpoint", "access", "list", "bob"});
  EXPECT_TRUE(contains(listing.out + listing.err, "bob  locked down (no node allowed)")) << listing.out << listing.err;
  auto locked = send("locked down");
  EXPECT_NE(locked.exit_code, 0);

  EXPECT_EQ(b_.qiv({"endpoint", "access", "open", "bob"}).exit_code, 0);
  auto reopened = send("open again");
  EXPECT_EQ(reopened.exit_code, 0) << reopened.err;
  EXPECT_TRUE(eventually([&] { return got("open again"); })) << bob.text();
  // What was refused never reached bob.
  EXPECT_FALSE(got("not for A"));
  EXPECT_FALSE(got("locked down"));
}

// A shell hosted on B, owned by alice, commanded, driven and relinked from A with
// `ref@node`: refused until B lets A act for alice, then each answer as B words it.
TEST_F(TwoMachines, AShellOnBIsCommandedDrivenAndRelinkedFromA) {
  const fs::path work = b_.home() / "work";
  fs::create_directories(work);
  const fs::path frames = work / "frames";
  const fs::path script = work / "pad.sh";
  write_file(script, "\"" + qiv_binary() + "\" api bind-shell --link \"$1\" > " + (work / "bind").string() +
                         " 2>&1\nwhile IFS= read -r l; do printf '%s\\n' \"$l\" >> " + frames.string() + "; done\n");
  auto add = [&](const std::string& name, const std::string& rest) {
    fs::path dir = work / name;
    fs::create_directories(dir);
    write_file(dir / "manifest.toml", "[adapter]\nname = \"" + name +
                                          "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n\n" + rest);
    auto r = b_.qiv({"adapter", "add", dir.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  add("pad", "[shell]\nspawn = \"/bin/sh " + script.string() +
                 " {link_token}\"\ncommand_receipt = \"stdin\"\n\n"
                 "[shell.capabilities.move]\nargs = [\"direction\", \"steps\"]\n\n"
                 "[shell.capabilities.launch]\nrequire_approval = \"remembered\"\nclass_key = \"rockets\"\n\n"
                 "[shell.drive]\ntypes = [\"stick\"]\n");
  add("ghost", "[shell]\nspawn = \"/bin/true {link_token}\"\n\n[shell.drive]\ntypes = [\"stick\"]\n");
  add("sleeper", "[shell]\nspawn = \"/bin/true {link_token}\"\ncommand_receipt = \"relay\"\npersistent = true\n\n"
                 "[shell.capabilities.move]\nargs = [\"direction\"]\n");
  // alice: an endpoint of B (her perch), the owner of both instances.
  auto rec = qiv::info::InfoJson::make("alice", "2026-06-14T10:00:00Z", 999999, "s-alice", "live_agent");
  rec.status = "offline";
  fs::create_directories(b_.home() / "ulkery" / "alice");
  ASSERT_TRUE(qiv::info::write_info(b_.home() / "ulkery" / "alice", rec));
  ASSERT_EQ(b_.qiv({"shell", "spawn", "pad", "--owner", "alice", "--alias", "Pad"}).exit_code, 0);
  ASSERT_EQ(b_.qiv({"shell", "spawn", "ghost", "--owner", "alice", "--alias", "Gh"}).exit_code, 0);
  ASSERT_EQ(b_.qiv({"shell", "spawn", "sleeper", "--owner", "alice", "--alias", "Sl"}).exit_code, 0);
  const fs::path pad = b_.home() / "ulkery" / "alice" / "shells" / "pad-0";
  ASSERT_TRUE(eventually([&] { return contains(read_file(pad / "info.json"), "\"online\""); }))
      << (fs::exists(work / "bind") ? read_file(work / "bind") : "") << b_.log();
  ASSERT_TRUE(listed(a_, "alice", b_)) << a_.qiv({"endpoint", "list"}).out;

  const std::string at = "@" + b_.node.substr(0, 8);
  auto on_a = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 2, {"--owner", "alice"});
    return a_.qiv(args);
  };
  // No entry for alice and no grant on B: the stream ends without a reply, nothing lands.
  auto refused = on_a({"shell", "cmd", "Pad" + at, "move", "north"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "SHELL_REMOTE_REFUSED:Pad: " + b_.node + " closed the stream without a reply (access gate)\n");
  EXPECT_TRUE(eventually([&] { return contains(b_.log(), "SHELL_LINK_REFUSED:alice: node " + a_.node); })) << b_.log();
  EXPECT_FALSE(fs::exists(frames));

  auto granted = b_.qiv({"grant", "add", "shell-link", "alice", "--qualifier", a_.node});
  ASSERT_EQ(granted.exit_code, 0) << granted.err;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases{
      {{"shell", "cmd", "Pad" + at, "move", "north", "3"}, 0,
       "SHELL_REMOTE:Pad at " + b_.node + ": spooled op=move at pad-0; 1 frame(s) via stdin\n"},
      {{"shell", "cmd", "Pad" + at, "dance"}, 1,
       "SHELL_REMOTE_FAIL:Pad at " + b_.node + ": unknown op 'dance' — the shell's vocabulary is [launch, move]\n"},
      {{"shell", "cmd", "Pad" + at, "launch"}, 1,
       "SHELL_REMOTE_FAIL:Pad at " + b_.node +
           ": op needs approval on the shell's node (shell-act:launch); approve there, then re-drive\n"},
      {{"shell", "drive", "Pad" + at, "--type", "stick", "x=0.7,y=-0.2"}, 0,
       "SHELL_REMOTE:Pad at " + b_.node + ": drove pad-0 type=stick (live slot, latest-wins)\n"},
      {{"shell", "drive", "Pad" + at, "--type", "wheel", "x"}, 1,
       "SHELL_REMOTE_FAIL:Pad at " + b_.node + ": unknown drive-type 'wheel' — the shell's drive vocabulary is [stick]\n"},
      {{"shell", "relink", "Pad" + at}, 0, "SHELL_REMOTE:Pad at " + b_.node + ": already online\n"},
      {{"shell", "drive", "Gh" + at, "--type", "stick", "go"}, 0,
       "SHELL_REMOTE:Gh at " + b_.node + ": dropped ghost-0 type=stick (shell offline — drive never spools or wakes)\n"},
      {{"shell", "relink", "Nope" + at}, 1, "NO_SHELL:Nope: no such instance for alice at " + b_.node + "\n"},
  };
  for (const auto& c : cases) {
    auto r = on_a(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << " " << c.args[2] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << b_.log();
  }
  // Everything after the first "@" names the node: "x@y" is no node name.
  auto two_at = on_a({"shell", "relink", "Pad@x@y"});
  EXPECT_EQ(two_at.exit_code, 1);
  EXPECT_TRUE(two_at.err.starts_with("SHELL_REMOTE_FAIL:Pad: bad address: ")) << two_at.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(frames) && contains(read_file(frames), "\n"); }));
  EXPECT_TRUE(std::regex_match(
      read_file(frames), std::regex("[0-9a-f]{64} <EVENT type=\"shell_command\" from=\"alice\" op=\"move\">"
                                    "\\{&quot;direction&quot;:&quot;north&quot;,&quot;steps&quot;:&quot;3&quot;\\}"
                                    "</EVENT>\n")))
      << read_file(frames);
  const std::string token = read_file(pad / "link.token");
  EXPECT_EQ(b_.qiv({"api", "drive-poll", "pad-0", "--link", token}).out,
            "<EVENT type=\"drive\" from=\"alice\" drive-type=\"stick\">x=0.7,y=-0.2</EVENT>\n");
  EXPECT_FALSE(fs::exists(b_.home() / "identity" / "trust" / "grants.json") &&
               contains(read_file(b_.home() / "identity" / "trust" / "grants.json"), "shell-act:launch"));

  // A relink across the net relaunches the offline instance under a new token.
  const fs::path ghost = b_.home() / "ulkery" / "alice" / "shells" / "ghost-0";
  const std::string old_token = read_file(ghost / "link.token");
  auto relinked = on_a({"shell", "relink", "Gh" + at});
  EXPECT_EQ(relinked.exit_code, 0) << relinked.err;
  EXPECT_TRUE(std::regex_match(relinked.err, std::regex("SHELL_REMOTE:Gh at " + b_.node +
                                                        ": relinked ghost-0 pid=[0-9]+ \\(online at bind\\)\n")))
      << relinked.err;
  EXPECT_NE(read_file(ghost / "link.token"), old_token);
  // A command for a persistent shell that is not online is spooled and wakes its program.
  const fs::path sleeper = b_.home() / "ulkery" / "alice" / "shells" / "sleeper-0";
  const std::string sleeper_token = read_file(sleeper / "link.token");
  auto woke = on_a({"shell", "cmd", "Sl" + at, "move", "north"});
  EXPECT_EQ(woke.exit_code, 0) << woke.err;
  EXPECT_TRUE(std::regex_match(woke.err, std::regex("SHELL_REMOTE:Sl at " + b_.node +
                                                    ": spooled op=move at sleeper-0; woke binary pid=[0-9]+\n")))
      << woke.err;
  EXPECT_NE(read_file(sleeper / "link.token"), sleeper_token);

  // Another owner named from A reaches nobody; a restriction that leaves A out wins over
  // the grant; listing A lets it in again.
  // send and tunnel never go remote: the whole text is looked up on A.
  EXPECT_EQ(on_a({"shell", "send", "Pad" + at, "hello"}).err, "NO_SHELL:Pad" + at + ": no such instance for alice\n");

  auto carol = a_.qiv({"shell", "cmd", "--owner", "carol", "Pad" + at, "move"});
  EXPECT_EQ(carol.err, "NO_ENDPOINT:carol" + at + ": no routable remote instance in any visible subnet\n");
  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "alice", std::string(64, 'e')}).exit_code, 0);
  EXPECT_EQ(on_a({"shell", "relink", "Pad" + at}).err,
            "SHELL_REMOTE_REFUSED:Pad: " + b_.node + " closed the stream without a reply (access gate)\n");
  EXPECT_TRUE(eventually([&] {
    return contains(b_.log(), "SHELL_LINK_REFUSED:alice: node " + a_.node + " may not act on its shells (allow it: "
                              "`qiv endpoint access allow alice " + a_.node + "`)\n");
  })) << b_.log();
  ASSERT_EQ(b_.qiv({"endpoint", "access", "allow", "alice", a_.node}).exit_code, 0);
  EXPECT_EQ(on_a({"shell", "relink", "Pad" + at}).err, "SHELL_REMOTE:Pad at " + b_.node + ": already online\n");
  // Once A holds an alice too, the label both machines carry names two nodes.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  fs::create_directories(a_.home() / "ulkery" / "alice");
  ASSERT_TRUE(qiv::info::write_info(a_.home() / "ulkery" / "alice", rec));
  ASSERT_TRUE(listed(b_, "alice", a_)) << b_.qiv({"endpoint", "list"}).out;
  ASSERT_TRUE(eventually([&] { return listing_has(a_, "alice", a_); })) << a_.qiv({"endpoint", "list"}).out;
  auto amb = on_a({"shell", "cmd", std::string("Pad@") + host, "move"});
  EXPECT_EQ(amb.exit_code, 1);
  EXPECT_TRUE(amb.err.starts_with(std::string("AMBIGUOUS:alice@") + host + " — '@" + host +
                                  "' matches several nodes — pick one: alice@"))
      << amb.err;

  for (const std::string ref : {"Pad", "Gh", "Sl"}) EXPECT_EQ(b_.qiv({"shell", "teardown", ref, "--owner", "alice"}).exit_code, 0);
}

TEST_F(TwoMachinesOneQuiet, ANodeGossipCannotSettleIsProbed) {
  // Nothing heard of B and no instance of it: only a probe over the connection A's pump
  // holds to it can tell, and B answers.
  ASSERT_TRUE(eventually([&] { return contains(a_.qiv({"daemon", "status"}).out, "PEER " + b_.node + " conn "); }));
  auto view = a_.qiv({"subnet", "status", "--nodes"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  EXPECT_TRUE(std::regex_search(view.out, std::regex("\n  beta +online +\\[0/0\\]\n"))) << view.out;
  // Gone without a word: the connection is still listed, but the probe over it finds
  // nobody within its ceiling.
  b_.kill_all();
  auto gone = a_.qiv({"subnet", "status", "--nodes"});
  EXPECT_EQ(gone.exit_code, 0) << gone.err;
  EXPECT_TRUE(std::regex_search(gone.out, std::regex("\n  beta +offline +\\[0/0\\]\n"))) << gone.out;
}

}  // namespace
