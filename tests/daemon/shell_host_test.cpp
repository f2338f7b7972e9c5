/*
 * Checks how a shell instance is launched and how a link token leads back to it. A launch parks a
 * fresh token in the instance directory, renders the spawn template into words, starts them either
 * detached or in a broker session, and records the pid. Binding goes the other way: the token
 * presented is looked up among the parked ones and the instance it belongs to is set online. The
 * state shared by these steps is the files of the instance directory, so the cases also check what
 * a refusal or failure leaves there.
 */
#include "daemon/shell/shell_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "daemon/local/brain.h"
#include "daemon/shell/shell_proc.h"
#include "shell_fixture.h"
#include "store/proc.h"

namespace qiv::shellhost {
namespace {

using qiv::testing::eventually;
using qiv::testing::read_file;
using qiv::testing::ShellRoot;
using qiv::testing::write_file;
namespace fs = std::filesystem;

// regex_match has to cover the whole string, so a line break after the token or a 33rd digit
// fails.
bool is_token(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{32}")); }

// Without a second argument the receipt stays unset, which is a state of its own beside the enum
// values; the spawn cases expect it to start detached, as Relay does.
manifest::Shell shell_with(std::string spawn, std::optional<manifest::CommandReceipt> receipt = std::nullopt) {
  manifest::Shell s;
  s.spawn = std::move(spawn);
  s.command_receipt = receipt;
  return s;
}

std::vector<std::string> dir_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so two listings compare equal only once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LinkToken, MintsThirtyTwoLowercaseHexDigitsFreshEachTime) {
  std::string a = mint_link_token(), b = mint_link_token();
  EXPECT_TRUE(is_token(a)) << a;
  EXPECT_NE(a, b);
}

TEST(LinkToken, ReadTrimsAndTakesBlankAsNone) {
  ShellRoot r;
  EXPECT_EQ(read_link_token(r.inst_dir()), std::nullopt);
  // A file of nothing but white space counts the same as no file.
  write_file(r.inst_dir() / "link.token", "  \n");
  EXPECT_EQ(read_link_token(r.inst_dir()), std::nullopt);
  write_file(r.inst_dir() / "link.token", "abc\n");
  EXPECT_EQ(read_link_token(r.inst_dir()), "abc");
}

TEST(Prepare, ParksATokenOnlyTheOwnerMayReadAndRendersTheTemplateInWords) {
  ShellRoot r;
  write_file(r.inst_dir() / "waker.gaveup", "");
  auto words = prepare_launch(r.ulkery, r.owner, r.instance, "mock:fast",
                              shell_with("prog \"{adapter_name} x\" {id} --link {link_token}"));
  ASSERT_TRUE(words) << words.error();
  std::string token = r.file("link.token");
  EXPECT_TRUE(is_token(token));
  // Quotes group words and are dropped, and the values are not split again: the quoted part
  // becomes the single word "mock:fast x", which makes five words in all.
  EXPECT_EQ(*words, (std::vector<std::string>{"prog", "mock:fast x", r.instance, "--link", token}));
  struct stat st {};
  ASSERT_EQ(::stat((r.inst_dir() / "link.token").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(r.inst_dir() / "waker.gaveup"));
}

TEST(Prepare, RenderingFailuresLeaveTheNewTokenParked) {
  struct Case {
    std::string spawn;
    std::string error;
  };
  // The first template fails when its keys are filled in, the second because no word is left to
  // run.
  for (const Case& c : {Case{"prog {nope}", "no value for substitution key {nope} in command: prog {nope}"},
                        Case{"   ", "empty spawn command"}}) {
    ShellRoot r;
    auto words = prepare_launch(r.ulkery, r.owner, r.instance, "mock", shell_with(c.spawn));
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error(), c.error);
    // The token is written before the template is rendered, so a failed launch has already
    // replaced the one parked before.
    EXPECT_TRUE(is_token(r.file("link.token")));
  }
}

TEST(Prepare, ALiveWakerIsKilledAndItsFileRemoved) {
  ShellRoot r;
  process::Command cmd;
  cmd.argv = {"sleep", "30"};
  // A real process is needed, since the case watches it die from the pid in the file.
  auto waker = process::spawn_detached_handle(cmd);
  ASSERT_TRUE(waker);
  write_file(r.inst_dir() / "waker.pid", std::to_string(waker->pid()) + "\n");
  ASSERT_TRUE(prepare_launch(r.ulkery, r.owner, r.instance, "mock", shell_with("prog")));
  // The process would sleep for 30 seconds and the wait ends after 10, so an exit seen here comes
  // from the kill.
  EXPECT_TRUE(waker->wait_exit(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(r.inst_dir() / "waker.pid"));
}

TEST(Spawn, HttpIsRefusedBeforeAnythingIsWritten) {
  ShellRoot r;
  // Comparing the whole listing catches any file a refused launch might leave, link.token and
  // shell.pid included.
  auto before = dir_listing(r.inst_dir());
  auto pid = spawn_instance(r.ulkery, r.owner, r.instance, "mock", shell_with("prog", manifest::CommandReceipt::Http));
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), kHttpRefused);
  EXPECT_EQ(dir_listing(r.inst_dir()), before);
}

// Relay and unset receipts both start the program detached; it sees its words.
TEST(Spawn, RelayAndUnsetStartDetachedAndRecordThePid) {
  for (auto receipt : {std::optional(manifest::CommandReceipt::Relay), std::optional<manifest::CommandReceipt>()}) {
    ShellRoot r;
    fs::path out = r.dir.path() / "args";
    fs::path script = r.dir.path() / "shell.sh";
    // The output is written under another name and then moved, so once the file exists it is
    // complete. The wait below relies on that, as it tests only for existence.
    write_file(script, "printf '%s\\n' \"$*\" > " + out.string() + ".tmp && mv " + out.string() + ".tmp " +
                           out.string() + "\n");
    std::string spawn = "/bin/sh " + script.string() + " {id} --link {link_token}";
    auto pid = spawn_instance(r.ulkery, r.owner, r.instance, "mock", shell_with(spawn, receipt));
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_GT(*pid, 0u);
    // The file holds the bare digits, with no line break after them.
    EXPECT_EQ(r.file("shell.pid"), std::to_string(*pid));
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    EXPECT_EQ(read_file(out), r.instance + " --link " + r.file("link.token") + "\n");
  }
}

TEST(Spawn, ADetachedStartThatCannotRunTheProgramSaysWhich) {
  ShellRoot r;
  auto pid = spawn_instance(r.ulkery, r.owner, r.instance, "mock", shell_with("/no/such/prog {link_token}"));
  ASSERT_FALSE(pid);
  // The message goes from the program's path straight to the colon, leaving out the arguments of
  // the template.
  EXPECT_TRUE(pid.error().starts_with("spawn /no/such/prog: ")) << pid.error();
  EXPECT_FALSE(fs::exists(r.inst_dir() / "shell.pid"));
}

TEST(SpawnViaBroker, RunsUnderAPtyOf24By512AsTheInstanceKey) {
  ShellRoot r;
  qiv::testing::LiveBroker b;
  // The program has to outlive the checks, which look at its pid and at its session in the broker.
  auto pid = spawn_via_broker(b.name, r.ulkery, r.owner, r.instance, "mock", shell_with("sleep 30"));
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(r.file("shell.pid"), std::to_string(*pid));
  EXPECT_TRUE(proc::pid_alive(*pid));

  auto c = brain::BrainClient::connect(b.name, brain::now_stamp()).value();
  auto sessions = c.sessions().value();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].endpoint, "alice/shells/" + r.instance);
  // A viewer's subscription is enough to be told the size of the terminal.
  ASSERT_TRUE(c.subscribe_intent(sessions[0].session_id, 0, msg::AttachIntent::Viewer, std::nullopt));
  // Other events may come before the size and are passed over; a failed read ends the case through
  // the ASSERT.
  for (;;) {
    auto ev = c.next_event();
    ASSERT_TRUE(ev) << ev.error().message;
    if (const auto* size = ev->as<msg::SizeEvent>()) {
      EXPECT_EQ(size->rows, 24);
      EXPECT_EQ(size->cols, 512);
      break;
    }
  }
}

