// The warnings for tables and keys a manifest's reader skips, and that registration
// still follows the reader: a table of manifests with the lines each gives.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qiv/adapter/adapter_handlers.h"
#include "qiv/adapter/manifest_check.h"
#include "testutil.h"

namespace qiv::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = R"([adapter]
name = "h"
version = "1"
min_qiv_core_version = "0.1"
)";

std::string w(std::string_view rest) { return "MANIFEST_UNKNOWN_KEY: m.toml: " + std::string(rest); }

TEST(ManifestCheck, NamesEachSkippedTableAndKeyWithTheNameItMeant) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {std::string(kHead) + "[session.psyche_init]\ncommand = \"x\"\n", {}},
      {std::string(kHead) + "[sesion.psyche_init]\ncommand = \"x\"\n",
       {w("`[sesion.psyche_init]` is not a manifest table and is skipped (did you mean `[session.psyche_init]`?)")}},
      {std::string(kHead) + "[session.psyche_iinit]\ncommand = \"x\"\n",
       {w("`[session.psyche_iinit]` is not a manifest table and is skipped (did you mean "
          "`[session.psyche_init]`?)")}},
      {std::string(kHead) + "[session.psyche_init]\ncomand = \"x\"\n",
       {w("`comand` in `[session.psyche_init]` is not a manifest key and is skipped (did you mean `command`?)")}},
      // Two tables under one misspelt parent: each header as written.
      {std::string(kHead) + "[sesion.notif]\ncommand = \"n\"\n[sesion.signoff]\ncommand = \"s\"\n",
       {w("`[sesion.notif]` is not a manifest table and is skipped (did you mean `[session.notif]`?)"),
        w("`[sesion.signoff]` is not a manifest table and is skipped (did you mean `[session.signoff]`?)")}},
      // Root keys, in document order, and a name nothing is close to.
      {"verison = 2\n" + std::string(kHead) + "zzzzzz = 1\n",
       {w("`verison` is not a manifest key and is skipped"),
        w("`zzzzzz` in `[adapter]` is not a manifest key and is skipped")}},
      {std::string(kHead) + "nmae = \"typo\"\n",
       {w("`nmae` in `[adapter]` is not a manifest key and is skipped (did you mean `name`?)")}},
      // The underscore spelling of the one hyphenated root table.
      {std::string(kHead) + "[message_idle_translation_binary]\npath = \"/bin/t\"\n",
       {w("`[message_idle_translation_binary]` is not a manifest table and is skipped (did you mean "
          "`[message-idle-translation-binary]`?)")}},
      // Map entries take any name; their keys are checked.
      {std::string(kHead) + "[hooks.\"Pre Tool\"]\nfires = \"before\"\ncan_injct = true\n",
       {w("`can_injct` in `[hooks.\"Pre Tool\"]` is not a manifest key and is skipped (did you mean "
          "`can_inject`?)")}},
      {std::string(kHead) + "[[hints]]\nkeywords = [\"a\"]\ntext = \"t\"\n[[hints]]\ntxt = \"t\"\ntext = \"u\"\n",
       {w("`txt` in `[[hints]]` (entry 2) is not a manifest key and is skipped (did you mean `text`?)")}},
      {std::string(kHead) + "[[hint]]\ntext = \"t\"\n",
       {w("`[[hint]]` is not a manifest table and is skipped (did you mean `[[hints]]`?)")}},
      {std::string(kHead) + "[shell]\nspawn = \"s\"\n[shell.capabilities.run]\nargz = []\n[shell.tunel]\nenable = "
                            "true\n",
       {w("`argz` in `[shell.capabilities.run]` is not a manifest key and is skipped (did you mean `args`?)"),
        w("`[shell.tunel]` is not a manifest table and is skipped (did you mean `[shell.tunnel]`?)")}},
      // An inline table is a key; a profile mirrors the manifest's layout.
      {"sesion = { notif = { command = \"x\" } }\n" + std::string(kHead) +
           "[profiles.quiet.shell]\nover_capp = \"reject\"\n",
       {w("`sesion` is not a manifest key and is skipped (did you mean `session`?)"),
        w("`over_capp` in `[profiles.quiet.shell]` is not a manifest key and is skipped (did you mean "
          "`over_cap`?)")}},
      // [strings] is free-form; text that is not TOML is left to the reader.
      {std::string(kHead) + "[strings]\nanything = 1\n[strings.deep]\nx = 2\n", {}},
      {"[adapter\nname = 1\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_unknown_key_lines("m.toml", c.text), c.lines) << c.text;
}

TEST(ManifestCheck, RegistrationWarnsThenRegistersAsBefore) {
  qiv::testing::TempDir d;
  const fs::path src = d.path() / "src";
  fs::create_directories(src);
  qiv::testing::write_file(src / "manifest.toml", std::string(kHead) + "[sesion.psyche_init]\ncommand = \"x\"\n");
  std::string err;
  AdapterEnv env{.root = d.path() / "adapters",
                 .now_ms = 1,
                 .out = [](std::string_view) {},
                 .err = [&](std::string_view s) { err += s; },
                 .read_stdin = [] { return std::string(); }};
  EXPECT_EQ(run_adapter(adapter_cmd::Add{.path = src.string()}, env), 0);
  EXPECT_EQ(err, "MANIFEST_UNKNOWN_KEY: " + (src / "manifest.toml").string() +
                     ": `[sesion.psyche_init]` is not a manifest table and is skipped (did you mean "
                     "`[session.psyche_init]`?)\n"
                     "ADAPTER_ADD:h:Harness:Copy (registered)\n"
                     "ADAPTER_INSTALL_SKIP: no [update] avenue (manifest-only adapter)\n");

  // A manifest that fails to read still hears what was skipped on the way.
  qiv::testing::write_file(src / "manifest.toml", "[adaptr]\nname = \"h\"\n");
  err.clear();
  EXPECT_EQ(run_adapter(adapter_cmd::Add{.path = src.string()}, env), 1);
  EXPECT_TRUE(err.starts_with("MANIFEST_UNKNOWN_KEY: " + (src / "manifest.toml").string() +
                              ": `[adaptr]` is not a manifest table and is skipped (did you mean `[adapter]`?)\n"
                              "ADAPTER_ADD_FAIL: "))
      << err;
}

}  // namespace
}  // namespace qiv::cli
