/*
 * Checks the path from a typed program name to the command line that starts it on Windows. A name
 * is searched for through a file predicate, the file found is classed as native, batch or
 * PowerShell, and scripts are wrapped in their interpreter. The string helpers for paths, PATH,
 * PATHEXT and quoting have cases of their own. Tests that read the process environment change it
 * for real and put it back through a guard, and one of them runs the whole chain against a
 * temporary directory.
 */
#include "term/winprog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "testutil.h"

namespace qiv::term {
namespace {

const std::vector<std::string> kAB = {"C:\\a", "C:\\b"};
// Built by the splitter under test; the SplitPathextValue test pins the four entries it must hold.
const std::vector<std::string> kDefaultExts = split_pathext_value(kDefaultPathext);

// A file test that accepts exactly the named paths and records what it was asked.
struct Files {
  std::set<std::string> exist;
  // May stay null, in which case nothing is recorded.
  std::vector<std::string>* asked = nullptr;
  FileTest test() const {
    // The closure holds a pointer to this object, so the Files must outlive the predicate made
    // from it.
    return [this](const std::string& p) {
      if (asked) asked->push_back(p);
      return exist.count(p) > 0;
    };
  }
};

TEST(FindOnPath, Cases) {
  // The cases fix three rules. A bare name is tried with the extensions in every directory before
  // it is tried as it is, so C:\b\tool.EXE beats a plain C:\a\tool. A name that has an extension,
  // even the empty one of "tool.", is returned without asking for a file. A name with a directory
  // part is not looked up on PATH, and its forward slashes come back as backslashes.
  struct Case {
    const char* program;
    std::set<std::string> exist;
    ResolvedProgram want;
  } cases[] = {
      {"tool", {"C:\\b\\tool.BAT"}, {ProgramKind::Batch, "C:\\b\\tool.BAT"}},
      {"tool", {"C:\\a\\tool.CMD"}, {ProgramKind::Batch, "C:\\a\\tool.CMD"}},
      {"tool", {"C:\\a\\tool", "C:\\b\\tool.EXE"}, {ProgramKind::Native, "C:\\b\\tool.EXE"}},
      {"tool", {"C:\\a\\tool"}, {ProgramKind::Native, "C:\\a\\tool"}},
      {"tool", {"C:\\b\\tool.COM", "C:\\a\\tool.CMD"}, {ProgramKind::Batch, "C:\\a\\tool.CMD"}},
      {"tool", {}, {ProgramKind::NotFound, ""}},
      {"run.PS1", {}, {ProgramKind::PowerShell, "run.PS1"}},
      {"node.exe", {}, {ProgramKind::Native, "node.exe"}},
      {"tool.", {}, {ProgramKind::Native, "tool."}},
      {"C:\\x\\tool", {"C:\\x\\tool.EXE", "C:\\a\\tool.EXE"}, {ProgramKind::Native, "C:\\x\\tool.EXE"}},
      {"C:\\x\\tool", {"C:\\x\\tool"}, {ProgramKind::Native, "C:\\x\\tool"}},
      {"C:\\x\\tool", {"C:\\a\\tool.EXE"}, {ProgramKind::NotFound, ""}},
      {"sub/tool", {"sub\\tool.CMD"}, {ProgramKind::Batch, "sub\\tool.CMD"}},
      {"sub\\tool", {"sub\\tool.EXE"}, {ProgramKind::Native, "sub\\tool.EXE"}},
      {"a.b\\tool", {"a.b\\tool.EXE"}, {ProgramKind::Native, "a.b\\tool.EXE"}},
      {".tool", {"C:\\b\\.tool.BAT"}, {ProgramKind::Batch, "C:\\b\\.tool.BAT"}},
  };
  for (const auto& c : cases) {
    Files f{c.exist};
    EXPECT_EQ(find_on_path(c.program, kAB, kDefaultExts, f.test()), c.want) << c.program;
  }
}

TEST(FindOnPath, SearchOrderAndBounds) {
  std::vector<std::string> asked;
  Files f{{}, &asked};
  find_on_path("tool", kAB, kDefaultExts, f.test());
  // Four extensions in each of two directories make eight questions, then the plain name adds one
  // for each directory: ten in all.
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\a\\tool.COM", "C:\\a\\tool.EXE", "C:\\a\\tool.BAT",
                                             "C:\\a\\tool.CMD", "C:\\b\\tool.COM", "C:\\b\\tool.EXE",
                                             "C:\\b\\tool.BAT", "C:\\b\\tool.CMD", "C:\\a\\tool", "C:\\b\\tool"}));
  asked.clear();
  find_on_path("C:\\x\\tool", kAB, kDefaultExts, f.test());
  // Only the given directory is asked about: four extensions, then the plain name last.
  EXPECT_EQ(asked.size(), kDefaultExts.size() + 1);
  EXPECT_EQ(asked.back(), "C:\\x\\tool");
  asked.clear();
  find_on_path("run.PS1", kAB, kDefaultExts, f.test());
  EXPECT_TRUE(asked.empty());
  // With no extensions a bare name is only looked for as it is; with no PATH not at all.
  asked.clear();
  find_on_path("tool", kAB, {}, f.test());
  EXPECT_EQ(asked, (std::vector<std::string>{"C:\\a\\tool", "C:\\b\\tool"}));
  EXPECT_EQ(find_on_path("tool", {}, kDefaultExts, f.test()).kind, ProgramKind::NotFound);
}

