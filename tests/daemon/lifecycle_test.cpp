/*
 * Tests how a live agent session is signed off: its history is fed to an echo command, the
 * resulting note is written to the commune directory, and the ready marker is then removed. Each
 * test builds a manifest from TOML text, turns it into a SessionLifecycle with for_session, and
 * runs sign_off or one of its steps on that. The commands are real shell scripts that leave files
 * behind, so the tests judge by what is on disk. Perches and daemon.json lie under a temporary
 * QIV_HOME, while scripts and their output go to a separate scratch directory.
 */
#include "daemon/session/lifecycle.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/session/notifsync.h"
#include "testutil.h"

namespace qiv::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The table every manifest here starts with; the tests append further tables, so it must end with
// a newline.
constexpr std::string_view kAdapter = R"([adapter]
name = "live"
kind = "harness"
version = "1"
min_qiv_core_version = "0"
)";

// Runs git in a directory; the test fails when it does.
void git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto r = testing::run(args);
  // ASSERT leaves only this helper: the test is marked as failed, but its caller carries on.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A directory that is a repository with this origin.
void make_repo(const fs::path& dir, const std::string& origin) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  // Nothing is fetched from the origin; its address is there for the project name to be derived
  // from.
  git(dir, {"remote", "add", "origin", origin});
}

// Changes the working directory for the scope of the object.
class ScopedCwd {
 public:
  // The old directory is saved in the initialiser, before the body changes it. The working
  // directory belongs to the whole process, so it has to be restored before the fixture deletes
  // the scratch directory it may point into.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class Lifecycle : public ::testing::Test {
 protected:
  // The code under test finds its home through this variable. It is process-wide, hence the unset
  // after each test.
  void SetUp() override { ::setenv("QIV_HOME", home_.str().c_str(), 1); }
  void TearDown() override { ::unsetenv("QIV_HOME"); }

  fs::path scratch(const std::string& name) const { return dir_.path() / name; }
  fs::path perch(const std::string& id = "agent-1") const { return home_.path() / "ulkery" / id; }
  fs::path ready(const std::string& id = "agent-1") const { return perch(id) / "ready"; }

  // A shell script in the scratch directory and the command that runs it.
  std::string script(const std::string& name, const std::string& body, const std::string& args = "") {
    fs::path p = scratch(name);
    testing::write_file(p, body);
    // Run through sh, so the file needs no execute permission. The arguments may hold placeholders
    // such as {id}, which are filled in when the role runs.
    return "sh " + p.string() + (args.empty() ? "" : " " + args);
  }

  // The echo role records its stdin and its keys, then prints its note.
  std::string recording_echo() {
    // The first argument is the file to record into, the next two are the endpoint and session
    // ids. If that file is missing afterwards, the role never ran. The note ends in two newlines
    // so that tests can see them trimmed.
    return script("echo.sh", "cat > \"$1\"; echo \"$2 $3\" > \"$1.keys\"; printf 'note of %s\\n\\n' \"$2\"\n",
                  scratch("stdin").string() + " {id} {session_id}");
  }

  manifest::Manifest parse(const std::string& tables) {
    auto m = manifest::Manifest::parse(std::string(kAdapter) + tables);
    EXPECT_TRUE(m) << tables << "\n" << (m ? "" : m.error().display());
    // An unparsable manifest fails the test without stopping it, and an empty manifest lets the
    // helper still return a value.
    return m ? std::move(*m) : manifest::Manifest{};
  }

  // A live adapter: psyche_init declared, the echo role and extra tables as given.
  manifest::Manifest live(const std::string& session_extra, const std::string& echo_command,
                          const std::string& more = "") {
    // The extra keys must come before the psyche_init header, since in TOML a key belongs to the
    // table header above it. Declaring psyche_init is what makes for_session give a context.
    std::string t = "[session]\n" + session_extra + "[session.psyche_init]\ncommand = \"true\"\n";
    // The command is put into a quoted TOML string without escaping, so it must hold no double
    // quotes or backslashes; bodies that need them go into script files.
    if (!echo_command.empty()) t += fmt::format("[session.echo_commune]\ncommand = \"{}\"\n", echo_command);
    return parse(t + more);
  }

