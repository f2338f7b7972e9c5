/*
 * Checks how a chosen endpoint is baked into a small launcher script and how that script reaches
 * the disk. The same selection is followed through three stages: baked_args forms the arguments,
 * render_script sets them in a Batch or Posix script with a sentinel comment near its top, and
 * shortcut_write puts the script into a directory. The sentinel ties rendering to writing, since
 * an existing file is replaced when it carries one and otherwise reported as RefusedForeign and
 * left as it was. check_shortcut_values covers the names and arguments that must be refused before
 * anything is written.
 */
#include "qiv/picker/picker_shortcut.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file.h"
#include "testutil.h"

namespace qiv::picker {
namespace {

namespace fs = std::filesystem;
using K = WriteOutcome::Kind;
// Typed as an optional string so the tables and calls below can pass it directly; it means no
// session is resumed, which the rendered arguments show as --create.
const auto none = std::optional<std::string>{};

bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(PickerShortcut, ScriptText) {
  // Batch lines end in \r\n, and %* hands the launcher's own arguments on to qiv. The colon in the
  // adapter needs no quotes.
  EXPECT_EQ(render_script(DEFAULT_BASENAME, "w1", "claude-qiv:fast", none, RunMode::Attach, LauncherKind::Batch),
            "@echo off\r\n"
            "REM qiv-generated endpoint shortcut — safe to regenerate (do not remove this line)\r\n"
            "REM qiv-w1: launch the `w1` endpoint with the baked selection.\r\n"
            "REM   cmd.exe (project dir):  qiv-w1      PowerShell:  .\\qiv-w1\r\n"
            "qiv endpoint run --adapter claude-qiv:fast --id w1 --create %*\r\n");
  // A quote inside a single-quoted shell word has to close the word, add an escaped quote and open
  // it again, so it's becomes 'it'\''s'. "$@" keeps the caller's arguments apart even when they
  // hold blanks.
  EXPECT_EQ(render_script(DEFAULT_BASENAME, "w1", "it's", "s9", RunMode::View, LauncherKind::Posix),
            "#!/bin/sh\n"
            "# qiv-generated endpoint shortcut — safe to regenerate (do not remove this line)\n"
            "# qiv-w1: launch the `w1` endpoint with the baked selection. Run: ./qiv-w1\n"
            "exec qiv endpoint run --adapter 'it'\\''s' --id w1 --resume s9 --view \"$@\"\n");
  // The size is in bytes: the text has 78 characters, and its dash takes three bytes in UTF-8,
  // giving 80.
  EXPECT_EQ(SHORTCUT_SENTINEL.size(), 80u);
}

TEST(PickerShortcut, BakedArguments) {
  struct Case {
    std::string adapter;
    // An empty string differs from no value: it still counts as a session and yields --resume '',
    // while nullopt yields --create.
    std::optional<std::string> resume;
    RunMode mode;
    std::string want;
  } cases[] = {
      {"ccs", "sess123", RunMode::View, "--adapter ccs --id w1 --resume sess123 --view"},
      {"ccs", none, RunMode::Start, "--adapter ccs --id w1 --create --start"},
      {"claude-qiv:fast", none, RunMode::Attach, "--adapter claude-qiv:fast --id w1 --create"},
      {"a b", "", RunMode::Attach, "--adapter 'a b' --id w1 --resume ''"},
      {"it's", "x.y_z-1", RunMode::Attach, "--adapter 'it'\\''s' --id w1 --resume x.y_z-1"},
  };
  // Attach is the mode without a flag of its own; View and Start append --view and --start after
  // the session part.
  for (const auto& c : cases) EXPECT_EQ(baked_args(c.adapter, "w1", c.resume, c.mode), c.want);
}

TEST(PickerShortcut, SentinelInTheFirstThreeLines) {
  for (auto kind : {LauncherKind::Batch, LauncherKind::Posix})
    EXPECT_TRUE(has_sentinel(render_script(DEFAULT_BASENAME, "x", "a", none, RunMode::Attach, kind)));
  EXPECT_FALSE(has_sentinel("#!/bin/sh\necho hi\n"));
  // The sentinel may sit anywhere within a line, here after REM and before more text, and line
  // three is the last that counts.
  EXPECT_TRUE(has_sentinel(fmt::format("a\nb\nREM {} more\n", SHORTCUT_SENTINEL)));
  // With a, b and c ahead of it the sentinel falls on line four, so the file is not recognised.
  EXPECT_FALSE(has_sentinel(fmt::format("a\nb\nc\n{}\n", SHORTCUT_SENTINEL)));
  EXPECT_FALSE(has_sentinel(""));
}

TEST(PickerShortcut, BasenameNamesTheFile) {
  EXPECT_EQ(shortcut_file_name(DEFAULT_BASENAME, "w1", LauncherKind::Batch), "qiv-w1.cmd");
  EXPECT_EQ(shortcut_file_name("cc", "w1", LauncherKind::Batch), "cc-w1.cmd");
  EXPECT_EQ(shortcut_file_name("cc", "w1", LauncherKind::Posix), "cc-w1");
  // The base name changes the file name and the header comment, while the command line below the
  // header keeps its own program name.
  auto mine = render_script("cc", "w1", "a", none, RunMode::Attach, LauncherKind::Batch);
  EXPECT_TRUE(holds(mine, "cc-w1"));
  EXPECT_TRUE(holds(mine, "\r\nqiv endpoint run "));  // the command is always qiv
  EXPECT_TRUE(holds(render_script("cc", "w1", "a", none, RunMode::Attach, LauncherKind::Posix), "\nexec qiv endpoint run "));
  EXPECT_FALSE(holds(render_script(DEFAULT_BASENAME, "w1", "a", none, RunMode::Attach), "cc-w1"));
}

TEST(PickerShortcut, GuardedWrite) {
  testing::TempDir dir;
  const fs::path file = dir.path() / shortcut_file_name(DEFAULT_BASENAME, "w1");
  auto first = shortcut_write(dir.path(), DEFAULT_BASENAME, "w1", "claude-qiv", none, RunMode::Attach);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, (WriteOutcome{K::Created, file}));
  // The first write left a sentinel in the file, so this one may replace it; the content must then
  // be wholly that of the new selection.
  auto second = shortcut_write(dir.path(), DEFAULT_BASENAME, "w1", "ccs", "s9", RunMode::View);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, K::Updated);
  EXPECT_EQ(*file::read_all(file), render_script(DEFAULT_BASENAME, "w1", "ccs", "s9", RunMode::View));
  if (kPlatformLauncher == LauncherKind::Posix)  // runnable as it stands, by its owner and others
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);

  put(file, "#!/bin/sh\necho mine\n");
  // A refusal is an ordinary outcome and not an error, so has_value() holds and the kind tells the
  // caller what happened.
  auto third = shortcut_write(dir.path(), DEFAULT_BASENAME, "w1", "ccs", none, RunMode::Attach);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, (WriteOutcome{K::RefusedForeign, file}));
  EXPECT_EQ(*file::read_all(file), "#!/bin/sh\necho mine\n");

  // Not text, or not a file at all: foreign, untouched.
  put(file, std::string("\xff\xfe", 2) + fmt::format("\n{}\n", SHORTCUT_SENTINEL));
  // The sentinel is on line two here, within the accepted range, so it is the invalid UTF-8 ahead
  // of it that makes the file foreign.
  EXPECT_EQ(shortcut_write(dir.path(), DEFAULT_BASENAME, "w1", "ccs", none, RunMode::Attach)->kind, K::RefusedForeign);
  // A directory now occupies the launcher's own path, which must be reported like a foreign file
  // and not as a failed write.
  fs::create_directory(dir.path() / shortcut_file_name(DEFAULT_BASENAME, "d"));
  EXPECT_EQ(shortcut_write(dir.path(), DEFAULT_BASENAME, "d", "ccs", none, RunMode::Attach)->kind, K::RefusedForeign);
  EXPECT_EQ(debug_name(K::RefusedForeign), "RefusedForeign");
}

