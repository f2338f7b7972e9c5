#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

#include "qiv/api/api.h"
#include "qiv/api/api_auth.h"
#include "qiv/tree.h"
#include "testutil.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace cli::api_verb;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// Puts "qiv api" in front, so tests list only what follows it. A parser refusal is passed on as
// the Stop with its exit code. On success the parsed command must be the api one, or std::get
// throws.
std::expected<cli::ApiArgs, cli::Stop> parse_api(std::vector<std::string> words) {
  words.insert(words.begin(), {"qiv", "api"});
  auto c = cli::parse_cli(words);
  if (!c) return std::unexpected(c.error());
  return std::get<cli::Api>(*c->cmd).args;
}

// `qiv api` reaches every verb: none falls to the no-handler answer.
TEST(ApiServices, EveryVerbHasItsHandler) {
  const auto services = api::cli_services();
  // Handlers sit at their verb's declaration index, so the number in a failure message is a
  // position in the list checked by VerbsInDeclaredOrder.
  for (size_t i = 0; i < services.handlers.size(); ++i) EXPECT_TRUE(services.handlers[i]) << "verb #" << i;
  EXPECT_TRUE(services.poll_link);
}

TEST(ApiArgs, VerbsInDeclaredOrder) {
  const cli::Command api = cli::api_command();
  std::vector<std::string_view> names;
  for (const auto& v : api.subcommands) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "seed", "listen", "bind", "bind-shell", "state", "echo-gate", "poll", "worker-start",
                       "worker-stop", "worker-poll", "boundary", "session-end", "presence", "driven-by",
                       "history-log", "digest-entry", "emit", "drive-poll", "tunnel", "capability", "hint",
                       "shutdown", "owner-shutdown"}));
  int with_auth = 0;
  for (const auto& v : api.subcommands) {
    if (v.arg("token")) {
      ++with_auth;
      // Guards the size() - 2 below, which would wrap around for a verb with fewer than two
      // arguments.
      ASSERT_GE(v.args.size(), 2u);
      EXPECT_EQ(v.args[v.args.size() - 2].id, "token") << v.name;
      EXPECT_EQ(v.args.back().id, "session_id") << v.name;
    }
  }
  // One more than the thirteen gated verbs below, so taking the authentication flags does not by
  // itself mean that a verb is gated.
  EXPECT_EQ(with_auth, 14);
}

// Agents read these texts to learn what to pass: every argument of every verb says what
// it does (a choice's values are listed by the help itself).
TEST(ApiArgs, EveryArgumentHasAHelpText) {
  const cli::Command api = cli::api_command();
  // Collects every offender before comparing, so one failing run names them all.
  std::vector<std::string> bare;
  auto check = [&](std::string_view verb, const cli::Arg& a) {
    if (a.help.empty() && a.choices.empty())
      bare.push_back(fmt::format("{} {}", verb, a.positional() ? a.value_name : a.long_name));
  };
  for (const auto& a : api.args) check("api", a);
  for (const auto& v : api.subcommands)
    for (const auto& a : v.args) check(v.name, a);
  EXPECT_EQ(bare, std::vector<std::string>{});
}