  std::string commune_line() const { return fmt::format("commune_dir = \"{}\"\n", scratch("commune").string()); }

  SessionLifecycle context(const manifest::Manifest& m, const std::string& id = "agent-1") {
    auto lc = for_session(&m, id, std::nullopt);
    // Throws because ASSERT cannot be used in a function that returns a value.
    if (!lc) throw std::runtime_error("no lifecycle context for " + id);
    return std::move(*lc);
  }

  void mark_ready(const std::string& id = "agent-1") {
    fs::create_directories(perch(id));
    testing::write_file(ready(id), "");
  }

  testing::TempDir home_;
  testing::TempDir dir_;
};

TEST_F(Lifecycle, OnlyAnAdapterWithALiveAgentSessionHasAContext) {
  EXPECT_FALSE(for_session(nullptr, "agent-1", std::nullopt));
  // Has a session with other roles but no psyche_init, so both ways of making a context must
  // refuse it.
  auto plain = parse("[session]\ncommune_dir = \"c\"\n[session.self]\ncommand = \"true\"\n"
                     "[session.echo_commune]\ncommand = \"true\"\n");
  EXPECT_FALSE(for_session(&plain, "agent-1", std::nullopt));
  EXPECT_FALSE(SessionLifecycle::make(plain, "agent-1", config::DaemonConfig{}, std::nullopt));
  auto with_psyche = live("", "");
  EXPECT_TRUE(for_session(&with_psyche, "agent-1", std::nullopt));
}

TEST_F(Lifecycle, TheContextCarriesTheTablesTheConfigurationAndTheRunner) {
  testing::write_file(home_.path() / "daemon.json", R"({"pulse_period_ms":250,"auto_suspend_after_ms":9})");
  auto m = live("commune_dir = \"notes/commune\"\nsignoff_dir = \"/var/signoff\"\n", "true");
  fs::path adapter = scratch("adapter");
  auto lc = for_session(&m, "agent-1", adapter);
  ASSERT_TRUE(lc);
  EXPECT_EQ(lc->config.pulse_period, config::Millis(250));
  EXPECT_EQ(lc->config.auto_suspend_after_ms, 9u);
  EXPECT_EQ(lc->endpoint_id, "agent-1");
  EXPECT_EQ(lc->commune_dir, fs::path("notes/commune"));
  EXPECT_EQ(lc->signoff_dir, fs::path("/var/signoff"));
  EXPECT_EQ(lc->manifest, m);
  EXPECT_EQ(lc->runner.session(), m.session);
  EXPECT_EQ(lc->runner.adapter_dir(), adapter);
  EXPECT_EQ(lc->limits.history, 30s);
  EXPECT_EQ(lc->limits.echo, 30s);
  EXPECT_FALSE(for_session(&m, "agent-1", std::nullopt)->runner.adapter_dir());

  // No daemon.json: the defaults.
  fs::remove(home_.path() / "daemon.json");
  // The file is read anew on each for_session call, so the defaults return as soon as it is gone.
  EXPECT_EQ(for_session(&m, "agent-1", std::nullopt)->config.pulse_period, config::DaemonConfig{}.pulse_period);
}

