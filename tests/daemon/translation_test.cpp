/*
 * Checks how key names become terminal bytes, how JSON key commands are decoded, and how a helper
 * process is run with JSON lines in both directions. The helper tests write a small shell script,
 * start it with spawn_binary and hand over the sending end of a channel, on which commands parsed
 * from the script's output arrive. Records travel the other way, to the script's standard input,
 * until shutdown_binary closes it. Receiving ends when the helper's output does, so a test can
 * drain the channel and then look at everything the helper caused.
 */
#include "daemon/broker/translation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/process.h"
#include "testutil.h"

namespace qiv::translation {
namespace {

using namespace std::chrono_literals;

TEST(KeyNames, TheTableChordsAndSingleCharacters) {
  struct Case {
    std::string name;
    // No value means the name is not a key.
    std::optional<std::string> bytes;
  };
  // Table names are trimmed and matched without regard to case, while a lone character stands for
  // itself, so "A" stays "A". A ctrl chord keeps the low five bits of the character: c is 0x63 and
  // gives 0x03, [ is 0x5b and gives 0x1b. ctrl+? is the exception with 0x7f, and ctrl+1 has no
  // byte. The NUL results are built with an explicit length because a "\0" literal would make an
  // empty string.
  const Case cases[] = {
      {"  Enter ", "\r"},
      {"ENTER", "\r"},
      {"return", "\r"},
      {"lf", "\n"},
      {"Tab", "\t"},
      {"escape", "\x1b"},
      {"bs", "\x7f"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"left", "\x1b[D"},
      {"End", "\x1b[F"},
      {"PgDn", "\x1b[6~"},
      {"pageup", "\x1b[5~"},
      {"del", "\x1b[3~"},
      {"ins", "\x1b[2~"},
      {"ctrl+c", "\x03"},
      {"C-C", "\x03"},
      {"ctrl+z", "\x1a"},
      {"ctrl+[", "\x1b"},
      {"ctrl+\\", "\x1c"},
      {"ctrl+]", "\x1d"},
      {"ctrl+^", "\x1e"},
      {"ctrl+_", "\x1f"},
      {"ctrl+@", std::string(1, '\0')},
      {"ctrl+space", std::string(1, '\0')},
      {"ctrl+?", "\x7f"},
      {"ctrl+", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"ctrl+1", std::nullopt},
      {"c-", std::nullopt},
      {"A", "A"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"ab", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_key_name(c.name), c.bytes) << "name " << c.name;
}

TEST(KeyCmds, DecodedInTheOrderKeyTextDelayCommit) {
  // Both fields are present and key wins, although text comes first in the line.
  auto key = decode_key_cmd(R"({"text":"x","key":"enter"})");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::get<KeyCmdKey>(*key).key, "enter");
  // A key of the wrong type does not make a key: the text still reads.
  auto text = decode_key_cmd(R"({"key":5,"text":"hi"})");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(std::get<KeyCmdText>(*text).text, "hi");
  auto delay = decode_key_cmd(R"({"delay_ms":250})");
  ASSERT_TRUE(delay) << delay.error();
  EXPECT_EQ(std::get<KeyCmdDelay>(*delay).delay_ms, 250u);
  // Unknown fields beside a known one are ignored.
  auto commit = decode_key_cmd(R"({"commit":false,"other":1})");
  ASSERT_TRUE(commit) << commit.error();
  EXPECT_FALSE(std::get<KeyCmdCommit>(*commit).commit);

  // These are all valid JSON of the wrong shape, so they share one message; text that does not
  // parse gives the parser's own error with a position instead.
  for (const char* line : {R"({"delay_ms":-1})", R"({"nothing":true})", "5", R"("enter")"}) {
    auto bad = decode_key_cmd(line);
    ASSERT_FALSE(bad) << line;
    EXPECT_EQ(bad.error(), "data did not match any variant of untagged enum KeyCmd") << line;
  }
  auto not_json = decode_key_cmd("not json");
  ASSERT_FALSE(not_json);
  EXPECT_NE(not_json.error().find("at line 1 column"), std::string::npos) << not_json.error();
}

TEST(ToBinaryRecords, CompactLinesTagFirst) {
  EXPECT_EQ(json_compact(rec::to_json(ToBinary{InitRecord{"ep-1", "box"}})).value(),
            R"({"type":"init","endpoint_id":"ep-1","node":"box"})");
  // The newline inside the envelope is escaped, which keeps each record on one line of the
  // helper's input.
  EXPECT_EQ(json_compact(rec::to_json(ToBinary{EventRecord{"a\nb"}})).value(), R"({"type":"event","envelope":"a\nb"})");
  EXPECT_EQ(json_compact(rec::to_json(ToBinary{InputRecord{}})).value(), R"({"type":"input"})");
  // Writing puts the tag first, but reading accepts it in any position.
  auto back = rec::from_text<ToBinary>(R"({"envelope":"x","type":"event"})");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::get<EventRecord>(*back).envelope, "x");
  auto unknown = rec::from_text<ToBinary>(R"({"type":"other"})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("unknown variant `other`, expected one of `init`, `event`, `input`"))
      << unknown.error();
  auto untagged = rec::from_json<ToBinary>(Json::object());
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error(), "missing field `type`");
}

// A helper script in a temp dir.
std::filesystem::path script(const qiv::testing::TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir.path() / name;
  // The temporary stream closes at the end of this statement, so the script is complete and no
  // longer open for writing when it is executed; Linux refuses to execute a file that is open for
  // writing.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  // The script is started directly by its path, so it needs the execute bit.
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

std::vector<KeyCmd> drain(CommandReceiver& rx) {
  // recv gives nothing only when the sending side is gone, so this waits for the helper's output
  // to end and not merely for an empty channel.
  std::vector<KeyCmd> got;
  while (auto c = rx.recv()) got.push_back(std::move(*c));
  return got;
}

// Runs a helper script to the end of its output: the commands it sent, what it and its
// reader wrote to standard error.
struct HelperRun {
  std::vector<KeyCmd> cmds;
  std::string err;
};
HelperRun run_helper(const std::string& body) {
  qiv::testing::TempDir dir;
  auto p = script(dir, "h.sh", body);
  auto [tx, rx] = channel::make<KeyCmd>();
  ::testing::internal::CaptureStderr();
  // The sender is moved away so that no copy stays in this function; one left here would keep the
  // channel open and drain would never return.
  auto h = spawn_binary(p, std::move(tx));
  EXPECT_TRUE(h) << h.error().message;
  HelperRun run;
  if (h) run.cmds = drain(rx);
  // Read after the drain, when the reader has already reported every bad line it met.
  run.err = ::testing::internal::GetCapturedStderr();
  return run;
}

TEST(Helper, LinesBecomeCommandsBadLinesAreReportedAndSkipped) {
  // The helper prints a line with two fields, an empty and a blank line, three bad lines, a line
  // ending in CRLF, a commit, and a last command without a newline. Four commands and three
  // reports must come out, so the carriage return is tolerated and the unfinished last line still
  // counts.
  auto [got, err] = run_helper(
                  "printf '%s\\n' '{\"key\":\"enter\",\"text\":\"no\"}' '' '   ' 'not json' '[1,' "
                  "'{\"nope\":1}'\n"
                  "printf '{\"delay_ms\":250}\\r\\n{\"commit\":true}\\n'\n"
                  "printf '{\"text\":\"last\"}'\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::get<KeyCmdKey>(got[0]).key, "enter");
  EXPECT_EQ(std::get<KeyCmdDelay>(got[1]).delay_ms, 250u);
  EXPECT_TRUE(std::get<KeyCmdCommit>(got[2]).commit);
  EXPECT_EQ(std::get<KeyCmdText>(got[3]).text, "last");
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: expected ident at line 1 column 2: not json\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: {\"nope\":1}\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(": [1,\n"), std::string::npos) << err;
  size_t reports = 0;
  for (size_t at = err.find("TRANSLATION_BIN_BAD_LINE"); at != std::string::npos;
       at = err.find("TRANSLATION_BIN_BAD_LINE", at + 1))
    ++reports;
  EXPECT_EQ(reports, 3u) << err;  // blank lines are skipped without a report
}

TEST(Helper, AnOverlongLineIsABadLineAndTheNextLineStillReads) {
  // 17 MiB of one line, then a command.
  auto [got, err] = run_helper(
                  "head -c 17825792 /dev/zero | tr '\\0' 'x'\n"
                  "printf '\\n{\"key\":\"tab\"}\\n'\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<KeyCmdKey>(got[0]).key, "tab");
  // 17825792 bytes is 17 MiB, one more than the limit of 16777216. The report quotes only the
  // start of the line, which is why all of standard error stays under 1024 bytes.
  EXPECT_NE(err.find("TRANSLATION_BIN_BAD_LINE: line longer than 16777216 bytes: xxxx"), std::string::npos)
      << err.substr(0, 400);
  EXPECT_LT(err.size(), 1024u);
}

TEST(Helper, InvalidUtf8EndsTheReader) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8. Unlike a bad JSON line it stops the
  // reading, so the "b" command after it is not delivered.
  auto [got, err] = run_helper("printf '{\"key\":\"a\"}\\n\\377\\n{\"key\":\"b\"}\\n'\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<KeyCmdKey>(got[0]).key, "a");
}

TEST(Helper, RecordsArriveAsLinesAndNothingIsWrittenAfterShutdown) {
  qiv::testing::TempDir dir;
  auto out = dir.path() / "seen";
  // cat copies its input to the file until that input ends, so the file shows exactly what was
  // sent.
  auto p = script(dir, "h.sh", "cat > '" + out.string() + "'\n");
  auto [tx, rx] = channel::make<KeyCmd>();
  auto h = spawn_binary(p, std::move(tx));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE((*h)->process_id().has_value());
  ASSERT_TRUE(send_to_binary(**h, InitRecord{"ep", "node"}));
  ASSERT_TRUE(send_to_binary(**h, EventRecord{"line1\nline2"}));
  ASSERT_TRUE(send_to_binary(**h, InputRecord{}));
  // Shutdown closes the helper's input and waits for it to go, which is what makes the file
  // complete when it is read below.
  shutdown_binary(**h);
  EXPECT_TRUE(send_to_binary(**h, InputRecord{}));  // closed: silently not written
  shutdown_binary(**h);                              // a second shutdown returns at once
  std::ifstream f(out);
  std::string seen((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(seen,
            "{\"type\":\"init\",\"endpoint_id\":\"ep\",\"node\":\"node\"}\n"
            "{\"type\":\"event\",\"envelope\":\"line1\\nline2\"}\n"
            "{\"type\":\"input\"}\n");
}

TEST(Helper, AHelperThatIgnoresItsInputsEndIsKilled) {
  qiv::testing::TempDir dir;
  // exec puts sleep in the shell's place, so the process id checked below is that of sleep itself.
  // It does not read its input, so closing that input does not end it.
  auto p = script(dir, "h.sh", "exec sleep 600\n");
  auto [tx, rx] = channel::make<KeyCmd>();
  auto h = spawn_binary(p, std::move(tx));
  ASSERT_TRUE(h) << h.error().message;
  // Taken before the shutdown, while the handle still has a running process.
  pid_t pid = static_cast<pid_t>(*(*h)->process_id());
  shutdown_binary(**h);
  EXPECT_FALSE(process::process_exists(pid));
}

TEST(Helper, WritingToADeadHelperFailsWithoutKillingTheProcess) {
  qiv::testing::TempDir dir;
  auto p = script(dir, "h.sh", "exit 0\n");
  auto [tx, rx] = channel::make<KeyCmd>();
  auto h = spawn_binary(p, std::move(tx));
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_TRUE(drain(rx).empty());  // its output ended: it is gone or going
  IoResult<> r;
  // The end of the output does not prove that the input pipe is closed yet, so early writes may
  // still succeed. The loop retries for up to 3000 times 10 ms, about 30 seconds, and stops at the
  // first failure.
  for (int i = 0; i < 3000 && r; ++i) {
    r = send_to_binary(**h, EventRecord{std::string(4096, 'x')});
    if (r) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::BrokenPipe);
}

TEST(Helper, NoticesToAHelperThatStoppedReadingNeverWait) {
  qiv::testing::TempDir dir;
  auto p = script(dir, "h.sh", "exec sleep 600\n");
  auto [tx, rx] = channel::make<KeyCmd>();
  auto h = spawn_binary(p, std::move(tx));
  ASSERT_TRUE(h) << h.error().message;
  // Far more than a pipe holds: the later notices are refused instead of blocking.
  IoResult<> r;
  // One input record is 17 bytes with its newline, so 20000 of them make 340000 bytes, well beyond
  // the 65536 a Linux pipe holds by default.
  for (int i = 0; i < 20000 && r; ++i) r = try_send_to_binary(**h, InputRecord{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::WouldBlock);
  shutdown_binary(**h);
  EXPECT_TRUE(try_send_to_binary(**h, InputRecord{}));  // closed: silently not written
}

TEST(Helper, AProgramThatCannotStartIsAnError) {
  auto [tx, rx] = channel::make<KeyCmd>();
  // The failure to execute comes back from spawn_binary itself, not later as a helper that ends
  // early.
  auto h = spawn_binary("/nonexistent/helper", std::move(tx));
  ASSERT_FALSE(h);
  EXPECT_FALSE(h.error().message.empty());
}

}  // namespace
}  // namespace qiv::translation