TEST(ApiArgs, ParsesIntoRecords) {
  // --adapter belongs to `api` and stands before the verb. The same option after the verb is
  // refused in ParserRefusalsExitTwo.
  auto seed = parse_api({"--adapter", "m", "seed", "--pid", "10", "--session-id", "s"});
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->adapter, "m");
  EXPECT_EQ(std::get<Seed>(seed->cmd).pid, 10u);
  EXPECT_EQ(std::get<Seed>(seed->cmd).session_id, "s");

  auto listen = parse_api({"--adapter", "mock:live", "listen", "agent-1"});
  ASSERT_TRUE(listen);
  EXPECT_EQ(listen->adapter, "mock:live");
  const auto& l = std::get<Listen>(listen->cmd);
  EXPECT_EQ(l.id, "agent-1");
  EXPECT_FALSE(l.parent_pid);
  EXPECT_FALSE(l.once);
  EXPECT_FALSE(l.subnet);

  auto bind = parse_api({"bind", "agent-1"});
  ASSERT_TRUE(bind);
  EXPECT_EQ(std::get<Bind>(bind->cmd).endpoint_type, "live_agent");
  // An explicit --type replaces the live_agent default seen in the line above.
  EXPECT_EQ(std::get<Bind>(parse_api({"bind", "agent-1", "--type", "gateway"})->cmd).endpoint_type, "gateway");

  auto b = parse_api({"boundary", "compact", "agent-1", "--to-session-id", "s2"});
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<Boundary>(b->cmd).to_session, "s2");

  auto poll = parse_api({"poll", "shell-0", "--link", "tok"});
  ASSERT_TRUE(poll);
  EXPECT_EQ(std::get<Poll>(poll->cmd).link, "tok");
  // A link given to poll goes to its own field and leaves the authentication flags at their
  // defaults.
  EXPECT_EQ(std::get<Poll>(poll->cmd).auth, cli::AuthFlags{});

  // An option may stand between the positionals: "bumped" goes to --type, and "wall" is still the
  // second positional, the payload.
  auto emit = parse_api({"emit", "shell-0", "--type", "bumped", "wall", "--link", "t"});
  ASSERT_TRUE(emit);
  const auto& e = std::get<Emit>(emit->cmd);
  EXPECT_EQ(e.id, "shell-0");
  EXPECT_EQ(e.type, "bumped");
  EXPECT_EQ(e.payload, "wall");

  auto ws = parse_api({"worker-start", "agent-1", "agent-1-w1"});
  ASSERT_TRUE(ws);
  EXPECT_EQ(std::get<WorkerStart>(ws->cmd).parent, "agent-1");
  EXPECT_EQ(std::get<WorkerStart>(ws->cmd).id, "agent-1-w1");

  EXPECT_TRUE(std::get<SessionEnd>(parse_api({"session-end", "agent-1", "--erase"})->cmd).erase);
  // The parser takes any word as the tunnel direction, unlike the state verb, which refuses
  // "sideways" as an undeclared choice.
  EXPECT_EQ(std::get<Tunnel>(parse_api({"tunnel", "shell-0", "sideways", "--link", "t"})->cmd).direction, "sideways");
  EXPECT_TRUE(parse_api({"capability"}));

  // An empty token must reach the record as "" and not as absent, because AuthProof treats the two
  // differently: only an absent one falls back to the environment.
  auto empty_token = parse_api({"state", "busy", "agent-1", "--token", ""});
  ASSERT_TRUE(empty_token);
  EXPECT_EQ(std::get<State>(empty_token->cmd).auth.token, "");
}

// The numeric cases sit at the edge of 32 bits: 4294967296 is one too large, and 4294967295 is
// accepted at the end. The emit, drive-poll and tunnel lines are refused for lack of a link, which
// holds only while QIV_LINK_TOKEN is unset or empty.
TEST(ApiArgs, ParserRefusalsExitTwo) {
  std::vector<std::vector<std::string>> refused = {
      {"state", "sideways", "agent-1"},
      {"boundary", "explode", "agent-1", "--to-session-id", "s"},
      {"boundary", "compact", "agent-1"},
      {"echo-gate", "arm", "agent-1"},
      {"seed", "--pid", "-1", "--session-id", "s"},
      {"seed", "--pid", "4294967296", "--session-id", "s"},
      {"listen", "agent-1", "--parent-pid", "4294967296"},
      {"seed", "--pid", "1", "--session-id", "s", "--adapter", "m"},
      {"emit", "shell-0", "--type", "bumped", "wall"},
      {"drive-poll", "shell-0"},
      {"tunnel", "shell-0", "recv"},
      {"--adapter", "m"},
      {"--manifest", "", "capability"},
      {"explode"},
      {},
  };
  for (const auto& words : refused) {
    auto r = parse_api(words);
    // Must stop the test on an accepted line, since the next check reads the error.
    ASSERT_FALSE(r) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(r.error().exit_code(), 2) << fmt::format("{}", fmt::join(words, " "));
  }
  EXPECT_TRUE(parse_api({"seed", "--pid", "4294967295", "--session-id", "s"}));
}

TEST(ApiArgs, VerbIndexFollowsDeclaration) {
  // Indexes 0 and 22 pin both ends of the 23 verbs at compile time, so a verb added or removed
  // before the last one breaks the build here.
  static_assert(api::verb_index<Seed>() == 0);
  static_assert(api::verb_index<OwnerShutdown>() == 22);
  EXPECT_EQ(cli::api_verb_name(cli::ApiCmd{State{}}), "state");
  // The variant's runtime index must equal the compile-time one, or a record would be matched with
  // another verb's slot.
  EXPECT_EQ(cli::ApiCmd{State{}}.index(), api::verb_index<State>());
}

