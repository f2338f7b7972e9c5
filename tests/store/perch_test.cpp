#include "store/perch.h"

#include <cstdlib>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "platform/fatal.h"
#include "testutil.h"

namespace qiv::perch {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets (or with none, unsets) a variable for one test and puts it back afterwards.
// Each test runs in a process of its own, so no other test sees the change.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

EnvLookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HomeRoot, QivHomeIsUsedUnchanged) {
  ScopedEnv home("QIV_HOME", " /tmp/some home/ ");
  EXPECT_EQ(home_root(), fs::path(" /tmp/some home/ "));
  EXPECT_EQ(identity_dir(), fs::path(" /tmp/some home/ ") / "identity");
}

TEST(HomeRoot, EmptyOrNonUtf8QivHomeFallsBack) {
  ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
  for (std::string v : {std::string(""), std::string("/tmp/\xff")}) {
    ScopedEnv home("QIV_HOME", v);
    EXPECT_EQ(home_root(), fs::path("/xdg/data/qiv-core"));
  }
}

TEST(HomeRoot, LookedUpAfreshOnEveryCall) {
  ScopedEnv a("QIV_HOME", "/one");
  EXPECT_EQ(ulkery_root(), fs::path("/one/ulkery"));
  ScopedEnv b("QIV_HOME", "/two");
  EXPECT_EQ(ulkery_root(), fs::path("/two/ulkery"));
}

TEST(HomeRoot, UnixFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> want;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, fs::path("/x/qiv-core")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, fs::path("/h/.local/share/qiv-core")},
      {{{"XDG_DATA_HOME", "rel/dir"}, {"HOME", "/h"}}, fs::path("/h/.local/share/qiv-core")},
      {{{"XDG_DATA_HOME", "/x\xff"}, {"HOME", "/h"}}, fs::path("/h/.local/share/qiv-core")},
      {{{"HOME", "/h"}}, fs::path("/h/.local/share/qiv-core")},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_default_home_root(table(c.env)), c.want);
}