TEST(FindOnPath, CaseInsensitiveFileSystemKeepsTheSpellingBuiltFromPathext) {
  // The file is tool.cmd; a file system that ignores case accepts tool.CMD.
  auto ignore_case = [](const std::string& p) {
    std::string lower;
    for (char c : p) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower == "c:\\a\\tool.cmd";
  };
  // The answer carries the .CMD of the extension list, not the lower-case spelling on disk,
  // because a predicate can only say yes or no to the path it was given.
  EXPECT_EQ(find_on_path("tool", kAB, kDefaultExts, ignore_case),
            (ResolvedProgram{ProgramKind::Batch, "C:\\a\\tool.CMD"}));
}

TEST(ScriptKind, ComparesTheLowerCasedExtensionExactly) {
  // Upper-case "CMD" counts as native here, so a caller has to lower the case first, as
  // extension_of does.
  struct Case {
    const char* ext;
    ProgramKind kind;
  } cases[] = {{"cmd", ProgramKind::Batch},   {"bat", ProgramKind::Batch}, {"ps1", ProgramKind::PowerShell},
               {"exe", ProgramKind::Native},  {"", ProgramKind::Native},   {"CMD", ProgramKind::Native},
               {"ps1x", ProgramKind::Native}};
  for (const auto& c : cases) {
    EXPECT_EQ(script_kind("p", c.ext), (ResolvedProgram{c.kind, "p"})) << c.ext;
  }
}

TEST(CommandFor, WrapsScriptsInTheirInterpreters) {
  EXPECT_EQ(command_for({ProgramKind::Batch, "C:\\b\\tool.BAT"}, "tool"),
            (ProgramCommand{"cmd.exe", {"/d", "/c", "C:\\b\\tool.BAT"}}));
  EXPECT_EQ(command_for({ProgramKind::PowerShell, "run.PS1"}, "run.PS1"),
            (ProgramCommand{"powershell.exe", {"-NoProfile", "-File", "run.PS1"}}));
  EXPECT_EQ(command_for({ProgramKind::Native, "C:\\b\\tool.EXE"}, "tool"), (ProgramCommand{"C:\\b\\tool.EXE", {}}));
  // With nothing found the typed name is passed on unchanged; in the other cases the resolved path
  // is used.
  EXPECT_EQ(command_for({ProgramKind::NotFound, ""}, "tool"), (ProgramCommand{"tool", {}}));
}

TEST(ProgramParts, BaseNameDirectoryAndExtension) {
  EXPECT_EQ(base_name("C:\\x/tool"), "tool");
  EXPECT_EQ(dir_part("C:\\x/tool"), "C:\\x");
  EXPECT_EQ(dir_part("tool"), std::nullopt);
  // An empty directory part is distinct from none: this name is rooted, while plain "tool" has no
  // directory and may be searched for on PATH.
  EXPECT_EQ(dir_part("\\tool"), "");
  EXPECT_EQ(extension_of("tool.CMD"), "cmd");
  // A trailing dot gives an empty extension, whereas a leading dot or a dot inside a directory
  // name gives none.
  EXPECT_EQ(extension_of("tool."), "");
  EXPECT_EQ(extension_of(".profile"), std::nullopt);
  EXPECT_EQ(extension_of("tool"), std::nullopt);
  EXPECT_EQ(extension_of("a.b\\tool"), std::nullopt);
  EXPECT_EQ(join_windows("C:\\bin", "tool.EXE"), "C:\\bin\\tool.EXE");
  EXPECT_EQ(join_windows("C:\\bin\\", "tool"), "C:\\bin\\tool");
  // No separator goes after a bare drive, since C:\tool would name the drive's root instead of its
  // current directory.
  EXPECT_EQ(join_windows("C:", "tool"), "C:tool");
  EXPECT_EQ(join_windows("", "tool"), "tool");
  // A second part that has its own drive or root replaces the first.
  EXPECT_EQ(join_windows("C:\\bin", "D:\\x"), "D:\\x");
  EXPECT_EQ(join_windows("C:\\bin", "\\x"), "\\x");
}