TEST(ApiArgs, VerbNames) {
  EXPECT_EQ(cli::api_verb_name(cli::ApiCmd{OwnerShutdown{}}), "owner-shutdown");
  EXPECT_EQ(cli::api_verb_name(cli::ApiCmd{BindShell{}}), "bind-shell");
}

TEST(ApiGate, ExactlyThirteenVerbsAndTheirSubjects) {
  // The shell verbs take their link from the environment when --link is not given.
  ::setenv("QIV_LINK_TOKEN", "t", 1);
  const cli::Command api = cli::api_command();
  std::vector<std::string> gated;
  for (const auto& v : api.subcommands) {
    std::vector<std::string> words{std::string(v.name)};
    // Build a minimal valid line for each verb from its declaration.
    for (const auto& a : v.args) {
      // Only required arguments are filled in, so no line carries an authentication flag or an
      // explicit link.
      if (!a.required) continue;
      if (!a.positional()) words.push_back(fmt::format("--{}", a.long_name));
      // Picks a value the parser accepts: the first declared choice, "1" for a 32-bit number, or
      // "x" for free text.
      words.push_back(a.choices.empty() ? (a.kind == cli::Kind::U32 ? "1" : "x") : std::string(a.choices[0]));
    }
    auto r = parse_api(words);
    ASSERT_TRUE(r) << v.name;
    // poll is gated here although QIV_LINK_TOKEN is set, so the environment does not stand in for
    // its --link.
    if (api::gated(r->cmd)) gated.emplace_back(v.name);
  }
  EXPECT_EQ(gated, (std::vector<std::string>{"state", "echo-gate", "poll", "worker-start", "worker-stop",
                                             "worker-poll", "boundary", "session-end", "presence", "driven-by",
                                             "history-log", "digest-entry", "shutdown"}));
  // With an explicit --link, poll leaves the gate.
  EXPECT_FALSE(api::gated(parse_api({"poll", "shell-0", "--link", "t"})->cmd));
  // The subject is the parent and not the worker being started, so the caller proves itself as
  // p-1.
  EXPECT_EQ(api::gate_subject(parse_api({"worker-start", "p-1", "p-1-w1"})->cmd), "p-1");
  ::unsetenv("QIV_LINK_TOKEN");
}

// A hosted shell finds its link token in its environment, so it need not put it on a
// command line every user can read; --link still wins.
TEST(ApiArgs, ShellVerbsTakeTheLinkFromTheEnvironment) {
  ::setenv("QIV_LINK_TOKEN", "from-env", 1);
  EXPECT_EQ(std::get<BindShell>(parse_api({"bind-shell"})->cmd).link_token, "from-env");
  EXPECT_EQ(std::get<BindShell>(parse_api({"bind-shell", "--link", "given"})->cmd).link_token, "given");
  EXPECT_EQ(std::get<Emit>(parse_api({"emit", "shell-0", "--type", "bumped", "wall"})->cmd).link, "from-env");
  EXPECT_EQ(std::get<DrivePoll>(parse_api({"drive-poll", "shell-0"})->cmd).link, "from-env");
  EXPECT_EQ(std::get<Tunnel>(parse_api({"tunnel", "shell-0", "recv"})->cmd).link, "from-env");
  EXPECT_EQ(std::get<OwnerShutdown>(parse_api({"owner-shutdown", "shell-0"})->cmd).link, "from-env");
  ::setenv("QIV_LINK_TOKEN", "", 1);
  // An empty variable counts as no link, so the verb is refused like any line lacking a required
  // argument.
  auto none = parse_api({"bind-shell"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().exit_code(), 2);
  ::unsetenv("QIV_LINK_TOKEN");
}

// ---- authentication ----

using namespace api::auth;

TEST(ApiAuth, MintedTokensAreFreshHex) {
  // Two tokens are drawn to show that they differ. Each is 32 lowercase hex digits, the same shape
  // as the link tokens in the bind-shell tests.
  auto a = mint_token(), b = mint_token();
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// Checks the answers only, not the timing. The last two cases make sure that a matching prefix is
// not enough, whichever side is longer.
TEST(ApiAuth, ConstantTimeEquality) {
  EXPECT_TRUE(ct_eq("", ""));
  EXPECT_TRUE(ct_eq("abc", "abc"));
  EXPECT_FALSE(ct_eq("abc", "abd"));
  EXPECT_FALSE(ct_eq("abc", "ab"));
  EXPECT_FALSE(ct_eq("abc", "abcd"));
}

TEST(ApiAuth, ProofFromFlagsAndEnvironment) {
  // std::less<> lets find() take the string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, std::string, std::less<>> env{{"QIV_API_TOKEN", "envtok"}, {"ULK_SESSION_ID", "envsid"}};
  perch::EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(n);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  // Flags that were not given fall back to the environment, each from its own variable.
  auto p = AuthProof::from_flags(std::nullopt, std::nullopt, lookup);
  EXPECT_EQ(p.token, "envtok");
  EXPECT_EQ(p.session_id, "envsid");
  p = AuthProof::from_flags("t", "s", lookup);
  EXPECT_EQ(p.token, "t");
  EXPECT_EQ(p.session_id, "s");
  p = AuthProof::from_flags("", "", lookup);  // explicitly empty: no proof, no fallback
  EXPECT_FALSE(p.token);
  EXPECT_FALSE(p.session_id);
  // An empty variable is no proof either, so it cannot be compared with a stored token.
  env["QIV_API_TOKEN"] = "";
  EXPECT_FALSE(AuthProof::from_flags(std::nullopt, std::nullopt, lookup).token);
}

// Fixture with an endpoint tree in a temporary directory. make_perch writes only info.json, so a
// perch has no API token until a test adds one, and its session id may be empty.
class Perches : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "ulkery"; }
  fs::path make_perch(std::string_view id, std::string_view session_id, fs::path dir = {}) {
    // An endpoint lives directly under the root unless the caller names another place, as the
    // nested test does.
    if (dir.empty()) dir = root() / id;
    fs::create_directories(dir);
    // The doubled braces are fmt's escape for literal JSON braces.
    write_file(dir / "info.json", fmt::format(R"({{"id":"{}","started":"0","pid":1,"session_id":"{}","state":"live_agent"}})",
                                              id, session_id));
    return dir;
  }
  AuthOutcome auth(std::string_view id, std::optional<std::string> token, std::optional<std::string> sid) {
    return authenticate(id, AuthProof{std::move(token), std::move(sid)}, root());
  }
  TempDir dir_;
};

