// The adapter verbs in process: result lines, payload, exit status and what they leave in
// the registry, over a registry in a temporary directory.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/release/release.h"
#include "qiv/adapter/adapter_handlers.h"
#include "runtime/registry_profiles.h"
#include "runtime/resolve.h"
#include "testutil.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;
namespace a = adapter_cmd;
using qiv::testing::read_file;
using qiv::testing::TempDir;

// Creates the parent directories first, so a caller can name a nested path such as
// strings/greet.md in a source that does not exist yet.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  qiv::testing::write_file(p, text);
}

// A harness adapter without an [update] table, so adding it has nothing to install. Its strings
// cover the forms a value may take: plain text, a file reference and a nested table. "Claude.exe"
// is there to show that host names are normalised.
constexpr const char* kHarness = R"([adapter]
name = "claude-qiv"
version = "1.0"
min_qiv_core_version = "0.1"
host_binaries = ["Claude.exe", "claude-code"]

[strings]
base = "parent"
greet = { file = "greet.md" }
[strings.hook]
n = 3
list = [true, "x"]
)";

// A shell adapter without host_binaries. It asks for "remembered" approval and ships one profile,
// locked, that tightens this to "always"; the profile tests build on both facts.
constexpr const char* kShell = R"([adapter]
name = "pad"
kind = "shell"
version = "1"
min_qiv_core_version = "0.1"

[shell]
spawn = "pad {id}"
require_approval = "remembered"

[profiles.locked.shell]
require_approval = "always"
)";

// What a verb left behind. The code -1 means that run_adapter gave no exit status, which no case
// here expects.
struct Result {
  int code = -1;
  std::string out, err;
};

// Gives each test its own temporary directory. root is built from d and so must stay declared
// after it. The directory root names is not created here, which lets a test prove that a refused
// verb wrote nothing.
struct AdapterVerbs : ::testing::Test {
  TempDir d;
  fs::path root = d.path() / "adapters";
  std::string stdin_text;

  // Nothing here may reach past this machine: a release or clone that a case lets through
  // meets a closed loopback port.
  void SetUp() override { ::setenv("QIV_RELEASE_ORIGIN", "http://127.0.0.1:9", 1); }

  // Runs one verb to its end with its output collected in a Result. The callbacks hold references
  // to r and to the fixture, so env must not be used after this call. The clock is fixed at 1000
  // ms, and standard input is whatever stdin_text holds, empty unless a test sets it.
  Result run(const AdapterCmd& cmd) {
    Result r;
    AdapterEnv env{.root = root,
                   .now_ms = 1000,
                   .out = [&](std::string_view s) { r.out += s; },
                   .err = [&](std::string_view s) { r.err += s; },
                   .read_stdin = [&] { return stdin_text; }};
    auto code = run_adapter(cmd, env);
    r.code = code.value_or(-1);
    return r;
  }

  // Writes an adapter source directory and returns its path. greet.md is written for every
  // manifest, whether or not it refers to the file.
  fs::path source(std::string_view dir, std::string_view manifest) {
    fs::path src = d.path() / dir;
    put(src / "manifest.toml", manifest);
    put(src / "strings" / "greet.md", "hello\nthere\n");
    return src;
  }