TEST(SplitPathValue, KeepsEmptyEntriesAndQuotedSemicolons) {
  // Quotes shield the semicolon inside them and are themselves dropped.
  EXPECT_EQ(split_path_value("C:\\a;\"C:\\b;c\";C:\\d"), (std::vector<std::string>{"C:\\a", "C:\\b;c", "C:\\d"}));
  EXPECT_EQ(split_path_value("C:\\a;"), (std::vector<std::string>{"C:\\a", ""}));
  EXPECT_EQ(split_path_value(""), (std::vector<std::string>{""}));
}

TEST(SplitPathextValue, TrimsDropsEmptyAndAddsTheDot) {
  EXPECT_EQ(split_pathext_value(" exe; .Cmd ;;"), (std::vector<std::string>{".exe", ".Cmd"}));
  // Trimming covers white space beyond ASCII, given here as UTF-8 bytes.
  EXPECT_EQ(split_pathext_value("\xc2\xa0.ps1\xe3\x80\x80"), (std::vector<std::string>{".ps1"}));
  EXPECT_EQ(split_pathext_value(""), std::vector<std::string>{});
  EXPECT_EQ(kDefaultExts, (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
}

// The environment readers, on this process's own variables.
struct EnvGuard {
  std::string name;
  std::optional<std::string> saved;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    // Stays empty for an unset variable, so the destructor can tell unset from set to an empty
    // string.
    if (const char* v = std::getenv(name.c_str())) saved = v;
  }
  ~EnvGuard() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(EnvironmentReaders, PathAndPathext) {
  // Both guards come before the first change, so the old values return at the end of the scope
  // even when an expectation fails.
  EnvGuard path("PATH"), pathext("PATHEXT");
  ::unsetenv("PATH");
  // An unset PATH gives no entries, unlike an empty value passed to split_path_value, which gives
  // one empty entry.
  EXPECT_TRUE(path_dirs().empty());
  ::setenv("PATH", "C:\\a;\"C:\\b;c\";C:\\d", 1);
  EXPECT_EQ(path_dirs(), (std::vector<std::string>{"C:\\a", "C:\\b;c", "C:\\d"}));
  ::unsetenv("PATHEXT");
  EXPECT_EQ(pathext_list(), kDefaultExts);
  ::setenv("PATHEXT", "\xff.EXE", 1);
  // The byte 0xff cannot occur in UTF-8, and a value that is not valid text falls back to the
  // default extensions.
  EXPECT_EQ(pathext_list(), kDefaultExts);
  ::setenv("PATHEXT", "", 1);
  // Set but empty means no extensions; the defaults are not used.
  EXPECT_TRUE(pathext_list().empty());
}

TEST(WindowsCommandLine, ResolvesOnTheRealFileSystem) {
  EnvGuard path("PATH"), pathext("PATHEXT");
  testing::TempDir a;
  // A backslash is an ordinary file-name character here, so the PATH entry <a>/sub
  // joined with tool.BAT names the file sub\tool.BAT inside <a>.
  std::filesystem::create_directory(a.path() / "sub\\tool.EXE");  // a directory is not a file
  // .EXE comes before .BAT in the search, so a test that accepted directories would stop at the
  // one made above and miss this file.
  testing::write_file(a.path() / "sub\\tool.BAT", "@echo off");
  std::string found = a.str() + "/sub\\tool.BAT";
  ::setenv("PATH", (a.str() + "/none;" + a.str() + "/sub").c_str(), 1);
  ::unsetenv("PATHEXT");
  EXPECT_EQ(windows_command_line("tool"), (ProgramCommand{"cmd.exe", {"/d", "/c", found}}));
  EXPECT_EQ(windows_command_line("missing"), (ProgramCommand{"missing", {}}));
  EXPECT_EQ(windows_command_line("run.PS1"), (ProgramCommand{"powershell.exe", {"-NoProfile", "-File", "run.PS1"}}));
  // The invalid byte is replaced by U+FFFD, and the .cmd extension selects cmd.exe without the
  // file having to exist.
  EXPECT_EQ(windows_command_line("bad\xff.cmd"), (ProgramCommand{"cmd.exe", {"/d", "/c", "bad\xef\xbf\xbd.cmd"}}));
  ::unsetenv("PATH");
  EXPECT_EQ(windows_command_line("tool"), (ProgramCommand{"tool", {}}));
}

TEST(WindowsQuoteArg, QuotesWhatTheRuntimeWouldSplit) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_quote_arg(c.in), c.out) << c.in;
  EXPECT_EQ(windows_join_command_line("cmd.exe", {"/d", "/c", "C:\\my tools\\t.bat"}),
            "cmd.exe /d /c \"C:\\my tools\\t.bat\"");
}

}  // namespace
}  // namespace qiv::term