TEST_F(Perches, TokenThenSessionId) {
  auto dir = make_perch("agent-1", "sess-1");
  std::string tok = mint_token();
  ASSERT_TRUE(write_token(dir, tok));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "api.token").c_str(), &st), 0);
  // The mask drops the file type bits. The token is readable by its owner alone, and the directory
  // is closed to other users as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_token(dir), tok);

  EXPECT_EQ(auth("agent-1", tok, std::nullopt), AuthOutcome::Ok);
  EXPECT_EQ(auth("agent-1", std::nullopt, "sess-1"), AuthOutcome::Ok);
  // Either proof is enough: a wrong token does not spoil a right session id.
  EXPECT_EQ(auth("agent-1", "wrong", "sess-1"), AuthOutcome::Ok);
  EXPECT_EQ(auth("agent-1", "wrong", "wrong"), AuthOutcome::Refused);
  EXPECT_EQ(auth("agent-1", std::nullopt, std::nullopt), AuthOutcome::Refused);
  // One character too many, and below one too few, must both fail, so the token is matched as a
  // whole.
  EXPECT_EQ(auth("agent-1", tok + "0", std::nullopt), AuthOutcome::Refused);
  EXPECT_EQ(auth("agent-1", tok.substr(1), std::nullopt), AuthOutcome::Refused);
  // An unknown id is told apart from a failed proof, even when the credentials would fit another
  // endpoint.
  EXPECT_EQ(auth("ghost", tok, "sess-1"), AuthOutcome::NoEndpoint);
}

TEST_F(Perches, HandEditedTokenAndEmptySession) {
  auto dir = make_perch("agent-1", "");
  write_file(dir / "api.token", "abc\n");
  // Surrounding whitespace is trimmed, so a token saved by an editor with a final newline still
  // matches.
  EXPECT_EQ(read_token(dir), "abc");
  EXPECT_EQ(auth("agent-1", "abc", std::nullopt), AuthOutcome::Ok);
  EXPECT_EQ(auth("agent-1", std::nullopt, ""), AuthOutcome::Refused);  // an empty recorded session proves nothing
  write_file(dir / "api.token", " \n");
  // A file holding only whitespace counts as having no token, not an empty one.
  EXPECT_FALSE(read_token(dir));
}

