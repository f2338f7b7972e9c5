/*
 * Follows a command template from text to finished process: the line is split into words, the
 * braces in each word are filled from a key map, the first word is resolved to a program, and the
 * child runs under a time limit. The first tests call these steps alone; the later ones start real
 * children such as sh, cat and sleep, so a POSIX system with those tools on PATH is needed.
 * Failures come back as values with a kind, and many tests compare the exact message, so rewording
 * an error breaks them.
 */
#include "runtime/template.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace qiv::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FillTemplate, Cases) {
  const Keys keys{{"a", "1"}, {"b", "two words"}, {"", "empty"}, {"loop", "{b}"}, {"x{y", "nested"}};
  struct Case {
    const char* tmpl;
    const char* filled;
  };
  // A key runs from an opening brace to the next closing one, so in "{x{y}" the inner brace
  // belongs to the key "x{y". A closing brace with no opener is plain text: "}{a}}" keeps its
  // first and last characters and becomes "}1}".
  const Case cases[] = {
      {"no braces at all", "no braces at all"},
      {"", ""},
      {"{a}", "1"},
      {"<{a}|{b}>", "<1|two words>"},
      {"{}", "empty"},
      {"{loop}", "{b}"},  // a value is never filled again
      {"{x{y}", "nested"},
      {"}{a}}", "}1}"},
  };
  for (const Case& c : cases) {
    auto r = fill_template(c.tmpl, keys);
    ASSERT_TRUE(r.has_value()) << c.tmpl << ": " << r.error().message();
    EXPECT_EQ(*r, c.filled) << c.tmpl;
  }
}

TEST(FillTemplate, MissingKeys) {
  const Keys keys{{"a", "1"}};
  struct Case {
    const char* tmpl;
    const char* key;
  };
  // A brace that is never closed is reported as a missing key too, with at most 16 characters of
  // what follows it as the name: "0123456789abcdefXYZ" is cut after the f. In "{a}{" nothing
  // follows the last brace, so the name is empty even though {a} itself could be filled.
  const Case cases[] = {
      {"echo {a", "a"},
      {"git clone {url}", "url"},
      {"{A}", "A"},  // case-sensitive
      {"x {0123456789abcdefXYZ", "0123456789abcdef"},
      {"{ääääääääääääääääää", "ääääääääääääääää"},  // characters, not bytes
      {"{a}{", ""},
  };
  for (const Case& c : cases) {
    auto r = fill_template(c.tmpl, keys);
    ASSERT_FALSE(r.has_value()) << c.tmpl;
    EXPECT_EQ(r.error().kind, RuntimeError::Kind::MissingKey);
    EXPECT_EQ(r.error().name, c.key) << c.tmpl;
    // The error carries the template as written, not the part filled so far.
    EXPECT_EQ(r.error().command, c.tmpl);
  }
  EXPECT_EQ(fill_template("git clone {url}", keys).error().message(),
            "no value for substitution key {url} in command: git clone {url}");
}

TEST(SplitCommandLine, Cases) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // Quotes group text without ending a word, so x"y z"w is one word, and a pair with nothing
  // between them still makes an empty word. The backslash escapes nothing: in the text back\slash
  // \" the second word is a lone backslash, and the quote after it opens a stretch that adds no
  // characters. An unclosed quote runs to the end and keeps its trailing blanks.
  const Case cases[] = {
      {"a \"b c\" d", {"a", "b c", "d"}},
      {"\"\"", {""}},
      {"a \"\" b", {"a", "", "b"}},
      {"x\"y z\"w", {"xy zw"}},
      {"a\tb\nc\r\nd\vE\ff", {"a", "b", "c", "d", "E", "f"}},
      {"  \t lead and trail \n ", {"lead", "and", "trail"}},
      {"open \"quote never closed  ", {"open", "quote never closed  "}},
      {"back\\slash \\\"", {"back\\slash", "\\"}},
      {"", {}},
      {" \t\n", {}},
      {"a\u00a0b\u2003c\u3000d", {"a", "b", "c", "d"}},  // Unicode spaces
      {"ä\u200bö", {"ä\u200bö"}},                        // a zero-width space is no White_Space
  };
  for (const Case& c : cases) EXPECT_EQ(split_command_line(c.text), c.words) << c.text;
}

TEST(BuildCommand, SplitsBeforeFilling) {
  // The values hold blanks and quotes on purpose. Filling first and splitting afterwards would
  // break the url in two and swallow the quotes in dest; since the split comes first, even the
  // unquoted {q} yields exactly one word.
  const Keys keys{{"url", "https://example.invalid/a b"}, {"dest", "/tmp/x \"y\""}, {"q", "\""}};
  auto words = build_command("git clone --depth 1 \"{url}\" \"{dest}\" {q}", keys);
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, (std::vector<std::string>{"git", "clone", "--depth", "1", "https://example.invalid/a b",
                                              "/tmp/x \"y\"", "\""}));

  // Filling works word by word, yet the message must quote the whole template and not just the
  // word {archive} stood in.
  auto missing = build_command("tar -xf \"{archive}\" -C \"{dest}\"", keys);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "no value for substitution key {archive} in command: tar -xf \"{archive}\" -C \"{dest}\"");
  // A blank template is an empty list at this level; it becomes an error when run_template is
  // asked to run it.
  EXPECT_EQ(build_command("  ", keys).value(), std::vector<std::string>{});
}