TEST(HomeRoot, WindowsFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {{{"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\a"}},
       "C:\\Users\\a\\AppData\\Local\\qiv-core"},
      {{{"LOCALAPPDATA", "D:\\data\\"}}, "D:\\data\\qiv-core"},
      {{{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\a"}}, "C:\\Users\\a\\AppData\\Local\\qiv-core"},
      {{{"LOCALAPPDATA", "C:\\\xff"}, {"USERPROFILE", "C:\\Users\\a"}}, "C:\\Users\\a\\AppData\\Local\\qiv-core"},
      {{{"USERPROFILE", ""}}, "AppData\\Local\\qiv-core"},
      {{{"USERPROFILE", "C:"}}, "C:AppData\\Local\\qiv-core"},
      {{{"USERPROFILE", "C:\\\xff"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_default_home_root(table(c.env)), c.want);
}

TEST(HomeRootDeathTest, StopsWithoutAnyRoot) {
  ScopedEnv home("QIV_HOME", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv user("HOME", std::nullopt);
  EXPECT_EXIT(home_root(), ::testing::ExitedWithCode(FATAL_EXIT_STATUS), "^XDG_DATA_HOME or HOME must be set on Linux\n$");
}

TEST(DataRoot, EveryPathFunction) {
  ScopedEnv home("QIV_HOME", "/D");
  struct Case {
    fs::path got;
    const char* want;
  } cases[] = {
      {ulkery_root(), "/D/ulkery"},
      {identity_dir(), "/D/identity"},
      {trust_dir(), "/D/identity/trust"},
      {tracked_dir(), "/D/tracked"},
      {adapters_dir(), "/D/adapters"},
      {epoch_path(), "/D/identity/epoch"},
      {node_key_path(), "/D/identity/node.key"},
      {notifs_db_path(), "/D/identity/notifs.db"},
      {roster_path(), "/D/identity/roster.json"},
      {subnet_path(), "/D/identity/subnet.json"},
      {visibility_path(), "/D/identity/visibility.json"},
      {access_path(), "/D/identity/trust/access.json"},
      {grants_path(), "/D/identity/trust/grants.json"},
      {recent_outbound_path(), "/D/identity/trust/recent-outbound.json"},
      {resolve_perch_path("north", ParentHint::Infer()), "/D/ulkery/north"},
      {info_path("north-w1", ParentHint::Infer()), "/D/ulkery/north/nested/north-w1/info.json"},
      {info_path_in("/p"), "/p/info.json"},
      {resolve_ready_file("north-psyche", ParentHint::Infer()), "/D/ulkery/north/nested/north-psyche/ready"},
      {more_done_file("north", ParentHint::Infer()), "/D/ulkery/north/.more-done"},
      {shells_dir("/r", "north-w1"), "/r/north-w1/shells"},
      {shell_instance_dir("/r", "north", "bash-2"), "/r/north/shells/bash-2"},
      {sessions_dir("a/b\\c:d"), "/D/sessions/a_b_c_d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, fs::path(c.want));
}

TEST(DataRoot, SessionKeysStayInsideSessions) {
  ScopedEnv home("QIV_HOME", "/D");
  struct Case {
    std::string key, component;
  } cases[] = {
      {"a/b\\c:d", "a_b_c_d"}, {"", "_"},           {".", "_."},        {"..", "_.."},
      {"../..", ".._.."},      {"/", "_"},          {"...", "..."},     {std::string("..\0x", 4), ".._x"},
      {"C:\\x", "C__x"},       {"sess 1", "sess 1"}, {"_", "_"},        {".hidden", ".hidden"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_session_key(c.key), c.component) << c.key;
    fs::path dir = sessions_dir(c.key);
    EXPECT_EQ(dir.parent_path(), fs::path("/D/sessions")) << c.key;
    EXPECT_EQ(dir.lexically_normal().parent_path(), fs::path("/D/sessions")) << c.key;
  }
}

TEST(Nesting, Classification) {
  struct Case {
    std::string id;
    NestKind kind;
    std::optional<std::string> parent;
  } cases[] = {
      {"north", NestKind::TopLevel, std::nullopt},
      {"north-w1", NestKind::Worker, "north"},
      {"north-w042", NestKind::Worker, "north"},
      {"north-psyche", NestKind::Direro, "north"},
      {"-psyche", NestKind::TopLevel, std::nullopt},
      {"-w1", NestKind::TopLevel, std::nullopt},
      {"north-w", NestKind::TopLevel, std::nullopt},
      {"north-w1x", NestKind::TopLevel, std::nullopt},
      {"north-w١", NestKind::TopLevel, std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"north-w１", NestKind::TopLevel, std::nullopt},  // FULLWIDTH DIGIT ONE
      {"south-w2-psyche", NestKind::Direro, "south-w2"},
      {"x-psyche-w3", NestKind::Worker, "x-psyche"},
      {"a-w1-w2", NestKind::Worker, "a-w1"},
      {"a-w1x-w2", NestKind::Worker, "a-w1x"},
      {"a-w2x", NestKind::TopLevel, std::nullopt},  // only the last "-w" counts
      {"psyche", NestKind::TopLevel, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nest_kind(c.id), c.kind) << c.id;
    EXPECT_EQ(is_worker_name(c.id), c.kind == NestKind::Worker) << c.id;
    auto parent = nested_parent(c.id, c.kind);
    EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent) << c.id;
  }
}

TEST(Nesting, Resolution) {
  fs::path root = "/R";
  struct Case {
    std::string id;
    std::optional<std::string> parent_hint;
    const char* want;
  } cases[] = {
      {"north", std::nullopt, "/R/north"},
      {"north-w1", std::nullopt, "/R/north/nested/north-w1"},
      {"north-psyche", std::nullopt, "/R/north/nested/north-psyche"},
      {"a-w1-w2", std::nullopt, "/R/a-w1/nested/a-w1-w2"},
      {"south-w2-psyche", std::nullopt, "/R/south-w2/nested/south-w2-psyche"},
      {"north-w1", "west", "/R/west/nested/north-w1"},
      {"east", "west", "/R/east"},
      {"-psyche", std::nullopt, "/R/-psyche"},
  };
  for (const auto& c : cases) {
    ParentHint hint = c.parent_hint ? ParentHint::Parent(*c.parent_hint) : ParentHint::Infer();
    EXPECT_EQ(resolve_under(root, c.id, hint), fs::path(c.want)) << c.id;
  }
  ScopedEnv home("QIV_HOME", "/D");
  EXPECT_EQ(resolve_perch_path("north-w1", ParentHint::Parent("west")), fs::path("/D/ulkery/west/nested/north-w1"));
}

TEST(ListPerches, ListsDirectoriesWithAnInfoFile) {
  TempDir dir;
  fs::path root = dir.path() / "ulkery";
  auto perch = [&](const std::string& name) {
    fs::create_directories(root / name);
    return root / name;
  };
  testing::write_file(perch("north") / "info.json", "{}");
  testing::write_file(perch("漢字") / "info.json", "{}");
  perch("empty");
  fs::create_directories(perch("dir-info") / "info.json");
  fs::create_directories(root / "north" / "nested" / "north-w1");
  testing::write_file(root / "north" / "nested" / "north-w1" / "info.json", "{}");
  fs::create_directory_symlink(root / "north", root / "link");
  testing::write_file(root / "plain-file", "x");
  testing::write_file(perch("bad\xff") / "info.json", "{}");
  // An info.json that links to a regular file is a regular file.
  testing::write_file(perch("linked-info") / "target", "{}");
  fs::create_symlink(root / "linked-info" / "target", root / "linked-info" / "info.json");

  auto names = list_perches(root);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"north", "漢字", "linked-info"}));
  EXPECT_EQ(names.size(), 3u);

  EXPECT_TRUE(list_perches(dir.path() / "missing").empty());
  EXPECT_TRUE(list_perches(root / "plain-file").empty());
}

}  // namespace
}  // namespace qiv::perch