TEST_F(Lifecycle, TheProjectIsTheCommuneDirectorysParentElseTheWorkingDirectory) {
  // The two repositories have different origins, so the project name tells which directory was
  // used. The scheme or user and the .git ending are dropped, and dots, slashes and the colon
  // become dashes: example.com/acme/widgets gives example-com-acme-widgets.
  make_repo(scratch("widgets"), "https://example.com/acme/widgets.git");
  make_repo(scratch("cwd"), "git@example.com:acme/cwd-project.git");
  ScopedCwd in(scratch("cwd"));
  struct Case {
    std::string session;
    const char* project;
  } cases[] = {
      {fmt::format("commune_dir = \"{}\"\n", (scratch("widgets") / "commune").string()), "example-com-acme-widgets"},
      {fmt::format("commune_dir = \"{}/\"\n", (scratch("widgets") / "commune").string()), "example-com-acme-widgets"},
      {"", "example-com-acme-cwd-project"},                 // no commune directory
      {"commune_dir = \"/\"\n", "example-com-acme-cwd-project"},  // a root has no parent
      {"commune_dir = \"commune\"\n", "example-com-acme-cwd-project"},  // "" is the working directory
  };
  for (const auto& c : cases) {
    auto m = live(c.session, "");
    EXPECT_EQ(context(m).project, c.project) << c.session;
  }
}

TEST(PathParent, RootsHaveNoneSingleNamesTheEmptyPath) {
  struct Case {
    const char* path;
    std::optional<const char*> parent;
  } cases[] = {{"", std::nullopt},  {"/", std::nullopt}, {"notes", ""},   {"notes/", ""},      {"./notes", "."},
               {"a/b/c", "a/b"},    {"a/b/./c/.", "a/b"}, {"/a", "/"},    {"/a/b//", "/a"},    {".", ""},
               {"../x", ".."}};
  // No parent and an empty parent are different answers: a root has none, while a single name such
  // as notes has the empty path, meaning the working directory. Trailing slashes are ignored, so
  // notes/ gives the empty path, where the standard parent_path would give notes. Later dots are
  // skipped as well, but a leading one counts as a name.
  for (const auto& c : cases) {
    auto p = path_parent(c.path);
    if (!c.parent) {
      EXPECT_FALSE(p) << c.path;
    } else {
      ASSERT_TRUE(p) << c.path;
      EXPECT_EQ(*p, fs::path(*c.parent)) << c.path;
    }
  }
}

TEST_F(Lifecycle, TheEchoContextHasTheIdThenTheSessionId) {
  auto m = live("", "");
  auto lc = context(m);
  auto bare = echo_context(lc, std::nullopt);
  // Without a session id the key is left out, not set to an empty value.
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare.begin()->first, "id");
  EXPECT_EQ(bare.begin()->second, "agent-1");
  auto both = echo_context(lc, "s-1");
  std::vector<std::pair<std::string, std::string>> in_order(both.begin(), both.end());
  // Compared as a list, since the order of the keys is part of what is checked.
  EXPECT_EQ(in_order, (std::vector<std::pair<std::string, std::string>>{{"id", "agent-1"}, {"session_id", "s-1"}}));
}

TEST_F(Lifecycle, SignOffWithoutASessionIdRunsNoEchoButTearsDown) {
  auto m = live(commune_line(), recording_echo());
  mark_ready();
  auto r = sign_off(context(m), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (SignedOff{.echo_ran = false, .signed_off = true}));
  EXPECT_FALSE(fs::exists(ready()));
  // Neither the echo's record nor the commune directory exists, so the echo was skipped entirely
  // while the marker was still removed.
  EXPECT_FALSE(fs::exists(scratch("stdin")));
  EXPECT_FALSE(fs::exists(scratch("commune")));
}

TEST_F(Lifecycle, SignOffWithoutACommuneDirectoryCountsTheEchoAndWritesNothing) {
  auto m = live("", recording_echo());
  auto r = sign_off(context(m), "s-1");  // no ready marker either: already gone is fine
  ASSERT_TRUE(r) << r.error();
  // Here echo_ran does not mean that the command was run: the missing record below shows it was
  // not. With no directory to write to, the echo step simply counts as done.
  EXPECT_EQ(*r, (SignedOff{.echo_ran = true, .signed_off = true}));
  EXPECT_FALSE(fs::exists(scratch("stdin")));
  EXPECT_FALSE(fs::exists(perch() / "digest.log"));
}

