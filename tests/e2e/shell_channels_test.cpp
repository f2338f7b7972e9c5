// The owner's channels into its hosted shells, the shell-side verbs, approvals on and
// off a terminal with the grants and consent notifications they leave, and
// notifications reaching a shell: the real binary, a real daemon, real PTYs and shell
// adapters written here.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "store/info.h"
#include "store/notifs.h"
#include "store/spool.h"
#include "store/subnet.h"
#include "testutil.h"

namespace qiv::testing {
namespace {

namespace fs = std::filesystem;

// Tries the condition up to 801 times, 800 of them followed by a 25 ms sleep, so a false one is
// given at least 20 seconds before this gives up. The condition runs again and again, so one with
// side effects must bear repeating.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 800; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // One last look after the final sleep, so that a change made during that sleep still counts.
  return cond();
}

// A file that does not exist yet reads as empty, so a wait for text in it goes on polling until
// the program that writes it has made it.
std::string slurp(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string(); }

// One qiv command on a terminal of its own; the answer typed is what a person types.
class Terminal {
 public:
  // The arguments are taken by value because the program's path is put in front of them, and
  // because execv wants pointers to writable characters.
  Terminal(const fs::path& home, std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    struct winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 200;
    args.insert(args.begin(), qiv_binary());
    // The child gets the slave side as its stdin, stdout, stderr and controlling terminal, with
    // the size already set. The parent keeps the master, through which it reads what is shown and
    // writes what is typed.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::setenv("QIV_HOME", home.c_str(), 1);
      // The session variables go first and `env` is applied after, so a test can set one of these
      // same names on purpose, as the approvals test does with QIV_AGENT_ID.
      for (const char* v : {"ULK_SESSION_ID", "QIV_AGENT_ID", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"}) ::unsetenv(v);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // The pointers refer into the strings of `args`, which must not change from here to the
      // execv; the closing null ends the list.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    // The kill needs a real child that is not yet reaped: kill on pid -1, which a failed fork
    // leaves, would signal every process it may, and a reaped pid may belong to another process by
    // now.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Searches all that was shown since the start, so text that came before the call, or was split
  // over two reads, is still found. The 20 seconds bound one silence, not the whole wait: each
  // piece of output starts them again.
  bool wait_for(std::string_view text) {
    while (seen_.find(text) == std::string::npos) {
      struct pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux, a read of the master fails once the last holder of the slave side has closed it,
      // so an ended program comes out here as an error as well as by a count of zero.
      if (n <= 0) return false;
      seen_.append(buf, size_t(n));
    }
    return true;
  }
  // The caller supplies the newline that stands for Enter. A failed assertion here leaves only
  // this method, not the test that called it.
  void type(std::string_view bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Everything the terminal showed until the program ended, and its status.
  int finish() {
    // The output is drained before the wait for the exit, since a program blocked on a full
    // terminal buffer would not reach its end. Text read earlier by wait_for stays in front of
    // what is added here.
    for (;;) {
      struct pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, size_t(n));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Tells the destructor that the pid is no longer ours to signal.
    reaped_ = true;
    // An end by signal is folded into the shell's convention: SIGKILL, signal 9, gives 137, which
    // is not taken for an ordinary status of 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // A terminal by default turns each newline into a carriage return and newline, and echoes what
  // is typed. So the tests look for fragments within a line here rather than comparing whole
  // output.
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

// A home with its daemon running and no calling session in the environment.
struct Home {
  TempHome home;
  TempDir work;
  // EXPECT and not ASSERT, since the fatal form returns from the function and cannot be used in a
  // constructor. The test goes on after a failure here, and its later steps fail too.
  Home() { EXPECT_EQ(qiv({"daemon", "start"}).exit_code, 0); }
  // Runs a command to its end with `in` as its standard input. Leaving `in` out and passing an
  // empty string come to the same.
  RunResult qiv(const std::vector<std::string>& args, const std::optional<std::string>& in = std::nullopt,
                const std::map<std::string, std::string>& env = {}) const {
    RunOptions o;
    o.unset = {"ULK_SESSION_ID", "QIV_AGENT_ID", "SUDO_UID", "SUDO_GID", "PKEXEC_UID"};
    o.stdin_data = in.value_or("");
    o.env = env;
    return home.run_qiv(args, o);
  }
  // Registers shell adapter `name` from its manifest text after the [adapter] name line.
  fs::path add(const std::string& name, const std::string& rest) const {
    fs::path dir = work.path() / name;
    fs::create_directories(dir);
    // `rest` follows straight on the [adapter] keys, so it may open with more keys of that table,
    // such as hostable_types, before its first table header. Once it has opened [shell], a key
    // meant for [adapter] would land in the wrong table.
    write_file(dir / "manifest.toml", "[adapter]\nname = \"" + name +
                                          "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qiv_core_version = \"0.1\"\n" +
                                          rest);
    auto r = qiv({"adapter", "add", dir.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dir / "manifest.toml";
  }
  // `name` is the instance's id, such as pad-0, and not its alias: "Pad" names no directory.
  fs::path instance(const std::string& name, const std::string& owner = "alice") const {
    return home.path() / "ulkery" / owner / "shells" / name;
  }
  // Reads the file at each call, as a relink puts a new token in it. A test that needs the earlier
  // token has to keep a copy.
  std::string token(const std::string& name) const { return read_file(instance(name) / "link.token"); }
  bool online(const std::string& name) const {
    // Matches the word with its quotes in the raw text, so "offline" does not count; an instance
    // with no info.json yet counts as not online.
    return slurp(instance(name) / "info.json").find("\"online\"") != std::string::npos;
  }
};

// A program that binds with its token and keeps every line it reads in `frames`.
std::string stdin_shell(const Home& h) {
  fs::path script = h.work.path() / "pad.sh";
  // The bind's output, both streams, goes to the file `bind`, and the read loop starts once that
  // command has ended. `IFS=` and `-r` keep leading blanks and backslashes, so each line of
  // `frames` is as it was received. The redirect targets are unquoted, so the work directory's
  // path must hold no blanks.
  write_file(script, "\"" + qiv_binary() + "\" api bind-shell --link \"$1\" > " + (h.work.path() / "bind").string() +
                         " 2>&1\nwhile IFS= read -r l; do printf '%s\\n' \"$l\" >> " +
                         (h.work.path() / "frames").string() + "; done\n");
  // {link_token} stands where the script expects its first argument, the $1 it passes to the bind.
  return "/bin/sh " + script.string() + " {link_token}";
}

// A relay program: binds, then stays up draining nothing itself.
std::string relay_shell(const Home& h) {
  fs::path script = h.work.path() / "relay.sh";
  // With exec the sleep takes over the shell's own process, so ending that one pid leaves no child
  // behind. The 120 seconds also bound how long a forgotten one can stay.
  write_file(script, "\"" + qiv_binary() + "\" api bind-shell --link \"$1\" >/dev/null 2>&1\nexec sleep 120\n");
  return "/bin/sh " + script.string() + " {link_token}";
}

// Each op stands for one approval rule: move is free, launch can be granted for good under the
// class rockets, nuke asks each time. The text opens tables of its own, so it goes after the last
// plain [shell] key, and anything added behind it must start with a table header.
const std::string kVocabulary =
    "[shell.capabilities.move]\nargs = [\"direction\", \"steps\"]\n\n"
    "[shell.capabilities.launch]\nrequire_approval = \"remembered\"\nclass_key = \"rockets\"\n\n"
    "[shell.capabilities.nuke]\nrequire_approval = \"always\"\n\n"
    "[shell.sensory]\ntypes = [\"bumped\", \"seen\"]\n\n[shell.drive]\ntypes = [\"stick\"]\n\n"
    "[shell.tunnel]\nenable = true\n";

// alice is an endpoint of subnet "home"; a live one is where consent notifications go,
// one that is not can still start its listener.
void make_owner(const Home& h, bool live = true) {
  ::setenv("QIV_HOME", h.home.path().c_str(), 1);
  // The store is handed no path, which is why QIV_HOME is set in this process, and not only for
  // the commands it runs.
  subnet::SubnetStore subs;
  ASSERT_TRUE(subs.create("home"));
  ASSERT_TRUE(subs.save());
  auto rec = info::InfoJson::make("alice", "2026-06-14T10:00:00Z", live ? 1 : 999999, "s-alice", "live_agent");
  rec.status = live ? "online" : "offline";
  rec.home_subnet = "home";
  // The lowest activity the tests use, so that another live endpoint with a higher value is the
  // more recently active.
  rec.last_active_ms = 1;
  fs::create_directories(h.home.path() / "ulkery" / "alice");
  ASSERT_TRUE(info::write_info(h.home.path() / "ulkery" / "alice", rec));
}

// One shell goes through every channel in turn, and the steps lean on each other: `frames` keeps
// growing, and the owner starts out not live so that the first emit is dropped before a listener
// is started for the second.
TEST(ShellChannels, AStdinShellIsCommandedDrivenSentToAndTunnelled) {
  Home h;
  make_owner(h, false);
  fs::path manifest = h.add("pad", "hostable_types = [\"LiveAgent\", \"Worker\"]\n\n[shell]\nspawn = \"" +
                                       stdin_shell(h) + "\"\ncommand_receipt = \"stdin\"\n\n" + kVocabulary);
  // The instance gets the id pad-0 and the alias Pad. The expected lines below use both: most
  // refusals repeat the reference as given, while a delivery names the id.
  auto spawned = h.qiv({"shell", "spawn", "pad", "--owner", "alice", "--alias", "Pad"});
  ASSERT_EQ(spawned.exit_code, 0) << spawned.err;
  // The spawn returns before the program has bound, so the online state has to be waited for; the
  // token and the channels are used after that.
  ASSERT_TRUE(eventually([&] { return h.online("pad-0"); })) << slurp(h.work.path() / "bind");
  EXPECT_TRUE(eventually([&] { return slurp(h.work.path() / "bind").find("SHELL_TUNNEL_OPEN:pad-0\n") != std::string::npos; }))
      << slurp(h.work.path() / "bind");
  const std::string token = h.token("pad-0");
  const fs::path frames = h.work.path() / "frames";

  // cmd: the vocabulary, then delivery through the daemon into the program's stdin.
  struct Case {
    std::vector<std::string> words;
    int exit_code;
    std::string err;
  };
  // The refused ops come first and must leave no frame, because the file is matched as a whole
  // after the loop. In the second case three words follow `move`, one more than its two declared
  // arguments.
  const std::vector<Case> cases{
      {{"self-destruct"}, 1,
       "SHELL_CMD_REFUSED:Pad: unknown op 'self-destruct' — the shell's vocabulary is [launch, move, nuke]\n"},
      {{"move", "n", "3", "x"}, 1, "SHELL_CMD_REFUSED:Pad: op 'move' takes at most 2 arg(s) [direction, steps], got 3\n"},
      {{"move", "north", "3"}, 0, "SHELL_SENT:pad-0 op=move (1 frame(s) via stdin)\n"},
  };
  for (const auto& c : cases) {
    // Every word after the reference belongs to the op, so --owner comes first.
    std::vector<std::string> args{"shell", "cmd", "--owner", "alice", "Pad"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = h.qiv(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The command's exit does not mean that the script has written the line to its file yet, so the
  // file is polled.
  ASSERT_TRUE(eventually([&] { return slurp(frames).find('\n') != std::string::npos; }));
  // A match of the whole file, so a frame from either refused op would fail it. The words are
  // paired with the declared names in order, north with direction and 3 with steps, and the 3
  // travels as a string; the JSON's quotes are escaped inside the event.
  EXPECT_TRUE(std::regex_match(
      slurp(frames), std::regex("[0-9a-f]{64} <EVENT type=\"shell_command\" from=\"alice\" op=\"move\">"
                                "\\{&quot;direction&quot;:&quot;north&quot;,&quot;steps&quot;:&quot;3&quot;\\}"
                                "</EVENT>\n")))
      << slurp(frames);
  // bob owns no instance: a reference is looked up among the named owner's shells alone, so
  // alice's alias means nothing here.
  auto foreign = h.qiv({"shell", "cmd", "--owner", "bob", "Pad", "move"});
  EXPECT_EQ(foreign.err, "NO_SHELL:Pad: no such instance for bob\n");

  // drive: latest wins, taken once, only with the shell's own token.
  EXPECT_EQ(h.qiv({"shell", "drive", "Pad", "--type", "stick", "x=1", "--owner", "alice"}).err,
            "SHELL_DRIVEN:pad-0 type=stick (latest-wins slot; drains via api drive-poll --link)\n");
  // Sent before anything has polled, so x=2 takes the place of x=1 in the slot. The first poll
  // below then gives x=2 alone and the second finds the slot empty.
  ASSERT_EQ(h.qiv({"shell", "drive", "Pad", "--type", "stick", "x=2", "--owner", "alice"}).exit_code, 0);
  auto bad_type = h.qiv({"shell", "drive", "Pad", "--type", "wheel", "x", "--owner", "alice"});
  EXPECT_EQ(bad_type.exit_code, 1);
  EXPECT_EQ(bad_type.err, "SHELL_DRIVE_FAIL:Pad: unknown drive-type 'wheel' — the shell's drive vocabulary is [stick]\n");
  auto polled = h.qiv({"api", "drive-poll", "pad-0", "--link", token});
  EXPECT_EQ(polled.exit_code, 0) << polled.err;
  EXPECT_EQ(polled.out, "<EVENT type=\"drive\" from=\"alice\" drive-type=\"stick\">x=2</EVENT>\n");
  EXPECT_NE(polled.err.find("DRIVE_DELIVERED:pad-0 owner=alice\n"), std::string::npos) << polled.err;
  EXPECT_NE(h.qiv({"api", "drive-poll", "pad-0", "--link", token}).err.find("DRIVE_EMPTY:pad-0 (no pending drive)\n"),
            std::string::npos);

  // send: text, then a file with its progress record.
  fs::path map = h.work.path() / "map.png";
  // The content is seven characters long, which is the 7 expected for both bytes_done and
  // bytes_total in the progress record.
  write_file(map, "7 bytes");
  auto sent = h.qiv({"shell", "send", "Pad", "hello shell", "--file", map.string(), "--owner", "alice"});
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sent.err, m,
                               std::regex("SHELL_SENT:pad-0 text \\+ file xfer-id=(shx-[0-9]+) \\(2 frame\\(s\\) via "
                                          "stdin\\)\n")))
      << sent.err;
  // Copied out of the match, whose parts only point into sent.err. The id is made at run time, and
  // the stored file, the progress record and the frame are all found by it.
  const std::string xfer = m[1];
  EXPECT_EQ(read_file(h.instance("pad-0") / "files" / (xfer + "-map.png")), "7 bytes");
  std::string progress = read_file(h.home.path() / "transfers" / (xfer + ".recv.json"));
  EXPECT_NE(progress.find("\"state\":\"done\""), std::string::npos) << progress;
  EXPECT_NE(progress.find("\"bytes_done\":7,\"bytes_total\":7"), std::string::npos) << progress;
  // Waits for the file's frame alone and then checks the text's as well, so it relies on the text
  // having been written first.
  ASSERT_TRUE(eventually([&] { return slurp(frames).find("shell_file") != std::string::npos; }));
  EXPECT_NE(slurp(frames).find("<EVENT type=\"shell_text\" from=\"alice\">hello shell</EVENT>\n"), std::string::npos);
  // The path is relative to the instance's directory and carries the transfer id, while the
  // event's body keeps the file's own name.
  EXPECT_NE(slurp(frames).find("<EVENT type=\"shell_file\" from=\"alice\" xfer-id=\"" + xfer + "\" path=\"files/" +
                               xfer + "-map.png\">map.png</EVENT>\n"),
            std::string::npos)
      << slurp(frames);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, \x03b would be a single character and not the control byte followed by b.
  auto ctl = h.qiv({"shell", "send", "Pad", "a\x03" "b", "--owner", "alice"});
  EXPECT_EQ(ctl.exit_code, 1);
  EXPECT_TRUE(ctl.err.starts_with("SHELL_SEND_FAIL:pad-0: text holds control characters")) << ctl.err;

  // tunnel: bytes both ways, each end on its own stream. A send returns once the hub has
  // the request, which it may not have applied yet, so a receive may find nothing and is
  // asked again (as a shell polls); each receive reports the bytes it took.
  auto recv_until = [&](const std::vector<std::string>& args, const std::string& ref, size_t want) {
    // Kept outside the condition because each receive takes its bytes for good: what an early
    // round got would be lost if every round started afresh.
    std::string got;
    EXPECT_TRUE(eventually([&] {
      auto r = h.qiv(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.err.find("TUNNEL_RECV:" + ref + " bytes=" + std::to_string(r.out.size()) + "\n"), std::string::npos)
          << r.err;
      got += r.out;
      // Stops at `want` or beyond and returns all it has, so surplus bytes show up in the caller's
      // comparison.
      return got.size() >= want;
    })) << got;
    return got;
  };
  // The length is given because the data holds a NUL: 4 letters, the NUL and the exclamation mark
  // make 6 bytes, where the bare literal would end after 4.
  auto up = h.qiv({"shell", "tunnel", "Pad", "send", "--owner", "alice"}, std::string("ping\0!", 6));
  EXPECT_EQ(up.err, "TUNNEL_SENT:Pad bytes=6\n");
  EXPECT_EQ(recv_until({"api", "tunnel", "pad-0", "recv", "--link", token}, "pad-0", 6), std::string("ping\0!", 6));
  EXPECT_NE(h.qiv({"api", "tunnel", "pad-0", "send", "--link", token}, "pong").err.find("TUNNEL_SENT:pad-0 bytes=4\n"),
            std::string::npos);
  EXPECT_EQ(recv_until({"shell", "tunnel", "Pad", "recv", "--owner", "alice"}, "Pad", 4), "pong");
  // Taken once: nothing is left for a further receive.
  auto drained = h.qiv({"shell", "tunnel", "Pad", "recv", "--owner", "alice"});
  // An empty receive means something only here, after the loop above has seen all 4 bytes arrive;
  // before that it could just be early.
  EXPECT_EQ(drained.out, "");
  EXPECT_EQ(drained.err, "TUNNEL_RECV:Pad bytes=0\n");
  auto sideways = h.qiv({"shell", "tunnel", "Pad", "sideways", "--owner", "alice"});
  // Status 2 is for a call that is malformed in itself; a well-formed one that is refused gives 1,
  // as for the unknown op above.
  EXPECT_EQ(sideways.exit_code, 2);
  EXPECT_EQ(sideways.err, "USAGE: shell tunnel <ref> <send|recv> (got 'sideways')\n");
  EXPECT_EQ(h.qiv({"shell", "tunnel", "Pad", "recv", "--owner", "bob"}).err,
            "NO_TUNNEL:Pad: no live tunnel for bob (offline, or the shell declares no [shell.tunnel])\n");

  // emit: dropped while the owner does not listen, delivered live once it does, never spooled.
  const fs::path alice = h.home.path() / "ulkery" / "alice";
  auto dropped = h.qiv({"api", "emit", "pad-0", "wall", "--type", "bumped", "--link", token});
  // A drop is an ordinary outcome for the shell and exits 0, unlike the undeclared type below,
  // which is refused with 1 though the owner is just as absent.
  EXPECT_EQ(dropped.exit_code, 0);
  // Nothing spooled and nothing to wake the owner with: its perch holds no spool at all.
  EXPECT_FALSE(fs::exists(alice / "spool.db"));
  EXPECT_FALSE(fs::exists(alice / ".has-messages"));
  EXPECT_NE(dropped.err.find("SENSORY_DROPPED:pad-0 type=bumped (owner alice not live — sensory is never spooled)\n"),
            std::string::npos)
      << dropped.err;
  auto unknown = h.qiv({"api", "emit", "pad-0", "x", "--type", "smelled", "--link", token});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("SENSORY_TYPE_UNKNOWN:smelled: the shell's sensory vocabulary is [bumped, seen]\n"),
            std::string::npos);
  TempDir logs;
  pid_t listener = ::fork();
  // The child must not return into the test runner: it either becomes the listener or leaves
  // through _exit, which skips the exit handlers it inherited. Its streams are redirected before
  // the exec, which keeps them.
  if (listener == 0) {
    ::setenv("QIV_HOME", h.home.path().c_str(), 1);
    ::unsetenv("ULK_SESSION_ID");
    ::unsetenv("QIV_AGENT_ID");
    FILE* o = std::freopen((logs.path() / "out").c_str(), "w", stdout);
    FILE* e = std::freopen((logs.path() / "err").c_str(), "w", stderr);
    (void)o;
    (void)e;
    ::execl(qiv_binary().c_str(), qiv_binary().c_str(), "ready", "alice", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The emit has to wait for this line: sent any earlier, it could be dropped like the first one.
  ASSERT_TRUE(eventually([&] { return slurp(logs.path() / "err").find("READY:alice") != std::string::npos; }))
      << slurp(logs.path() / "err");
  auto live = h.qiv({"api", "emit", "pad-0", "wall ahead", "--type", "bumped", "--link", token});
  EXPECT_NE(live.err.find("SENSORY_DELIVERED:pad-0 -> alice type=bumped\n"), std::string::npos) << live.err;
  EXPECT_TRUE(eventually([&] { return slurp(logs.path() / "out").find('\n') != std::string::npos; }));
  EXPECT_EQ(slurp(logs.path() / "out"),
            "<EVENT type=\"sensory\" from=\"pad-0\" sensory-type=\"bumped\">wall ahead</EVENT>\n");
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  // The listener drains any backlog first: the dropped payload never reached a spool.

  // capability: the adapter's hostable types.
  auto caps = h.qiv({"api", "--manifest", manifest.string(), "capability"});
  EXPECT_EQ(caps.exit_code, 0) << caps.err;
  EXPECT_EQ(caps.out, "LiveAgent\nWorker\n");

  // relink refuses an online instance.
  auto relinked = h.qiv({"shell", "relink", "Pad", "--owner", "alice"});
  EXPECT_EQ(relinked.exit_code, 1);
  EXPECT_EQ(relinked.err, "SHELL_ALREADY_ONLINE:Pad: relink is the online switch — nothing to do\n");
  EXPECT_EQ(h.qiv({"shell", "teardown", "Pad", "--owner", "alice"}).exit_code, 0);
}

// The counterpart of the stdin test: commands wait in a spool until the shell polls for them, and
// the program itself reads nothing, so the test does the polling with the shell's token.
TEST(ShellChannels, ARelayShellSpoolsForItsDrainAndIsRelinkedWithAFreshToken) {
  Home h;
  make_owner(h);
  h.add("scout", "\n[shell]\nspawn = \"" + relay_shell(h) + "\"\ncommand_receipt = \"relay\"\n\n" + kVocabulary);
  // /bin/true ignores the token and exits at once, so this instance is never bound and its offline
  // paths can be tested without a race.
  h.add("ghost", "\n[shell]\nspawn = \"/bin/true {link_token}\"\n\n[shell.drive]\ntypes = [\"stick\"]\n");
  ASSERT_EQ(h.qiv({"shell", "spawn", "scout", "--owner", "alice"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return h.online("scout-0"); }));
  const std::string token = h.token("scout-0");

  auto spooled = h.qiv({"shell", "cmd", "--owner", "alice", "scout-0", "move", "north"});
  EXPECT_EQ(spooled.exit_code, 0) << spooled.err;
  EXPECT_EQ(spooled.err, "SHELL_SPOOLED:scout-0 op=move (relay drain: api poll --link)\n");
  auto drained = h.qiv({"api", "poll", "scout-0", "--link", token});
  // One argument was given, so the JSON holds direction alone; steps is left out rather than sent
  // empty.
  EXPECT_TRUE(std::regex_match(drained.out, std::regex("[0-9a-f]{64} <EVENT type=\"shell_command\" from=\"alice\" "
                                                        "op=\"move\">\\{&quot;direction&quot;:&quot;north&quot;\\}"
                                                        "</EVENT>\n")))
      << drained.out;
  EXPECT_EQ(h.qiv({"api", "poll", "scout-0", "--link", token}).out, "") << "drained once";
  // The token need be on no command line: the file the shell host parked (0600) and the
  // environment it set serve the same drain.
  ASSERT_EQ(h.qiv({"shell", "cmd", "--owner", "alice", "scout-0", "move", "south"}).exit_code, 0);
  // The path is passed here, not the token. Each drain below is preceded by a command with a word
  // of its own, south and then east, so a match shows that this drain took its own message and not
  // an earlier one.
  const std::string token_file = (h.instance("scout-0") / "link.token").string();
  auto by_file = h.qiv({"api", "poll", "scout-0", "--link-file", token_file});
  EXPECT_EQ(by_file.exit_code, 0) << by_file.err;
  EXPECT_NE(by_file.out.find("south"), std::string::npos) << by_file.out;
  ASSERT_EQ(h.qiv({"shell", "cmd", "--owner", "alice", "scout-0", "move", "east"}).exit_code, 0);
  auto by_env = h.qiv({"api", "poll", "scout-0", "--link-env"}, std::nullopt, {{"QIV_LINK_TOKEN", token}});
  EXPECT_EQ(by_env.exit_code, 0) << by_env.err;
  EXPECT_NE(by_env.out.find("east"), std::string::npos) << by_env.out;
  EXPECT_EQ(h.qiv({"shell", "drive", "scout-0", "--type", "stick", "go", "--owner", "alice"}).exit_code, 0);

  // An instance that never binds stays offline: its drive is dropped, its relink
  // relaunches it under a new token; the earlier token drains nothing any more.
  ASSERT_EQ(h.qiv({"shell", "spawn", "ghost", "--owner", "alice", "--alias", "Gh"}).exit_code, 0);
  EXPECT_EQ(h.qiv({"shell", "drive", "Gh", "--type", "stick", "go", "--owner", "alice"}).err,
            "DRIVE_DROPPED:ghost-0 type=stick (shell offline — drive is never spooled)\n");
  // Taken before the relink, which replaces the file's content.
  const std::string old_token = h.token("ghost-0");
  auto relinked = h.qiv({"shell", "relink", "Gh", "--owner", "alice"});
  EXPECT_EQ(relinked.exit_code, 0) << relinked.err;
  // The pid differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(relinked.err.starts_with("SHELL_RELINKED:ghost-0 owner=alice pid=")) << relinked.err;
  EXPECT_TRUE(relinked.err.ends_with(" status=offline (online at bind)\n"));
  EXPECT_NE(h.token("ghost-0"), old_token);
  EXPECT_FALSE(h.online("ghost-0"));
  EXPECT_EQ(h.qiv({"api", "poll", "ghost-0", "--link", old_token}).exit_code, 1);
  EXPECT_EQ(h.qiv({"shell", "relink", "Gh", "--owner", "bob"}).err, "NO_SHELL:Gh: no such instance for bob\n");
  // One is torn down by its id and the other by its alias, as a reference may be either.
  for (const std::string ref : {"scout-0", "Gh"}) EXPECT_EQ(h.qiv({"shell", "teardown", ref, "--owner", "alice"}).exit_code, 0);
}

// The order matters: nothing is granted until the person answers "always", and each later step
// builds on the rows and notifications that the earlier ones left.
TEST(ShellApprovals, OnATerminalOffOneAndTheGrantsTheyWrite) {
  Home h;
  make_owner(h);
  // require_approval in [shell] gates the spawn itself, not an op. can_shutdown makes each spawned
  // instance leave a grant of its own, which is seen in the list further down.
  h.add("rocket", "\n[shell]\nspawn = \"/bin/true {link_token}\"\nrequire_approval = \"remembered\"\ncan_shutdown = true\n");

  // Off a terminal: one consent notification carrying the grant-add line, nothing minted.
  auto pending = h.qiv({"shell", "spawn", "rocket", "--owner", "alice"});
  EXPECT_EQ(pending.exit_code, 1);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(pending.err, m, std::regex("CONSENT_NOTIF:([0-9a-f]{64}):([0-9]+) \\(answer it or use "
                                                            "the grant-add line it carries\\)\n")))
      << pending.err;
  // The notification's id is the node's 64 hex digits, a colon and a number. The node is also kept
  // by itself, since the grant rows name it.
  const std::string node = m[1];
  const std::string notif_id = node + ":" + std::string(m[2]);
  EXPECT_TRUE(pending.err.ends_with("CONSENT_PENDING:rocket: spawn needs approval (require_approval=remembered, "
                                    "ungranted) — answer the consent notif, or allow always: `qiv grant add "
                                    "spawn-shell alice --qualifier rocket`\n"))
      << pending.err;
  // The pending spawn has used up no instance number either, so the approved one below is
  // rocket-0.
  EXPECT_FALSE(fs::exists(h.instance("rocket-0")));
  auto listed = h.qiv({"notif", "list"});
  EXPECT_TRUE(listed.out.starts_with(notif_id + "  home  alice  consent-needed cap=spawn-shell agent=alice node=" +
                                     node + " qual=rocket"))
      << listed.out;
  EXPECT_NE(listed.out.find("allow always: `qiv grant add spawn-shell alice --qualifier rocket`"), std::string::npos);

  // An agent session never answers its own prompt, terminal or not.
  Terminal agent(h.home.path(), {"shell", "spawn", "rocket", "--owner", "alice"}, {{"QIV_AGENT_ID", "alice"}});
  EXPECT_EQ(agent.finish(), 1);
  EXPECT_NE(agent.seen().find("CONSENT_PENDING:rocket: "), std::string::npos) << agent.seen();
  // The missing prompt is the point here: the refusal alone could also come from a prompt that
  // went unanswered.
  EXPECT_EQ(agent.seen().find("approve?"), std::string::npos) << agent.seen();

  // On a terminal: "always" stores the row and the spawn goes on.
  Terminal person(h.home.path(), {"shell", "spawn", "rocket", "--owner", "alice"});
  // The answer is typed only once the question has been shown in full.
  ASSERT_TRUE(person.wait_for("SHELL_SPAWN_APPROVAL:rocket: require_approval=remembered, ungranted — approve? "
                              "[o]nce / [a]lways / [d]eny"))
      << person.seen();
  person.type("a\n");
  EXPECT_EQ(person.finish(), 0) << person.seen();
  EXPECT_NE(person.seen().find("GRANT_ADD:spawn-shell:alice:rocket"), std::string::npos) << person.seen();
  EXPECT_NE(person.seen().find("SHELL_SPAWNED:rocket-0 owner=alice"), std::string::npos) << person.seen();
  auto again = h.qiv({"shell", "spawn", "rocket", "--owner", "alice"});
  // The same command that was left pending at the start now goes through without a terminal, on
  // the stored row alone.
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.err.starts_with("SHELL_SPAWNED:rocket-1 ")) << again.err;

  auto grants = h.qiv({"grant", "list"});
  // The rows stand in the order the runs added them: the approval first, then one owner-shutdown
  // row for each instance. The latter have no qualifier, and the three together are the GRANTS:3
  // below.
  EXPECT_EQ(grants.out, "cap=spawn-shell agent=alice node=" + node + " qual=rocket\ncap=owner-shutdown agent=rocket-0 node=" +
                            node + "\ncap=owner-shutdown agent=rocket-1 node=" + node + "\n");
  EXPECT_EQ(grants.err, "GRANTS:3\n");

  // The can_shutdown grant lets exactly its own instance's token suspend the owner.
  auto foreign = h.qiv({"api", "owner-shutdown", "rocket-0", "--link", h.token("rocket-1")});
  // rocket-1's token is good for rocket-1, which holds the same grant, yet it does not act for
  // rocket-0. This is tried first, while the owner is not yet suspended.
  EXPECT_EQ(foreign.exit_code, 1);
  auto shut = h.qiv({"api", "owner-shutdown", "rocket-0", "--link", h.token("rocket-0")});
  EXPECT_EQ(shut.exit_code, 0) << shut.err;
  EXPECT_NE(shut.err.find("OWNER_SHUTDOWN:alice by rocket-0 ("), std::string::npos) << shut.err;
  EXPECT_NE(shut.err.find(" -> Suspended)\n"), std::string::npos) << shut.err;

  ASSERT_EQ(h.qiv({"shell", "teardown", "rocket-0", "--owner", "alice"}).exit_code, 0);
  // The instance's grant goes with its teardown.
  EXPECT_EQ(h.qiv({"grant", "list", "rocket-0"}).err, "GRANTS:0\n");

  // The agent's refused spawn left a second notification; dismissing the first leaves it.
  EXPECT_EQ(h.qiv({"notif", "dismiss", notif_id}).err, "NOTIF_DISMISSED:" + notif_id + "\n");
  auto left = h.qiv({"notif", "list"}).out;
  // The two blanks close off the id: without them an id ending in :1 would also be found in one
  // ending in :12.
  EXPECT_EQ(left.find(notif_id + "  "), std::string::npos) << left;
  // Each notification takes one line, so one newline means that one is left.
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1) << left;
  EXPECT_EQ(h.qiv({"notif", "dismiss", "nobody:9"}).exit_code, 1);
}

TEST(ShellApprovals, GatedOpsAskOnceStoreAlwaysAndTheGrantCommandsManageRows) {
  Home h;
  make_owner(h);
  // The shell's notif role hands each notification its owner is shown to the shell.
  h.add("pad", "\n[shell]\nspawn = \"" + stdin_shell(h) + "\"\ncommand_receipt = \"stdin\"\n\n" + kVocabulary +
                   "\n[session.notif]\ncommand = \"" + qiv_binary() + " shell send Pad {notif_id} --owner alice\"\n");
  // The alias must be Pad, because the manifest's notif command sends to that name.
  ASSERT_EQ(h.qiv({"shell", "spawn", "pad", "--owner", "alice", "--alias", "Pad"}).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return h.online("pad-0"); }));
  const fs::path frames = h.work.path() / "frames";

  // "once" sends the op in the same run and stores nothing.
  Terminal once(h.home.path(), {"shell", "cmd", "--owner", "alice", "Pad", "launch"});
  ASSERT_TRUE(once.wait_for("SHELL_ACT_APPROVAL:shell-act:launch: op 'launch' is gated (class rockets) — approve? "
                            "[o]nce / [a]lways / [d]eny"))
      << once.seen();
  once.type("o\n");
  EXPECT_EQ(once.finish(), 0) << once.seen();
  EXPECT_NE(once.seen().find("SHELL_SENT:pad-0 op=launch (1 frame(s) via stdin)"), std::string::npos) << once.seen();
  // Checks that "once" left no row behind; otherwise the ungranted run that follows would go
  // through instead of pending.
  EXPECT_EQ(h.qiv({"grant", "list"}).err, "GRANTS:0\n");
  ASSERT_TRUE(eventually([&] { return slurp(frames).find("op=\"launch\"") != std::string::npos; }));

  // Off a terminal: a consent notification, which the owner is shown and its shell gets.
  auto pending = h.qiv({"shell", "cmd", "--owner", "alice", "Pad", "launch"});
  EXPECT_EQ(pending.exit_code, 1);
  EXPECT_TRUE(pending.err.ends_with("CONSENT_PENDING:shell-act:launch: op 'launch' is gated — answer the consent "
                                    "notif, or allow always: `qiv grant add shell-act:launch alice --qualifier "
                                    "rockets`\n"))
      << pending.err;
  std::smatch m;
  // Here the whole id is one group, colon included, as the frame below carries it undivided.
  ASSERT_TRUE(std::regex_search(pending.err, m, std::regex("CONSENT_NOTIF:([0-9a-f]{64}:[0-9]+) ")));
  const std::string notif_id = m[1];
  ASSERT_TRUE(eventually([&] {
    // The id comes the long way round: the notification starts the notif role, which runs `qiv
    // shell send`, which writes a text frame to the shell's stdin. The marks on both sides make
    // the id the entire body of the event.
    return slurp(frames).find(">" + notif_id + "</EVENT>") != std::string::npos;
  })) << slurp(frames);
  auto always_gated = h.qiv({"shell", "cmd", "--owner", "alice", "Pad", "nuke"});
  EXPECT_EQ(always_gated.exit_code, 1);
  // Compared as a whole, so it also shows that no CONSENT_NOTIF line is printed: an op that asks
  // each time offers nothing that could be granted for later.
  EXPECT_EQ(always_gated.err, "SHELL_APPROVAL_REQUIRED:shell-act:nuke: op 'nuke' is gated — per-act approval is "
                              "interactive by definition (never persisted); re-run from a terminal\n");

  // The grant-add line the notification carries lets the op through; revoke takes it back.
  auto added = h.qiv({"grant", "add", "shell-act:launch", "alice", "--qualifier", "rockets"});
  EXPECT_EQ(added.err, "GRANT_ADD:shell-act:launch:alice:rockets\n");
  EXPECT_EQ(h.qiv({"shell", "cmd", "--owner", "alice", "Pad", "launch"}).exit_code, 0);
  // Adding the same row again is reported and not stored twice: the single revoke below is enough
  // to close the gate.
  EXPECT_EQ(h.qiv({"grant", "add", "shell-act:launch", "alice", "--qualifier", "rockets"}).err,
            "GRANT_EXISTS:shell-act:launch:alice:rockets\n");
  // A revoke without the qualifier does not stand for all of them. It misses the rockets row,
  // which is still there for the next revoke to take.
  EXPECT_EQ(h.qiv({"grant", "revoke", "shell-act:launch", "alice"}).err,
            "NO_GRANT:shell-act:launch:alice:— (nothing to revoke)\n");
  EXPECT_EQ(h.qiv({"grant", "revoke", "shell-act:launch", "alice", "--qualifier", "rockets"}).err,
            "GRANT_REVOKED:shell-act:launch:alice:rockets\n");
  EXPECT_EQ(h.qiv({"shell", "cmd", "--owner", "alice", "Pad", "launch"}).exit_code, 1);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_head;
  };
  // The reserved capability is well formed and refused with 1; the other two are malformed names
  // and give 2. "two words" is a single argument with a blank in it. Only the head of each line is
  // compared.
  for (const Case& c : std::vector<Case>{
           {{"grant", "add", "remote-exec", "alice"}, 1, "GRANT_RESERVED:remote-exec: reserved capability"},
           {{"grant", "add", "spawn-shell", "bad:agent"}, 2, "INVALID_AGENT:bad:agent: "},
           {{"grant", "add", "two words", "alice"}, 2, "INVALID_CAPABILITY:two words: "},
       }) {
    auto r = h.qiv(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_head)) << r.err;
  }
  EXPECT_EQ(h.qiv({"shell", "teardown", "Pad", "--owner", "alice"}).exit_code, 0);
}

// A new notification of a subnet is shown to one endpoint: the most recently active that
// may see it (one not live never is), and the notif role of every shell adapter it owns
// instances of gets it. The others are not shown it at all.
TEST(ShellNotifs, ANewNotificationGoesToTheMostRecentlyActiveEndpointAndItsShells) {
  Home h;
  make_owner(h);  // alice: live, active at 1
  // Writes one more endpoint of the same subnet. The assertion inside can only leave the lambda,
  // so a failed write is reported while the test goes on.
  auto endpoint = [&](const std::string& id, bool live, uint64_t active) {
    auto rec = info::InfoJson::make(id, "2026-06-14T10:00:00Z", live ? 1 : 999999, "s-" + id, "live_agent");
    rec.status = live ? "online" : "offline";
    rec.home_subnet = "home";
    rec.last_active_ms = active;
    fs::create_directories(h.home.path() / "ulkery" / id);
    ASSERT_TRUE(info::write_info(h.home.path() / "ulkery" / id, rec));
  };
  endpoint("bob", true, 50);
  // carol is the most recent at 90 but not live, so she is passed over; of the live ones bob's 50
  // beats alice's 1. Dropping either the liveness or the activity rule would pick someone else.
  endpoint("carol", false, 90);
  const fs::path got = h.work.path() / "notified";
  const fs::path role = h.work.path() / "notif.sh";
  // "$*" joins the arguments with blanks, so the line comes out the same whether the body arrives
  // as one argument or as three.
  write_file(role, "printf '%s\\n' \"$*\" >> " + got.string() + "\n");
  h.add("ghost", "\n[shell]\nspawn = \"/bin/true {link_token}\"\n\n[session.notif]\ncommand = \"/bin/sh " +
                     role.string() + " {notif_id} {notif_body}\"\n");
  // The ghost belongs to bob, so the role can run on his account; its program exits at once, which
  // shows that the role does not need the shell to be online.
  ASSERT_EQ(h.qiv({"shell", "spawn", "ghost", "--owner", "bob"}).exit_code, 0);

  auto posted = h.qiv({"subnet", "notify", "deploy at noon", "--target", "home", "--from", "dave"});
  EXPECT_EQ(posted.exit_code, 0) << posted.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(posted.err, m, std::regex("NOTIFIED:home:(\\S+)\n"))) << posted.err;
  const std::string id = m[1];
  auto db = notif::open_at(h.home.path() / "identity" / "notifs.db");
  ASSERT_TRUE(db);
  auto row = notif::get(*db, id);
  // Two checks in one: the first says that the query worked, the second that it found a row under
  // this id.
  ASSERT_TRUE(row && *row);
  // The exact set, so a second endpoint marked as shown would fail it as well.
  EXPECT_EQ((*row)->seen, (std::set<std::string>{"bob"}));
  auto shown = spool::pending_at(h.home.path() / "ulkery" / "bob");
  ASSERT_TRUE(shown);
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_NE((*shown)[0].body.find("notif_id=\"" + id + "\""), std::string::npos) << (*shown)[0].body;
  for (const char* other : {"alice", "carol"})
    EXPECT_FALSE(fs::exists(h.home.path() / "ulkery" / other / "spool.db")) << other;
  // The role runs apart from the notify command, so its file is polled. The whole content is
  // compared, so the wait does not end while the line is incomplete or if a second one is already
  // there.
  EXPECT_TRUE(eventually([&] { return slurp(got) == id + " deploy at noon\n"; })) << slurp(got);
}

}  // namespace
}  // namespace qiv::testing