TEST(SpawnViaBroker, ABrokerThatReportsNoPidRecordsZero) {
  ShellRoot r;
  qiv::testing::ScriptedBroker b([](const frame::Envelope& req, transport::LocalStream& s) {
    // Only the spawn request is answered, with a session but a null pid.
    if (req.kind == "spawn") qiv::testing::ScriptedBroker::send(s, "spawned", {{"session_id", 7}, {"pid", nullptr}});
  });
  auto pid = spawn_via_broker(b.name, r.ulkery, r.owner, r.instance, "mock", shell_with("prog"));
  ASSERT_TRUE(pid) << pid.error();
  // A missing pid does not fail the launch: it is returned and recorded as 0, so a 0 in shell.pid
  // means unknown and not a process.
  EXPECT_EQ(*pid, 0u);
  EXPECT_EQ(r.file("shell.pid"), "0");
}

TEST(SpawnViaBroker, BrokerFailuresAreNamed) {
  ShellRoot r;
  qiv::testing::TempDir nobody;
  auto none = spawn_via_broker(daemon::broker_socket_name(nobody.str()), r.ulkery, r.owner, r.instance, "mock",
                               shell_with("prog"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("broker connect: ")) << none.error();

  // This broker can be reached, so the failure now comes from its answer and carries another
  // prefix than a failed connect.
  qiv::testing::LiveBroker b;
  auto bad = spawn_via_broker(b.name, r.ulkery, r.owner, r.instance, "mock", shell_with("/no/such/prog"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("broker spawn: spawn failed: ")) << bad.error();
}

TEST(Bind, TheParkedTokenFindsAndBindsItsInstanceOnly) {
  ShellRoot r;
  auto other = shellinfo::create_instance(r.ulkery, r.owner, "mock", std::string("pal")).value();
  // The neighbour's record is kept from before the launches, to show at the end that binding
  // touched one instance only.
  auto before = shellinfo::read_shell_info(r.inst_dir() / ".." / other).value();
  ASSERT_TRUE(prepare_launch(r.ulkery, r.owner, r.instance, "mock", shell_with("prog")));
  std::string first = r.file("link.token");
  // A second launch parks a second token over the first, which leaves the first one matching
  // nothing.
  ASSERT_TRUE(prepare_launch(r.ulkery, r.owner, r.instance, "mock", shell_with("prog")));
  std::string second = r.file("link.token");
  EXPECT_NE(first, second);

  EXPECT_EQ(find_by_link_token(r.ulkery, first), std::nullopt) << "a relaunch retires the old token";
  EXPECT_EQ(bind_online(r.ulkery, first), std::nullopt);
  EXPECT_EQ(bind_online(r.ulkery, mint_link_token()), std::nullopt);
  // Neither refused bind, with the retired token or with one never parked, has changed the status.
  EXPECT_EQ(shellinfo::read_shell_info(r.inst_dir())->status, "offline");

  auto bound = bind_online(r.ulkery, second);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound, std::pair(r.owner, r.instance));
  auto info = shellinfo::read_shell_info(r.inst_dir()).value();
  EXPECT_EQ(info.status, "online");
  // With the status set back, the whole record can be compared with a newly made one, so a change
  // in another field would show.
  info.status = "offline";
  EXPECT_EQ(info, shellinfo::ShellInfo::make(r.owner, "mock")) << "only the status changes";
  EXPECT_EQ(shellinfo::read_shell_info(r.inst_dir() / ".." / other), before);
}

TEST(Bind, ATrailingLineBreakStillMatchesAndAnEmptyTokenNever) {
  ShellRoot r;
  auto blank = shellinfo::create_instance(r.ulkery, r.owner, "mock", std::nullopt).value();
  // Trimmed, this file is empty. A lookup that only compared trimmed texts would match it with the
  // empty token, so a blank file has to count as no token.
  write_file(perch::shell_instance_dir(r.ulkery, r.owner, blank) / "link.token", "\n");
  write_file(r.inst_dir() / "link.token", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(find_by_link_token(r.ulkery, ""), std::nullopt);
  EXPECT_EQ(find_by_link_token(r.ulkery, "0123456789abcdef0123456789abcdef"), std::pair(r.owner, r.instance));
}

TEST(Bind, AnInstanceWithoutARecordIsRefusedAndNothingIsWritten) {
  ShellRoot r;
  write_file(r.inst_dir() / "link.token", "0123456789abcdef0123456789abcdef");
  fs::remove(r.inst_dir() / "info.json");
  // list_shells no longer sees it; a record of another type reads as absent too.
  EXPECT_EQ(bind_online(r.ulkery, "0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_FALSE(fs::exists(r.inst_dir() / "info.json"));
  // The token file still matches, but a record of another type must neither be bound nor
  // rewritten.
  write_file(r.inst_dir() / "info.json", "{\"type\":\"Agent\"}");
  EXPECT_EQ(bind_online(r.ulkery, "0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_EQ(read_file(r.inst_dir() / "info.json"), "{\"type\":\"Agent\"}");
}

// The broker lists the session under an endpoint of this form, and delivery finds it by the same
// string, so both sides depend on it.
TEST(InstanceKey, IsOwnerShellsInstance) { EXPECT_EQ(shellchan::instance_key("o", "x-1"), "o/shells/x-1"); }

}  // namespace
}  // namespace qiv::shellhost