TEST(PickerShortcut, WriteErrors) {
  testing::TempDir dir;
  // The target directory has to exist beforehand; a missing one gives an error.
  EXPECT_FALSE(shortcut_write(dir.path() / "missing", DEFAULT_BASENAME, "w1", "a", none, RunMode::Attach));
  put(dir.path() / "plain", "x");  // a file where the directory belongs
  EXPECT_FALSE(shortcut_write(dir.path() / "plain", DEFAULT_BASENAME, "w1", "a", none, RunMode::Attach));
}

TEST(PickerShortcut, ValuesTheBatchSyntaxWouldReadAreRefused) {
  EXPECT_TRUE(check_shortcut_values("qiv", "w1", "claude-qiv:fast", std::optional<std::string>("s-9.a")));
  // An id may hold letters beyond ASCII, here in a script name and a --id argument.
  EXPECT_TRUE(check_shortcut_values("qiv", "ワーカー", "a", none));
  struct Case {
    std::string basename, id, adapter;
    std::optional<std::string> resume;
    // Compared as a prefix, because several rows stop at the colon and leave the reason open.
    std::string err_start;
  };
  const Case cases[] = {
      {"qiv", "..", "a", none, "unsafe id '..' for a launcher: it must be a single path component"},
      {"qiv", "a/b", "a", none, "unsafe id 'a/b' for a launcher: it must be a single path component"},
      {"q\\x", "w1", "a", none, "unsafe base name 'q\\x' for a launcher: it must be a single path component"},
      {".", "w1", "a", none, "unsafe base name '.' for a launcher: "},
      {"qiv", "w1", "a&calc", none, "unsafe adapter 'a&calc' for a launcher: only letters"},
      {"qiv", "w1", "a", std::optional<std::string>("%PATH%"), "unsafe session '%PATH%' for a launcher: "},
      {"qiv", "w1", "a b", none, "unsafe adapter 'a b' for a launcher: "},
      {"qiv", "w1", "a", std::optional<std::string>("x\"y"), "unsafe session 'x\"y' for a launcher: "},
      {"qiv", "w1", "", none, "unsafe adapter '' for a launcher: "},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    auto r = check_shortcut_values(c.basename, c.id, c.adapter, c.resume);
    ASSERT_FALSE(r) << c.err_start;
    EXPECT_TRUE(r.error().starts_with(c.err_start)) << r.error();
    // The same values go through the writer, which must turn them down itself with InvalidInput.
    // Even "a b", which baked_args can quote for a shell, is refused here.
    auto w = shortcut_write(dir.path(), c.basename, c.id, c.adapter, c.resume, RunMode::Attach);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoKind::InvalidInput);
  }
  // One directory serves the whole table, so finding it empty shows that none of the nine refusals
  // left a file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace qiv::picker
