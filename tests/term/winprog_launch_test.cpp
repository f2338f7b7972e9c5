/*
 * Checks how a launched program's environment, working directory and path are worked out for
 * Windows. Environments, registry values and the set of existing files are passed in as plain
 * values, so the cases need neither a registry nor a Windows disk. Name lookup and %NAME%
 * expansion are tested first, then the layered environment, whose expected values depend on both.
 */
#include "term/winprog_launch.h"

#include <gtest/gtest.h>

#include <set>

namespace qiv::term {
namespace {

FileTest accepts(std::set<std::string> paths) {
  // The set moves into the closure, so the predicate outlives the argument. Matching is exact: a
  // case must list a path in the very spelling the search builds.
  return [paths = std::move(paths)](const std::string& p) { return paths.count(p) > 0; };
}

TEST(WindowsEnvNames, CompareWithoutLetterCase) {
  WindowsEnv env{{"Path", "C:\\a"}};
  EXPECT_EQ(windows_get_env(env, "PATH"), "C:\\a");
  // Overwrites the value but keeps the stored spelling "Path"; a name with no match is added as
  // given.
  windows_set_env(env, "path", "C:\\b");
  windows_set_env(env, "Other", "1");
  EXPECT_EQ(env, (WindowsEnv{{"Path", "C:\\b"}, {"Other", "1"}}));
}

TEST(ExpandWindowsReferences, Cases) {
  WindowsEnv env{{"SystemRoot", "C:\\Windows"}, {"B", "x"}};
  // A percent sign that fails to close a known name can open the next reference: in %A%B% there is
  // no A, so %A stays as text and %B% becomes x, giving %Ax.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%SYSTEMROOT%\\system32", "C:\\Windows\\system32"},
      {"%Missing%\\x", "%Missing%\\x"},
      {"100% sure %B%", "100% sure x"},
      {"%A%B%", "%Ax"},
      {"%%", "%%"},
      {"tail %", "tail %"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_windows_references(c.in, env), c.out) << c.in;
}

TEST(WindowsBaseEnvironment, LayersMachineThenUserValues) {
  WindowsEnv daemon{{"Path", "C:\\daemon"}, {"USERNAME", "me"}, {"SystemRoot", "C:\\Windows"}, {"TEMP", "old"}};
  std::vector<RegValue> machine{
      {"Path", RegValueType::ExpandString, "%SystemRoot%\\system32"},
      {"UserName", RegValueType::String, "SYSTEM"},
      {"Blob", RegValueType::Other, "\x01\x02"},
      {"TEMP", RegValueType::String, "C:\\Temp"},
  };
  std::vector<RegValue> user{
      {"PATH", RegValueType::String, "C:\\user\\bin"},
      {"Editor", RegValueType::ExpandString, "%SystemRoot%\\notepad.exe"},
  };
  // Path joins the expanded machine value and the user value, dropping the daemon's own. USERNAME
  // stays "me" against the machine's SYSTEM, and the value of type Other is left out.
  WindowsEnv env = windows_base_environment(daemon, machine, user);
  EXPECT_EQ(env, (WindowsEnv{{"Path", "C:\\Windows\\system32;C:\\user\\bin"},
                             {"USERNAME", "me"},
                             {"SystemRoot", "C:\\Windows"},
                             {"TEMP", "C:\\Temp"},
                             {"Editor", "C:\\Windows\\notepad.exe"}}));
  // A user path with no path set before it becomes the value.
  EXPECT_EQ(windows_base_environment({}, {}, {{"Path", RegValueType::String, "C:\\u"}}),
            (WindowsEnv{{"Path", "C:\\u"}}));
}

TEST(WindowsChildCwd, FirstExistingOfRequestedAndProfile) {
  WindowsEnv env{{"USERPROFILE", "C:\\Users\\me"}};
  auto dirs = accepts({"C:\\work", "C:\\Users\\me"});
  EXPECT_EQ(windows_child_cwd("C:\\work", env, dirs), "C:\\work");
  EXPECT_EQ(windows_child_cwd("C:\\missing", env, dirs), "C:\\Users\\me");
  EXPECT_EQ(windows_child_cwd(std::nullopt, env, dirs), "C:\\Users\\me");
  EXPECT_EQ(windows_child_cwd("C:\\missing", {}, dirs), std::nullopt);
  EXPECT_EQ(windows_child_cwd("C:\\missing", env, accepts({})), std::nullopt);
}

TEST(WindowsLaunchProgram, Cases) {
  WindowsEnv path_only{{"Path", "C:\\a;C:\\b"}};
  WindowsEnv with_ext{{"Path", "C:\\a;C:\\b"}, {"PATHEXT", ".COM;.EXE"}};
  // Directory order outranks PATHEXT order, so C:\a\tool.EXE beats C:\b\tool.COM, but within one
  // directory the exact name wins over an added extension. When nothing matches, the program comes
  // back as given.
  struct Case {
    const char* program;
    const WindowsEnv* env;
    std::set<std::string> exist;
    const char* want;
  } cases[] = {
      {"cmd.exe", &path_only, {"C:\\b\\cmd.exe"}, "C:\\b\\cmd.exe"},
      {"tool", &path_only, {"C:\\b\\tool.EXE"}, "C:\\b\\tool.EXE"},
      {"tool.cmd", &path_only, {"C:\\a\\tool.EXE"}, "C:\\a\\tool.EXE"},  // the extension is replaced
      {"tool", &with_ext, {"C:\\a\\tool.EXE", "C:\\b\\tool.COM"}, "C:\\a\\tool.EXE"},
      {"tool", &with_ext, {"C:\\a\\tool", "C:\\a\\tool.COM"}, "C:\\a\\tool"},
      {"tool", &with_ext, {}, "tool"},
      {"C:\\x\\tool.exe", &path_only, {"C:\\x\\tool.exe"}, "C:\\x\\tool.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_launch_program(c.program, *c.env, accepts(c.exist)), c.want) << c.program;
  EXPECT_EQ(windows_launch_program("tool", {}, accepts({"C:\\a\\tool.EXE"})), "tool");
}

}  // namespace
}  // namespace qiv::term
