/*
 * Pins how the manifest's enumerations pass between text and C++ values. Documents are read
 * through one test record whose keys each hold a different enumeration; accepted ones are compared
 * through a small projection, refused ones by message, key path, line and column. Values that are
 * neither text nor table are read both from TOML text and from an in-memory tree, because the two
 * sources word the refusal differently. The naming and ordering helpers are then checked directly,
 * without a document.
 */
#include "runtime/manifest_enums.h"

#include <gtest/gtest.h>

#include "manifest_test_util.h"

namespace qiv::manifest {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_reads;

// The optionals tell an absent key from one that was read, so a row can't pass merely because a
// variant happens to be the default.
struct EnumDoc {
  std::optional<OverCap> over_cap;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<EnvDirection> direction;
  std::vector<InjectMethod> activity;
  std::optional<UpdateAvenue> avenue;
  std::optional<AdapterKind> kind;
  static constexpr std::string_view record_name = "Doc";
  static constexpr auto record_fields() {
    using namespace rec;
    // `Default` lets a document leave a key out, which is why each row can set just the key it is
    // about.
    return std::tuple{field("over_cap", &EnumDoc::over_cap, Default),
                      field("broadcast", &EnumDoc::broadcast, Default),
                      field("command_receipt", &EnumDoc::command_receipt, Default),
                      field("direction", &EnumDoc::direction, Default),
                      field("activity", &EnumDoc::activity, Default),
                      field("avenue", &EnumDoc::avenue, Default),
                      field("kind", &EnumDoc::kind, Default)};
  }
};

TEST(ManifestEnums, ReadBySpelling) {
  expect_reads<EnumDoc>("broadcast = \"same-node\"", std::optional(Broadcast::SameNode),
                        [](const EnumDoc& d) { return d.broadcast; });
  expect_reads<EnumDoc>("activity = [\"pty\", \"hook\"]", std::vector{InjectMethod::Pty, InjectMethod::Hook},
                        [](const EnumDoc& d) { return d.activity; });
  expect_reads<EnumDoc>("activity = []", std::vector<InjectMethod>{}, [](const EnumDoc& d) { return d.activity; });
  // `relay` is a variant of two enumerations; the key it stands under decides which one it
  // becomes.
  expect_reads<EnumDoc>("command_receipt = \"relay\"\nactivity = [\"relay\"]",
                        std::pair{std::optional(CommandReceipt::Relay), std::vector{InjectMethod::Relay}},
                        [](const EnumDoc& d) { return std::pair{d.command_receipt, d.activity}; });
  // `stdin` is accepted here but refused under `activity`, since each enumeration has a list of
  // its own.
  expect_reads<EnumDoc>("command_receipt = \"stdin\"", std::optional(CommandReceipt::Stdin),
                        [](const EnumDoc& d) { return d.command_receipt; });
  expect_reads<EnumDoc>("avenue = \"gh_release\"\ndirection = \"read\"",
                        std::pair{std::optional(UpdateAvenue::GhRelease), std::optional(EnvDirection::Read)},
                        [](const EnumDoc& d) { return std::pair{d.avenue, d.direction}; });
  // A variant may also be written as a table with one key. Its content has to be empty, as a table
  // or an array, and the header `[over_cap.approve]` builds the same shape.
  for (const char* form : {"over_cap = { approve = {} }", "over_cap = { approve = [] }", "[over_cap.approve]"})
    expect_reads<EnumDoc>(form, std::optional(OverCap::Approve), [](const EnumDoc& d) { return d.over_cap; });
}

TEST(ManifestEnums, UnknownValuesListTheSpellings) {
  ErrorCase cases[] = {
      {"broadcast = \"same_node\"", "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`",
       "broadcast", 1, 13},
      {"broadcast = \"local\"", "unknown variant `local`, expected one of `subnet`, `same-node`, `none`", "broadcast",
       1, 13},
      {"over_cap = \"Approve\"", "unknown variant `Approve`, expected `reject` or `approve`", "over_cap", 1, 12},
      {"over_cap = \"deny\"", "unknown variant `deny`, expected `reject` or `approve`", "over_cap", 1, 12},
      {"avenue = \"FilePull\"", "unknown variant `FilePull`, expected one of `delegated`, `file_pull`, `gh_release`",
       "avenue", 1, 10},
      {"avenue = \"file-pull\"", "unknown variant `file-pull`, expected one of `delegated`, `file_pull`, `gh_release`",
       "avenue", 1, 10},
      {"activity = [\"pty\", \"stdin\"]", "unknown variant `stdin`, expected one of `pty`, `hook`, `relay`, `http`",
       "activity", 1, 20},
      {"command_receipt = \"hook\"", "unknown variant `hook`, expected one of `http`, `stdin`, `relay`",
       "command_receipt", 1, 19},
      {"direction = \"write\"", "unknown variant `write`, expected `inject` or `read`", "direction", 1, 13},
      {"kind = \"SHELL\"", "unknown variant `SHELL`, expected `harness` or `shell`", "kind", 1, 8},
      {"kind = \"\"", "unknown variant ``, expected `harness` or `shell`", "kind", 1, 8},
      {"broadcast = 'same\\u002Dnode'", "unknown variant `same\\u002Dnode`, expected one of `subnet`, `same-node`, `none`",
       "broadcast", 1, 13},
      // The one-key table form.
      {"over_cap = { approve = 1 }", "expected table, found integer", "over_cap", 1, 24},
      {"over_cap = {}", "wanted exactly 1 element, found 0 elements", "over_cap", 1, 12},
      {"over_cap = { approve = {}, reject = {} }", "wanted exactly 1 element, more than 1 element", "over_cap", 1, 12},
      {"over_cap = { deny = {} }", "unknown variant `deny`, expected `reject` or `approve`", "over_cap", 1, 14},
  };
  expect_errors<EnumDoc>(cases);
}

TEST(ManifestEnums, OtherValuesAreRefusedBySource) {
  for (const char* form : {"over_cap = 1", "over_cap = true", "over_cap = [\"reject\"]", "over_cap = 1979-05-27"}) {
    auto t = rec::from_toml_text<EnumDoc>(form);
    ASSERT_FALSE(t) << form;
    // Text errors begin with a position and a source excerpt that differ from form to form, so
    // just the ending is compared.
    EXPECT_TRUE(t.error().ends_with("\nwanted string or table\n")) << t.error();
    auto v = testing::from_value<EnumDoc>(form);
    ASSERT_FALSE(v) << form;
    EXPECT_EQ(v.error(), "invalid type: unit variant, expected string only\nin `over_cap`\n") << form;
  }
}

// display_name gives the C++ enumerator, spelling the word used in a manifest. The two are not
// interchangeable: SameNode is written `same-node`, but FilePull `file_pull`.
TEST(ManifestEnums, NamesAndOrders) {
  EXPECT_EQ(display_name(Broadcast::SameNode), "SameNode");
  EXPECT_EQ(spelling(Broadcast::SameNode), "same-node");
  EXPECT_EQ(display_name(UpdateAvenue::GhRelease), "GhRelease");
  EXPECT_EQ(spelling(UpdateAvenue::FilePull), "file_pull");
  EXPECT_EQ(display_name(HistoryStrategy::LocateNormalize), "LocateNormalize");
  EXPECT_EQ(spelling(SessionIdSource::UuidInject), "uuid_inject");
  EXPECT_EQ(display_name(ShellApproval::None), "None");
  EXPECT_EQ(EnumDisplay<AdapterKind>::type_name, "AdapterKind");
  EXPECT_LT(strictness(ShellApproval::None), strictness(ShellApproval::Remembered));
  EXPECT_LT(strictness(ShellApproval::Remembered), strictness(ShellApproval::Always));
  // Strictness is a ranking of its own and doesn't follow the order in the refusal messages, which
  // name `reject` before `approve`.
  EXPECT_LT(strictness(OverCap::Approve), strictness(OverCap::Reject));
  // JSON carries the manifest spelling, not the enumerator name.
  EXPECT_EQ(rec::to_json(InjectMethod::Http), "http");
}

}  // namespace
}  // namespace qiv::manifest