TEST_F(Lifecycle, SignOffEchoesTheFetchedHistoryIntoTheCommuneFile) {
  // Prints trailing blanks and an empty line on purpose. The echo must receive two clean lines, so
  // the blanks are trimmed and the empty line is dropped.
  std::string fetcher = script("fetch.sh", "printf 'turn one  \\n\\nturn two for %s\\n' \"$1\"\n", "{session_id}");
  auto m = live(commune_line(), recording_echo(),
                fmt::format("[history]\nstrategy = \"fetcher\"\nfetcher = \"{}\"\n", fetcher));
  mark_ready();
  auto r = sign_off(context(m), "s-9");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (SignedOff{.echo_ran = true, .signed_off = true}));
  EXPECT_EQ(testing::read_file(scratch("stdin")), "turn one\nturn two for s-9\n");
  EXPECT_EQ(testing::read_file(scratch("stdin.keys")), "agent-1 s-9\n");
  // The two newlines that end the note are cut to one in this file, and the digest entry below
  // holds the note with none.
  EXPECT_EQ(testing::read_file(scratch("commune") / "agent-1-commune.md"), "Source: echo-commune\nnote of agent-1\n");
  // Compared by its beginning only, because the entry goes on with a time that changes from run to
  // run.
  EXPECT_TRUE(testing::read_file(perch() / "digest.log")
                  .starts_with(R"({"context_kind":"echo_mirror","body":"note of agent-1","ts":")"));
  EXPECT_FALSE(fs::exists(ready()));
}

TEST_F(Lifecycle, TheHistoryComesFromTheStrategyAndAFailingFetcherGivesNone) {
  fs::create_directories(perch());
  testing::write_file(perch() / "history.log", "native one\n\nnative two\n");
  struct Case {
    std::string history_table;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"[history]\nstrategy = \"native\"\n", {"native one", "native two"}},
      {fmt::format("[history]\nstrategy = \"fetcher\"\nfetcher = \"{}\"\n",
                   script("fail.sh", "echo partial; exit 1\n")),
       {}},
      {"[history]\nstrategy = \"fetcher\"\nfetcher = \"sleep 5\"\n", {}},  // out of time
  };
  for (const auto& c : cases) {
    auto m = live(commune_line(), recording_echo(), c.history_table);
    auto lc = context(m);
    // Short enough for the sleep 5 fetcher to run out of time quickly. The failing script expects
    // an empty history anyway, so being cut off early would not change its result.
    lc.limits.history = 200ms;
    // The failing fetcher prints a line before it exits with 1; that partial output must be thrown
    // away.
    EXPECT_EQ(history_for_echo(lc, "s-1"), c.lines) << c.history_table;
    // Lacking history is no failure: the echo still runs, with empty input.
    auto failure = echo_commune(lc, "s-1");
    ASSERT_FALSE(failure) << c.history_table << ": " << *failure;
    std::string stdin_text;
    for (const auto& l : c.lines) stdin_text += l + "\n";
    EXPECT_EQ(testing::read_file(scratch("stdin")), stdin_text) << c.history_table;
  }
}

TEST_F(Lifecycle, AdapterRolesResolveInTheAdapterDirectory) {
  fs::path adapter = scratch("adapter");
  fs::create_directories(adapter / "bin");
  fs::path tool = adapter / "bin" / "echo-tool";
  testing::write_file(tool, "#!/bin/sh\necho \"adapter note $1\"\n");
  ::chmod(tool.c_str(), 0755);
  // A relative command that must be found under the adapter directory. It is run directly, not
  // through sh, so the script needs its first line and the execute permission set above.
  auto m = live(commune_line(), "bin/echo-tool {session_id}");
  auto lc = for_session(&m, "agent-1", adapter);
  ASSERT_TRUE(lc);
  auto failure = echo_commune(*lc, "s-3");
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(testing::read_file(scratch("commune") / "agent-1-commune.md"), "Source: echo-commune\nadapter note s-3\n");
}

