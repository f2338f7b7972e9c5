// One rule for adapter names, checked before any path is built from one.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/registry.h"
#include "testutil.h"

namespace qiv::registry {
namespace {

namespace fs = std::filesystem;
using qiv::testing::TempDir;
using qiv::testing::write_file;

// Offsets in the messages count bytes from zero: `caf` fills bytes 0 to 2, so the two-byte é is
// reported at 3. Invisible characters are shown as escapes, a printable é as itself. The length
// limit also counts bytes, with 64 accepted and 65 refused.
TEST(AdapterName, TheRuleAndItsRefusals) {
  struct Case {
    std::string name;
    std::string why;  // empty: the name is kept
  } cases[] = {
      {"claude", ""},
      {"claude-qiv_2.1", ""},
      {"_local", ""},
      {std::string(64, 'a'), ""},
      {"--help", "the name starts with '-' (it must start with a letter, a digit or '_')"},
      {"-rf", "the name starts with '-' (it must start with a letter, a digit or '_')"},
      {".hidden", "the name starts with '.' (it must start with a letter, a digit or '_')"},
      {"tool.", "the name ends with '.'"},
      {"tool ", "the name holds ' ' at byte 4 (allowed: A-Z a-z 0-9 - _ .)"},
      {"evil\u202Eexe", "the name holds '\\u{202e}' at byte 4 (allowed: A-Z a-z 0-9 - _ .)"},
      {"cl\u200Baude", "the name holds '\\u{200b}' at byte 2 (allowed: A-Z a-z 0-9 - _ .)"},
      {"caf\u00e9", "the name holds 'é' at byte 3 (allowed: A-Z a-z 0-9 - _ .)"},
      {std::string(65, 'a'), "the name is 65 bytes long (at most 64)"},
      {std::string(4096, 'a'), "the name is 4096 bytes long (at most 64)"},
      {"a/b", "the name holds '/' (no slash, backslash or colon)"},
      {"", "the name is empty"},
  };
  for (const auto& c : cases) {
    auto why = adapter_name_error(c.name);
    // An accepted name yields no error value, which value_or turns into the empty string of the
    // kept rows. The label is cut to 20 characters so that the 4096-byte row can't flood a failure
    // report.
    EXPECT_EQ(why.value_or(""), c.why) << c.name.substr(0, 20);
  }
}

// A refused name is refused in those words before anything is written, however long.
TEST(AdapterName, RegistrationRefusesBeforeAnyPathIsBuilt) {
  TempDir d;
  // Neither `home` nor `adapters` is created here, so a directory made too early shows up in the
  // last check of the loop.
  fs::path root = d.path() / "home" / "adapters";
  for (std::string name : {std::string(4096, 'x'), std::string("--help"), std::string("tool.")}) {
    fs::path src = d.path() / "src";
    fs::create_directories(src);
    write_file(src / "manifest.toml",
               fmt::format("[adapter]\nname = \"{}\"\nversion = \"1.0\"\nmin_qiv_core_version = \"0.1\"\n", name));
    auto reg = register_adapter(root, src, 1);
    ASSERT_FALSE(reg);
    std::string shown = reg.error().display();
    EXPECT_NE(shown.find("cannot name a registry directory: the name "), std::string::npos) << shown.substr(0, 200);
    // This is the system's own wording for an overlong path component; finding it would mean the
    // name reached the filesystem before the rule was applied.
    EXPECT_EQ(shown.find("File name too long"), std::string::npos);
    EXPECT_FALSE(fs::exists(d.path() / "home"));
  }
}

}  // namespace
}  // namespace qiv::registry