TEST_F(Perches, NestedIdsAuthenticateInTheirParentsPerch) {
  make_perch("agent-1", "p");
  make_perch("agent-1-w1", "w", root() / "agent-1" / "nested" / "agent-1-w1");
  // Only the id is passed in, so the directory under agent-1/nested has to be found from the id
  // itself.
  EXPECT_EQ(auth("agent-1-w1", std::nullopt, "w"), AuthOutcome::Ok);
}

TEST_F(Perches, RewritingTheTokenTruncates) {
  auto dir = make_perch("agent-1", "");
  ASSERT_TRUE(write_token(dir, "a-much-longer-token-value"));
  // Writing over the old bytes without truncating would leave "shorth-longer-token-value" in the
  // file.
  ASSERT_TRUE(write_token(dir, "short"));
  EXPECT_EQ(read_token(dir), "short");
}

TEST_F(Perches, LinkTokenRule) {
  make_perch("owner-1", "");
  // shell-0 gets no link.token, so the search has to pass over it and go on to shell-1.
  fs::create_directories(root() / "owner-1" / "shells" / "shell-0");
  fs::create_directories(root() / "owner-1" / "shells" / "shell-1");
  write_file(root() / "owner-1" / "shells" / "shell-1" / "link.token", " linktok\n");
  EXPECT_EQ(find_link(root(), "linktok"), (LinkHolder{"owner-1", "shell-1"}));
  // An empty token must not match the instance that has no token file.
  EXPECT_FALSE(find_link(root(), ""));
  EXPECT_EQ(check_link("AUTH_REFUSED", "shell-1", "linktok", root()).value(), (LinkHolder{"owner-1", "shell-1"}));
  // A real token for the wrong instance gets its own message, naming the instance it belongs to.
  // The first argument becomes the prefix of the refusal line.
  EXPECT_EQ(check_link("AUTH_REFUSED", "shell-0", "linktok", root()).error(),
            "AUTH_REFUSED:shell-0: the link token belongs to shell-1\n");
  EXPECT_EQ(check_link("EMIT_REFUSED", "shell-0", "nope", root()).error(),
            "EMIT_REFUSED:shell-0: no instance holds this link token\n");
}

// ---- context ----

// A stand-in manifest for the adapter layer's hooks: the dispatcher only carries the
// pointer, so the test keeps its own value behind it.
struct FakeManifest {
  std::string name;
  std::string profile;
};
// The aliasing constructor shares ownership with p while exposing the pointer under the other
// type. The last owner therefore destroys a real FakeManifest, and the manifest::Manifest view
// must not be read as one.
api::ManifestPtr wrap(FakeManifest m) {
  auto p = std::make_shared<FakeManifest>(std::move(m));
  return api::ManifestPtr(p, reinterpret_cast<const manifest::Manifest*>(p.get()));
}
// Reverses wrap(), and is valid only for pointers that wrap() made.
const FakeManifest& unwrap(const api::ManifestPtr& m) { return *reinterpret_cast<const FakeManifest*>(m.get()); }

api::AdapterLayer fake_layer() {
  // Hooks with just enough behaviour to tell the outcomes apart: only text starting with "name="
  // parses, only the profile "full" exists, and only "mock-h" is registered.
  api::AdapterLayer a;
  a.parse = [](std::string_view text) -> std::expected<api::ManifestPtr, std::string> {
    if (!text.starts_with("name=")) return std::unexpected(std::string("missing field `adapter`"));
    // Drops the five characters of "name=", so "name=mock-h" gives the name mock-h.
    return wrap({std::string(text.substr(5)), ""});
  };
  a.adapter_name = [](const manifest::Manifest& m) { return reinterpret_cast<const FakeManifest&>(m).name; };
  a.apply_profile = [](const api::ManifestPtr& m, std::string_view, std::string_view profile)
      -> std::expected<api::ManifestPtr, std::string> {
    if (profile != "full") return std::unexpected(fmt::format("profile '{}' not found", profile));
    return wrap({unwrap(m).name, std::string(profile)});
  };
  a.load_option = [](std::string_view option)
      -> std::expected<std::pair<api::ManifestPtr, fs::path>, std::string> {
    if (option != "mock-h") return std::unexpected(std::string("not registered"));
    return std::pair{wrap({"mock-h", ""}), fs::path("/src/mock-h")};
  };
  return a;
}