TEST_F(Lifecycle, SignOffFailureTexts) {
  struct Case {
    std::string name;
    std::string echo;       // the echo role's command ("" declares none)
    bool session = true;    // a session id is given
    bool marker_stuck = false;  // the ready marker cannot be removed
    std::string text;
  } cases[] = {
      {"echo exits", script("boom.sh", "echo ' boom ' >&2; exit 3\n"), true, false,
       "echo failed during signoff: echo-commune exited Some(3): boom"},
      {"echo and teardown fail", script("boom.sh", "echo ' boom ' >&2; exit 3\n"), true, true,
       "echo failed during signoff: echo-commune exited Some(3): boom"},
      {"no echo role", "", true, false,
       "echo failed during signoff: echo-commune spawn failed: manifest declares no [session.echo_commune] role"},
      {"echo out of time", "sleep 5", true, false,
       "echo failed during signoff: echo-commune spawn failed: bounded invocation timed out after 200ms (killed): "
       "sleep 5"},
      {"teardown fails", recording_echo(), true, true,
       "teardown failed during signoff: Is a directory (os error 21)"},
      {"teardown fails without echo", script("unrun.sh", "exit 3\n"), false, true,
       "teardown failed during signoff: Is a directory (os error 21)"},
  };
  // When both steps fail, the echo's error is the one reported, as the second case shows. A
  // missing echo role is an error once a session id is given; without an id the echo is skipped,
  // so in the last case the teardown error comes through although its script would exit with 3.
  for (const auto& c : cases) {
    // Clears what the case before left, above all a marker directory that could not be removed.
    fs::remove_all(perch());
    fs::create_directories(perch());
    // A directory where the marker file belongs cannot be unlinked.
    if (c.marker_stuck) fs::create_directories(ready() / "held");
    else testing::write_file(ready(), "");
    auto m = live(commune_line(), c.echo);
    auto lc = context(m);
    // Only the time-out case is short: a loaded machine can take longer than that just
    // to start the other scripts.
    if (c.echo.starts_with("sleep")) lc.limits.echo = 200ms;
    auto r = sign_off(lc, c.session ? std::optional<std::string_view>("s-1") : std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    // The teardown ran even when the echo failed.
    if (!c.marker_stuck) {
      EXPECT_FALSE(fs::exists(ready())) << c.name;
    }
  }
}

TEST_F(Lifecycle, TheSequenceRunsTheTeardownItIsGivenAfterTheEcho) {
  auto m = live(commune_line(), recording_echo());
  auto lc = context(m);
  std::vector<std::string> seen;
  auto teardown = [&](const SessionLifecycle& l) -> std::optional<std::string> {
    // Notes whether the commune file already exists when the teardown is called, which proves the
    // order of the two steps.
    seen.push_back(l.endpoint_id + (fs::exists(scratch("commune") / "agent-1-commune.md") ? " after echo" : ""));
    return "withdrawal refused";
  };
  auto r = notifsync::signoff(lc, "s-1", 1ms, teardown);
  ASSERT_FALSE(r);
  // The injected teardown's text is passed on behind the same prefix that a real failure gets.
  EXPECT_EQ(r.error(), "teardown failed during signoff: withdrawal refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"agent-1 after echo"}));

  // A nested endpoint's marker is its own, under the parent's perch.
  fs::path nested_ready = perch() / "nested" / "agent-1-w3" / "ready";
  fs::create_directories(nested_ready.parent_path());
  testing::write_file(nested_ready, "");
  mark_ready();
  // No session id is given, so the echo is skipped and just the teardown acts on the nested
  // marker.
  EXPECT_TRUE(sign_off(context(m, "agent-1-w3"), std::nullopt));
  EXPECT_FALSE(fs::exists(nested_ready));
  // The parent's marker must survive, or signing off a nested endpoint would take its parent down
  // as well.
  EXPECT_TRUE(fs::exists(ready()));
}

}  // namespace
}  // namespace qiv::lifecycle