TEST(RuntimeError, Texts) {
  EXPECT_EQ(RuntimeError::empty_command().message(), "command template produced an empty command");
  EXPECT_EQ(RuntimeError::unknown_role("bogus").message(), "manifest declares no [session.bogus] role");
  EXPECT_EQ(RuntimeError::spawn(IoError{IoKind::NotFound, "No such file or directory (os error 2)", 2}).message(),
            "failed to spawn session: No such file or directory (os error 2)");
  struct Case {
    std::chrono::nanoseconds after;
    const char* text;
  };
  // The text uses the largest unit, up to seconds, in which the value is at least one: 1500ms
  // turns into 1.5s while 500ms stays as it is. Minutes are not used, so 300s is not shortened,
  // and zero falls through to the smallest unit.
  const Case cases[] = {{30s, "30s"}, {300s, "300s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {0ns, "0ns"}, {250us, "250µs"}};
  for (const Case& c : cases)
    EXPECT_EQ(RuntimeError::timeout("sleep 5", c.after).message(),
              std::string("bounded invocation timed out after ") + c.text + " (killed): sleep 5");
}

// Sets the execute bits after writing, because the scripts made here are also started and the
// kernel refuses to run a file without them.
void write_exec(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  testing::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

TEST(ResolveProgram, AdapterDirectory) {
  testing::TempDir dir;
  write_exec(dir.path() / "bin/tool.exe", "#!/bin/sh\necho tool.exe \"$@\"\n");
  write_exec(dir.path() / "run", "#!/bin/sh\n");
  write_exec(dir.path() / ".hidden.exe", "#!/bin/sh\n");
  fs::create_directories(dir.path() / "sub");
  fs::create_directories(dir.path() / "data.exe");

  // A file under the exact name is used if there is one; otherwise a name without an extension is
  // tried with .exe added. "bin/tool" needs that second step, "run" does not, and "bin/tool.sh"
  // has an extension, so it gets no second try. A name that matches nothing comes back unchanged,
  // which leaves it to the PATH search.
  EXPECT_EQ(resolve_program("bin/tool", dir.path()), dir.path() / "bin/tool.exe");
  EXPECT_EQ(resolve_program("bin/tool.exe", dir.path()), dir.path() / "bin/tool.exe");
  EXPECT_EQ(resolve_program("run", dir.path()), dir.path() / "run");
  EXPECT_EQ(resolve_program(".hidden", dir.path()), dir.path() / ".hidden.exe");  // a leading dot is no extension
  EXPECT_EQ(resolve_program("node", dir.path()), fs::path("node"));
  EXPECT_EQ(resolve_program("sub", dir.path()), fs::path("sub"));    // a directory is no program
  EXPECT_EQ(resolve_program("data", dir.path()), fs::path("data"));  // nor is one named .exe
  EXPECT_EQ(resolve_program("bin/tool.sh", dir.path()), fs::path("bin/tool.sh"));
  EXPECT_EQ(resolve_program("/bin/sh", dir.path()), fs::path("/bin/sh"));

  // The script echoes its own arguments, so the output shows both that the .exe file was picked
  // and that the quoted words arrived as one argument.
  auto ran = run_bounded_invocation("bin/tool \"a b\"", {}, 10s, std::nullopt, dir.path());
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->stdout_text, "tool.exe a b\n");
  // No sh exists in the adapter directory, so the bare name has to be found on PATH although a
  // directory was given.
  auto on_path = run_bounded_invocation("sh -c \"echo found\"", {}, 10s, std::nullopt, dir.path());
  ASSERT_TRUE(on_path.has_value()) << on_path.error().message();
  EXPECT_EQ(on_path->stdout_text, "found\n");
}

TEST(RunTemplate, ExitCodesAndOutputs) {
  // A non-zero exit is a result, not an error: the caller gets the code and both streams and asks
  // output_succeeded for the verdict.
  auto three = run_template("sh -c \"echo out; echo err >&2; exit 3\"", {}, 10s);
  ASSERT_TRUE(three.has_value()) << three.error().message();
  EXPECT_EQ(three->code, 3);
  EXPECT_EQ(three->stdout_text, "out\n");
  EXPECT_EQ(three->stderr_text, "err\n");
  EXPECT_FALSE(output_succeeded(*three));

  auto ok = run_template("true", {}, 10s);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(output_succeeded(*ok));

  // The shell kills itself ($$ is its own process id). A child ended by a signal has no exit code,
  // and the missing code must not pass for success.
  auto killed = run_template("sh -c \"kill -9 $$\"", {}, 10s);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->code, std::nullopt);
  EXPECT_FALSE(output_succeeded(*killed));

  // printf turns \377 into the byte 0xFF, which is not valid UTF-8. The whole text is then given
  // up, including the readable "ok" before it, but the exit status still counts.
  auto binary = run_template("printf \"ok\\377\"", {}, 10s);
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->stdout_text, "");
  EXPECT_TRUE(output_succeeded(*binary));
}