TEST(ApiContext, ManifestWinsAndOnlyItsProblemsAreFatal) {
  TempDir dir;
  auto path = dir.path() / "manifest.toml";
  write_file(path, "name=mock-h");
  auto layer = fake_layer();

  // With a manifest path alone, the install directory is the one holding the file.
  auto only = api::ctx_manifest(path.string(), std::nullopt, layer);
  ASSERT_TRUE(only);
  EXPECT_EQ(unwrap(only->manifest).name, "mock-h");
  EXPECT_EQ(only->install_dir, dir.path());

  // The part before the colon must agree with the manifest's own name, and the part after it
  // selects the profile.
  auto prof = api::ctx_manifest(path.string(), std::string("mock-h:full"), layer);
  ASSERT_TRUE(prof);
  EXPECT_EQ(unwrap(prof->manifest).profile, "full");

  // Once a manifest path is given, each problem is fatal with code 1: a different or empty adapter
  // name, an unknown profile, a missing file, and text that does not parse.
  EXPECT_EQ(api::ctx_manifest(path.string(), std::string("other"), layer).error(), 1);
  EXPECT_EQ(api::ctx_manifest(path.string(), std::string(""), layer).error(), 1);
  EXPECT_EQ(api::ctx_manifest(path.string(), std::string("mock-h:ghost"), layer).error(), 1);
  EXPECT_EQ(api::ctx_manifest((dir.path() / "missing.toml").string(), std::nullopt, layer).error(), 1);
  write_file(path, "garbage");
  EXPECT_EQ(api::ctx_manifest(path.string(), std::nullopt, layer).error(), 1);

  auto reg = api::ctx_manifest(std::nullopt, std::string("mock-h"), layer);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->install_dir, fs::path("/src/mock-h"));
  // Without a manifest path, an adapter that cannot be loaded gives an empty context and not an
  // error, the same result as giving no option at all.
  auto ghost = api::ctx_manifest(std::nullopt, std::string("ghost:full"), layer);
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(ghost->empty());
  EXPECT_FALSE(ghost->install_dir);
  EXPECT_TRUE(api::ctx_manifest(std::nullopt, std::nullopt, layer)->empty());
}

TEST_F(Perches, RunRoutesThroughTheGateToTheHandler) {
  auto dir = make_perch("agent-1", "sess-1");
  api::Services s;
  s.root = root();
  int state_calls = 0, emit_calls = 0;
  // 7 differs from the refusal code 1, so the result shows that run() hands back the handler's own
  // code.
  s.handler<State>() = [&](const api::Call&) { return ++state_calls, 7; };
  s.handler<Emit>() = [&](const api::Call& c) {
    // The link check has already resolved the token, so the handler receives the owner and
    // instance and need not search again.
    EXPECT_EQ(c.link, (LinkHolder{"agent-1", "shell-0"}));
    return ++emit_calls, 0;
  };
  auto state = [](std::optional<std::string> sid) {
    return cli::ApiArgs{std::nullopt, std::nullopt, State{"busy", "agent-1", false, {std::nullopt, sid}}};
  };
  EXPECT_EQ(api::run(state("sess-1"), s), 7);
  // An empty session id proves nothing, so the gate refuses and the count below stays at 1.
  EXPECT_EQ(api::run(state(""), s), 1);
  EXPECT_EQ(state_calls, 1);

  fs::create_directories(dir / "shells" / "shell-0");
  write_file(dir / "shells" / "shell-0" / "link.token", "L");
  EXPECT_EQ(api::run(cli::ApiArgs{std::nullopt, std::nullopt, Emit{"shell-0", "t", "p", "L"}}, s), 0);
  // The token is real but belongs to shell-0, so the call is refused before the handler runs.
  EXPECT_EQ(api::run(cli::ApiArgs{std::nullopt, std::nullopt, Emit{"shell-9", "t", "p", "L"}}, s), 1);
  EXPECT_EQ(emit_calls, 1);
  // No handler: refused as not built.
  EXPECT_EQ(api::run(cli::ApiArgs{std::nullopt, std::nullopt, Capability{}}, s), 1);
}

TEST(ApiRun, DaemonWarningNeverStopsTheVerb) {
  api::Services s;
  s.root = "/nonexistent";
  // The daemon fails to start, yet the handler runs once and its 0 is returned. The missing root
  // does not matter, as capability is not a gated verb.
  s.ensure_daemon = [] { return IoResult<>(io_fail(IoKind::TimedOut, "daemon did not come up within the start window")); };
  int ran = 0;
  s.handler<Capability>() = [&](const api::Call&) { return ++ran, 0; };
  EXPECT_EQ(api::run(cli::ApiArgs{std::nullopt, std::nullopt, Capability{}}, s), 0);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace qiv