  // For set-up steps. A failed ASSERT leaves this helper but not the test that called it.
  void add_ok(std::string_view dir, std::string_view manifest) {
    auto r = run(a::Add{.path = source(dir, manifest).string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
};

TEST_F(AdapterVerbs, AddRegistersAndSkipsTheInstallOfAManifestOnlyAdapter) {
  fs::path src = source("src", kHarness);
  auto r = run(a::Add{.path = src.string()});
  EXPECT_EQ(r.code, 0);
  // The registration is reported before the install is looked at. Progress goes to the error
  // stream and listings to the output stream, so out stays empty here.
  EXPECT_EQ(r.err,
            "ADAPTER_ADD:claude-qiv:Harness:Copy (registered)\n"
            "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");
  EXPECT_EQ(r.out, "");
  auto l = run(a::List{});
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.out, "claude-qiv: Harness Copy active (from " + src.string() + ")\n");
}

TEST_F(AdapterVerbs, AddTakesExactlyOneSourceAndTouchesNothingOtherwise) {
  const a::Add cases[] = {
      {},
      {.path = "x", .github = "u/r"},
      {.github = "u/r", .release = "u/r"},
      {.path = "x", .github = "u/r", .release = "u/r"},
  };
  for (const auto& c : cases) {
    auto r = run(c);
    // Status 2 stands for a wrong call, 1 for a verb that was understood but failed.
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "ADAPTER_BAD_ARGS: exactly one of <path>, --github, or --release\n");
  }
  // Not even the registry directory exists, so the arguments were checked before anything was
  // written.
  EXPECT_FALSE(fs::exists(root));
  // A repository text that cannot be one staging directory is refused before any removal.
  for (const char* repo : {"..", ".", "", "u/r x", "u/r?x"}) {
    // The empty text counts as a given source: it passes the exactly-one check and is refused for
    // its form.
    auto r = run(a::Add{.release = repo});
    EXPECT_EQ(r.code, 2) << repo;
    EXPECT_EQ(r.err, fmt::format("ADAPTER_BAD_ARGS: invalid repository '{}' (want user/repo)\n", repo));
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(AdapterVerbs, AddRefusesAnInvalidManifestAndRegistersNothing) {
  // The manifest lacks its version fields. It is checked before registration, so the listing below
  // stays empty.
  auto r = run(a::Add{.path = source("bad", "[adapter]\nname = \"x\"\n").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("ADAPTER_ADD_FAIL: manifest invalid: ")) << r.err;
  EXPECT_EQ(run(a::List{}).out, "no adapters registered\n");
}

TEST_F(AdapterVerbs, InstallFollowsTheUpdateAvenue) {
  const std::string head = "[adapter]\nname = \"u\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n";
  struct Case {
    std::string update;
    int code;
    std::string last;
  } cases[] = {
      {"[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n", 0,
       "ADAPTER_INSTALL_DEFERRED: GhReleaseManaged (rides the update engine)\n"},
      {"[update]\navenue = \"delegated\"\ncommand = \"true\"\n", 0,
       "ADAPTER_INSTALL_DEFERRED: UnverifiableDelegated (rides the update engine)\n"},
      {"[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"" + std::string(release::kBuiltinKeys[0].public_hex) + "\"\n", 0,
       "ADAPTER_INSTALL_DEFERRED: NoPayload (rides the update engine)\n"},
      {"[update]\navenue = \"delegated\"\nself_verifies = true\ncommand = \"true\"\n", 0, "ADAPTER_INSTALL_OK\n"},
      {"[update]\navenue = \"delegated\"\nself_verifies = true\ncommand = \"sh -c \\\"exit 3\\\"\"\n", 1,
       "ADAPTER_INSTALL_FAIL: exit Some(3)\n"},
      {"[update]\navenue = \"delegated\"\nself_verifies = true\ncommand = \"/nonexistent/installer\"\n", 1,
       "ADAPTER_INSTALL_FAIL: failed to spawn session: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own source directory but the same adapter name, so from the second case on
    // the add goes over an adapter already registered. A deferred install still ends with 0. The
    // command runs only where a delegated avenue also says self_verifies, and then its failure
    // makes the add end with 1.
    auto r = run(a::Add{.path = source("u" + std::to_string(i++), head + c.update).string()});
    EXPECT_EQ(r.code, c.code) << c.update << r.err;
    // The leading line feed ties the text to the start of a line after the registration line. The
    // spawn failure is matched by its beginning, since the system's reason follows it.
    EXPECT_NE(r.err.find("\n" + c.last), std::string::npos) << c.update << r.err;
  }
  // A signing key that is not one: the verdict, in its debug form.
  auto r = run(a::Add{.path = source("k", head + "[update]\navenue = \"file_pull\"\nrepo = \"u/r\"\nsigning_key = \"00\"\n").string()});
  // A bad signing key does not fail the add either: the adapter is registered and the verdict is
  // shown as the reason for deferring.
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("\nADAPTER_INSTALL_DEFERRED: Rejected(Malformed { message: "), std::string::npos) << r.err;
}

TEST_F(AdapterVerbs, StringsReadThroughTheMergedView) {
  add_ok("src", kHarness);
  struct Case {
    std::string option, key;
    int code;
    std::string out, err;
  } cases[] = {
      {"claude-qiv", "base", 0, "parent\n", ""},
      {"claude-qiv", "greet", 0, "hello\nthere\n\n", ""},
      {"claude-qiv", "hook", 0, "{\"list\":[true,\"x\"],\"n\":3}\n", ""},
      {"claude-qiv", "hook.n", 0, "3\n", ""},
      {"claude-qiv", "nope", 1, "", "ADAPTER_STRING_UNSET:claude-qiv: no value at 'nope'\n"},
      {"claude-qiv", "base.deeper", 1, "", "ADAPTER_STRING_UNSET:claude-qiv: no value at 'base.deeper'\n"},
      {"claude-qiv", "hook..n", 1, "", "ADAPTER_STRING_UNSET:claude-qiv: no value at 'hook..n'\n"},
      {"ghost", "base", 1, "", "ADAPTER_STRING_FAIL:ghost: adapter not registered: ghost\n"},
      {"claude-qiv:nope", "base", 1, "", "ADAPTER_STRING_FAIL:claude-qiv:nope: local profile not found: nope\n"},
  };
  // A value is printed with one line feed added, so the file's own final line feed makes two. A
  // table is printed as JSON with its keys sorted: list comes before n although the manifest has
  // them the other way round. A path that runs through a plain string or has an empty step finds
  // no value, which is reported differently from an unknown adapter or profile. Failures leave the
  // output stream empty.
  for (const auto& c : cases) {
    auto r = run(a::GetString{.option = c.option, .key = c.key});
    EXPECT_EQ(r.code, c.code) << c.option << " " << c.key;
    EXPECT_EQ(r.out, c.out) << c.option << " " << c.key;
    EXPECT_EQ(r.err, c.err) << c.option << " " << c.key;
  }
}

TEST_F(AdapterVerbs, SetStringNeedsALocalProfile) {
  add_ok("src", kHarness);
  // Without a profile in the target there is nothing local to write to, and the adapter's own
  // strings are not editable this way. That makes it a wrong call with status 2, while a profile
  // that does not exist is a failure with status 1.
  auto bare = run(a::SetString{.option = "claude-qiv", .key = "base", .value = "x"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.err,
            "ADAPTER_STRING_NO_TARGET:claude-qiv: set-string needs a <adapter>:<profile> local target "
            "(create-profile first)\n");
  // The refusal came before the directory for local profiles was made.
  EXPECT_FALSE(fs::exists(registry::local_profiles_dir(root, "claude-qiv")));

  auto missing = run(a::SetString{.option = "claude-qiv:work", .key = "base", .value = "x"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "ADAPTER_STRING_SET_FAIL:claude-qiv:work:base: local profile not found: work\n");

  // No source file is named, so the overlay is read from standard input, which is empty here: the
  // profile starts with nothing of its own.
  auto made = run(a::CreateProfile{.adapter = "claude-qiv", .name = "work"});
  EXPECT_EQ(made.code, 0);
  EXPECT_EQ(made.err, "ADAPTER_PROFILE_CREATED:claude-qiv:work (local)\n");
  auto set = run(a::SetString{.option = "claude-qiv:work", .key = "base", .value = "overridden"});
  EXPECT_EQ(set.code, 0);
  EXPECT_EQ(set.err, "ADAPTER_STRING_SET:claude-qiv:work:base\n");
  EXPECT_EQ(run(a::GetString{.option = "claude-qiv:work", .key = "base"}).out, "overridden\n");
  // The value went into the profile's overlay, so the adapter itself still answers with its own.
  EXPECT_EQ(run(a::GetString{.option = "claude-qiv", .key = "base"}).out, "parent\n");

  // base already holds a plain string, so a key below it cannot be set.
  auto through = run(a::SetString{.option = "claude-qiv:work", .key = "base.x", .value = "y"});
  EXPECT_EQ(through.code, 1);
  EXPECT_TRUE(through.err.starts_with("ADAPTER_STRING_SET_FAIL:claude-qiv:work:base.x: manifest invalid: ")) << through.err;
}

TEST_F(AdapterVerbs, LocalProfilesKeepTheConsentFloorsAndLeaveShippedOnesAlone) {
  add_ok("src", kShell);
  put(d.path() / "always.toml", "[shell]\nrequire_approval = \"always\"\n");
  put(d.path() / "none.toml", "[shell]\nrequire_approval = \"none\"\n");

  // A local profile may keep or tighten what its parent asks. From lax to strict the values are
  // none, remembered, always, so "always" passes over the parent's "remembered".
  auto work = run(a::CreateProfile{.adapter = "pad", .name = "work", .from = (d.path() / "always.toml").string()});
  EXPECT_EQ(work.code, 0) << work.err;
  EXPECT_EQ(registry::local_profile_names(root, "pad"), std::vector<std::string>{"work"});
  // The overlay is stored byte for byte as it was given.
  EXPECT_EQ(read_file(registry::local_profile_path(root, "pad", "work")), "[shell]\nrequire_approval = \"always\"\n");

  // The overlay is the one accepted above; the name alone is refused, because a lookup of
  // pad:locked would otherwise have two answers.
  auto shadow = run(a::CreateProfile{.adapter = "pad", .name = "locked", .from = (d.path() / "always.toml").string()});
  EXPECT_EQ(shadow.code, 1);
  EXPECT_EQ(shadow.err,
            "ADAPTER_PROFILE_CREATE_FAIL:pad:locked: local profile 'locked' would shadow a shipped profile of the "
            "same name\n");
  auto loose = run(a::CreateProfile{.adapter = "pad", .name = "loose", .from = (d.path() / "none.toml").string()});
  EXPECT_EQ(loose.code, 1);
  EXPECT_NE(loose.err.find("require_approval None is laxer than parent Remembered (tighten-only)"), std::string::npos)
      << loose.err;
  auto unreadable = run(a::CreateProfile{.adapter = "pad", .name = "x", .from = (d.path() / "gone.toml").string()});
  EXPECT_EQ(unreadable.code, 1);
  EXPECT_EQ(unreadable.err, "ADAPTER_PROFILE_SOURCE:" + (d.path() / "gone.toml").string() +
                                ": No such file or directory (os error 2)\n");
  // None of the three refused creations left a profile behind.
  EXPECT_EQ(registry::local_profile_names(root, "pad"), std::vector<std::string>{"work"});

  auto listed = run(a::List{});
  EXPECT_EQ(listed.code, 0);
  // Profiles are listed below their adapter, the shipped one before the local one.
  EXPECT_TRUE(listed.out.ends_with(" (from " + (d.path() / "src").string() + ")\n  pad:locked (shipped)\n  pad:work (local)\n"))
      << listed.out;

  auto shipped = run(a::DeleteProfile{.adapter = "pad", .name = "locked"});
  EXPECT_EQ(shipped.code, 1);
  EXPECT_EQ(shipped.err,
            "ADAPTER_PROFILE_DELETE_FAIL:pad:locked: profile 'locked' is shipped (adapter-owned); only local profiles "
            "are editable\n");
  auto gone = run(a::DeleteProfile{.adapter = "pad", .name = "work"});
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(gone.err, "ADAPTER_PROFILE_DELETED:pad:work\n");
  EXPECT_TRUE(registry::local_profile_names(root, "pad").empty());
  // Deleting twice is an error, not a silent success.
  auto again = run(a::DeleteProfile{.adapter = "pad", .name = "work"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "ADAPTER_PROFILE_DELETE_FAIL:pad:work: local profile not found: work\n");
}

TEST_F(AdapterVerbs, CreateProfileReadsThePipedOverlay) {
  add_ok("src", kHarness);
  // The piped text becomes the overlay, and its base hides the parent's.
  stdin_text = "[strings]\nbase = \"piped\"\n";
  EXPECT_EQ(run(a::CreateProfile{.adapter = "claude-qiv", .name = "p"}).code, 0);
  EXPECT_EQ(run(a::GetString{.option = "claude-qiv:p", .key = "base"}).out, "piped\n");
}

TEST_F(AdapterVerbs, UsePointsEveryHostBinaryAndClearDropsThem) {
  add_ok("src", kHarness);
  auto set = run(a::Use{.target = "claude-qiv"});
  EXPECT_EQ(set.code, 0);
  // "Claude.exe" is stored as claude: the case is folded and the .exe ending dropped. There is one
  // pointer for each host binary, so both lead to the same adapter.
  EXPECT_EQ(set.out, "claude-qiv is now the active profile for: claude, claude-code.\n");
  EXPECT_EQ(resolve::load(root), (resolve::ActiveProfiles{{"claude", "claude-qiv"}, {"claude-code", "claude-qiv"}}));

  auto ghost = run(a::Use{.target = "ghost"});
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.err, "Could not set 'ghost' active: adapter not registered: ghost\n");
  // A failed use leaves the earlier pointers in place.
  EXPECT_EQ(resolve::load(root).size(), 2u);

  // With clear, the target may be a host binary or an adapter. The host name is normalised in the
  // same way as when it was set, so this drops the claude pointer and leaves claude-code.
  auto one = run(a::Use{.target = "Claude.exe", .clear = true});
  EXPECT_EQ(one.out, "Cleared the active-profile pointer for Claude.exe (claude).\n");
  // Named by its adapter, clear drops whatever pointers still lead to it, here the remaining one.
  auto rest = run(a::Use{.target = "claude-qiv", .clear = true});
  EXPECT_EQ(rest.code, 0);
  EXPECT_EQ(rest.out, "Cleared the active-profile pointer for claude-qiv (claude-code).\n");
  EXPECT_TRUE(resolve::load(root).empty());
  auto none = run(a::Use{.target = "claude-qiv", .clear = true});
  // Nothing to clear is not a failure.
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "No active-profile pointer was set for 'claude-qiv'.\n");

  add_ok("shell", kShell);
  // This adapter is registered, but without host binaries there is nothing a pointer could be set
  // for.
  auto no_hosts = run(a::Use{.target = "pad"});
  EXPECT_EQ(no_hosts.code, 1);
  EXPECT_EQ(no_hosts.err,
            "Could not set 'pad' active: adapter 'pad' declares no [adapter] host_binaries — nothing to set active "
            "for\n");
}

TEST_F(AdapterVerbs, RemoveDeregistersPrunesAndDefersTheUninstall) {
  const std::string head = "[adapter]\nname = \"u\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n"
                           "host_binaries = [\"uu\"]\n";
  // The uninstall command creates this file, so whether the file exists shows whether the command
  // ran.
  fs::path marker = d.path() / "uninstalled";
  add_ok("u", head + "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\nuninstall = \"touch " + marker.string() +
                  "\"\n");
  ASSERT_EQ(run(a::Use{.target = "u"}).code, 0);

  // A plain remove marks the adapter deregistered and drops the pointers that lead to it, but only
  // reports the uninstall command.
  auto r = run(a::Remove{.name = "u"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "ADAPTER_REMOVE:u (soft-deregistered; live instances unaffected)\n"
            "ACTIVE_PROFILE_PRUNED:u (uu)\n"
            "ADAPTER_UNINSTALL_DEFERRED: manifest declares an uninstall template; run `qiv adapter remove u --force` "
            "to conduct it\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(resolve::load(root).empty());
  // The entry stays in the registry, marked deregistered, which is what lets the forced remove
  // below still find it and its uninstall template.
  EXPECT_NE(run(a::List{}).out.find("u: Harness Pointer deregistered (from "), std::string::npos);

  // Works on an adapter already deregistered. No pruning line appears this time, as the pointer
  // went with the first remove.
  auto forced = run(a::Remove{.name = "u", .force = true});
  EXPECT_EQ(forced.code, 0);
  EXPECT_EQ(forced.err, "ADAPTER_REMOVE:u (soft-deregistered; live instances unaffected)\nADAPTER_UNINSTALL_OK\n");
  EXPECT_TRUE(fs::exists(marker));

  auto ghost = run(a::Remove{.name = "ghost"});
  EXPECT_EQ(ghost.code, 1);
  EXPECT_EQ(ghost.err, "ADAPTER_REMOVE_FAIL: adapter not registered: ghost\n");
}

TEST_F(AdapterVerbs, UpdateWithoutGhReleaseAdaptersSaysSo) {
  // Without a name, an empty set of adapters is a normal outcome with status 0; a name that cannot
  // be updated is a failure.
  auto all = run(a::Update{});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.err, "no gh_release adapters registered\n");
  auto named = run(a::Update{.name = "x"});
  EXPECT_EQ(named.code, 1);
  EXPECT_EQ(named.err, "ADAPTER_UPDATE_SKIP:x: not a registered gh_release adapter (no [update] avenue = \"gh_release\")\n");
  // translate-proof has one: an adapter that is not registered fails its proof.
  EXPECT_EQ(run(a::TranslateProof{.option = "x", .event = "e"}).code, 1);
}

// A real helper program: it reads the init and event lines and answers with `answer`.
TEST_F(AdapterVerbs, TranslateProofFeedsTheHelperAndJudgesItsKeys) {
  const std::string head = "[adapter]\nname = \"t\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n";
  // Registers an adapter whose helper is a shell script. The script must read two lines, init and
  // then event, before it answers. It saves the event line in the file fed, so the test can see
  // what it was sent, and stays alive for a second after answering.
  auto helper = [&](std::string_view name, std::string_view answer) {
    fs::path src = d.path() / name;
    put(src / "helper.sh", "#!/bin/sh\nread -r init\nread -r event\nprintf '%s' \"$event\" > " + (d.path() / "fed").string() +
                               "\n" + std::string(answer) + "\nsleep 1\n");
    // The helper is started as a program of its own, so the script needs its execute permission.
    fs::permissions(src / "helper.sh", fs::perms::owner_all);
    put(src / "manifest.toml", head + "\n[message-idle-translation-binary]\npath = \"helper.sh\"\n");
    ASSERT_EQ(run(a::Add{.path = src.string()}).code, 0);
  };
  // One JSON object on each line is one command. The five cover text with quotes in it, a known
  // key, an unknown key, a delay and the commit.
  helper("ok", "echo '{\"text\":\"hi \\\"x\\\"\"}'; echo '{\"key\":\"enter\"}'; echo '{\"key\":\"nosuch\"}'; "
               "echo '{\"delay_ms\":5}'; echo '{\"commit\":true}'");
  auto ok = run(a::TranslateProof{.option = "t", .event = "<EVENT type=\"msg\" to=\"{id}\" sid=\"{session_id}\"/>",
                                  .session = "s9"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "TRANSLATE_PROOF_OK:t\n");
  // The unknown key counts among the five and is shown as skipped without failing the proof. enter
  // is mapped to the byte 0d, a carriage return.
  EXPECT_EQ(ok.out,
            "=== translate-proof: t ===\nemitted 5 command(s), commit: yes\n\n--- emitted keystroke commands ---\n"
            "  text  \"hi \\\"x\\\"\"\n  key   enter -> [0d]\n  key   nosuch -> (unmapped — skipped at apply)\n"
            "  delay 5ms\n  commit true\n");
  // {id} became the adapter's name and {session_id} the given session before the event was sent.
  // The event travels inside a JSON string, hence the backslashes before its quotes.
  EXPECT_NE(qiv::testing::read_file(d.path() / "fed").find(R"(to=\"t\" sid=\"s9\")"), std::string::npos)
      << qiv::testing::read_file(d.path() / "fed");
}

}  // namespace
}  // namespace qiv::cli