TEST(RunTemplate, ValuesStayOneArgumentAndNeverReachAShell) {
  testing::TempDir dir;
  const Keys keys{{"v", "a b; touch " + (dir.path() / "pwned").string() + " $(id)"},
                  {"script", "printf '%s|' \"$@\""}};
  // The shell only sees the fixed script; argv0 becomes $0 and the two values become $1 and $2.
  // The script prints each argument followed by a bar, so exactly two bars prove that neither the
  // unquoted nor the quoted placeholder was split, and the absent file proves that the touch
  // inside the value was not run.
  auto r = run_template("sh -c {script} argv0 {v} \"{v}\"", keys, 10s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::string v = keys.at("v");
  EXPECT_EQ(r->stdout_text, v + "|" + v + "|");
  EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(RunTemplate, InputReachesStdin) {
  auto r = run_template("cat", {}, 10s, "echo text\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "echo text\n");
  auto none = run_template("cat", {}, 10s);  // stdin is the null device
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->stdout_text, "");
}

// A child that writes 200 kB before it reads anything: input written in one go before
// reading its output would stall both sides until the limit.
TEST(RunTemplate, LargeInputDoesNotDeadlock) {
  // 1 << 20 is 1048576, the count wc must print in the end, and far more than a pipe usually
  // buffers.
  const std::string input(1 << 20, 'x');
  auto r = run_template("sh -c \"head -c 200000 /dev/zero; wc -c\"", {}, 60s, input);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(output_succeeded(*r));
  // The 200000 zero bytes are valid UTF-8, so they stay in the text ahead of the count. The size
  // is asserted first because substr throws when its start lies past the end.
  ASSERT_GT(r->stdout_text.size(), 200000u);
  EXPECT_EQ(r->stdout_text.substr(200000), "1048576\n");
}

TEST(RunTemplate, ChildClosingItsInputEarly) {
  const std::string input(4 << 20, 'x');
  // The shell closes its stdin without reading, so writing the 4 MiB meets a broken pipe. That
  // must neither fail the run nor let SIGPIPE end the test process.
  auto r = run_template("sh -c \"exec 0<&-; echo closed\"", {}, 60s, input);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout_text, "closed\n");
}

TEST(RunTemplate, TimeoutKillsTheChild) {
  const auto start = std::chrono::steady_clock::now();
  auto r = run_template("sleep 5", {}, 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RuntimeError::Kind::Timeout);
  EXPECT_EQ(r.error().message(), "bounded invocation timed out after 500ms (killed): sleep 5");
  // The child would sleep for 5 s, so any shorter time shows that the wait was cut off.
  EXPECT_LT(took, 5s);

  // Zero is a real limit that has already passed, not a way to ask for no limit.
  auto zero = run_template("sleep 5", {}, 0ns);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "bounded invocation timed out after 0ns (killed): sleep 5");

  const Keys keys{{"t", "5"}};
  auto text = run_template("sleep   \"{t}\"", keys, 1ms);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().command, "sleep 5");  // the filled words joined by single spaces
}

TEST(RunTemplate, ExitedChildWithADescendantHoldingTheOutput) {
  // The shell exits at once, but the background sleep inherits its stdout and keeps the pipe open
  // for 5 s. Waiting for end of file would run into the 500ms limit; the exit of the direct child
  // has to settle the result, with the output read up to then.
  auto r = run_template("sh -c \"echo early; sleep 5 &\"", {}, 500ms);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->stdout_text, "early\n");
  EXPECT_TRUE(output_succeeded(*r));
}

TEST(RunTemplate, Failures) {
  auto empty = run_template(" \t ", {}, 1s);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, RuntimeError::Kind::EmptyCommand);

  auto missing = run_template("", {}, 1s);
  EXPECT_EQ(missing.error().kind, RuntimeError::Kind::EmptyCommand);

  auto absent = run_template("qiv-no-such-program-anywhere", {}, 1s);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind, RuntimeError::Kind::Spawn);
  EXPECT_EQ(absent.error().message(), "failed to spawn session: No such file or directory (os error 2)");

  // A value can never be cut short at a NUL: the start is refused.
  auto nul = run_template("echo {v}", Keys{{"v", std::string("a\0b", 3)}}, 1s);
  // The value was built with an explicit length of 3 because a plain literal would end at the NUL.
  // Program arguments are NUL-terminated, so the child could only ever have seen "a".
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message(), "failed to spawn session: nul byte found in provided data");

  // An unfilled placeholder keeps its own kind and is not folded into the spawn failures.
  auto key = run_template("echo {nope}", {}, 1s);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, RuntimeError::Kind::MissingKey);
}

}  // namespace
}  // namespace qiv::runtime
