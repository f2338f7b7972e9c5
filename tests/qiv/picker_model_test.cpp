/*
 * Tests the picker model without keys, by calling its methods and setting its fields directly.
 * Small builders make local and remote rows and a model opened on a chosen category; the tests
 * then follow the path from visible rows through the confirm options to an outcome, and the
 * separate path that creates an endpoint from an adapter and an id. Tables pair each input with
 * the expected result, and several reuse one model or row, so they set the fields they depend on
 * in each pass. Fuzzy ranking, titles and debug text are checked on their own.
 */
#include "qiv/picker/picker_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qiv/picker/picker_fuzzy.h"

namespace qiv::picker {
namespace {

using S = PickerStep;
using O = ConfirmOption;

// Leaves hosted unset, which keeps Attach and View on offer for an online row. With no projects
// given, the row shows under Local but not under Project.
PickerRow local_row(std::string id, RowStatus status, std::vector<std::string> projects = {}) {
  return PickerRow{.id = std::move(id), .source = "local", .node = "LOCAL", .adapter = "claude-qiv",
                   .projects = std::move(projects), .kind = "live_agent", .status = status, .local = true,
                   .controllable = true};
}

// Carries the full node id in at_node, which attach outcomes append to the row id; node is only
// the display form.
PickerRow remote_row(std::string id, RowStatus status) {
  return PickerRow{.id = std::move(id), .source = "sub:n", .node = "desk (aaaaaaaa…)",
                   .at_node = std::string(64, 'a'), .adapter = "ccs", .status = status};
}

// Flattens to claude-qiv, claude-qiv:fast, claude-qiv:mine and ccs, at cursors 0 to 3; the tests
// below rely on these positions.
std::vector<AdapterChoice> claude_and_ccs() {
  return adapter_tree({{"claude-qiv", {"fast"}, {"mine"}}, {"ccs", {}, {}}});
}

// A new model opens on Project, where rows without projects are hidden, so the category is set
// here, Local by default.
PickerModel model_of(std::vector<PickerRow> rows, Category c = Category::Local) {
  auto m = PickerModel::make("qiv-core", claude_and_ccs(), std::move(rows), std::nullopt, std::nullopt);
  m.category = c;
  return m;
}

// visible() yields indexes into rows in display order, so they must be mapped back through rows to
// get ids.
std::vector<std::string> visible_ids(const PickerModel& m) {
  std::vector<std::string> out;
  for (size_t k : m.visible()) out.push_back(m.rows[k].id);
  return out;
}

TEST(PickerModel, OpensOnTheListAndUnwindsWithEscape) {
  auto m = PickerModel::make("qiv-core", {}, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(m.step, S::PickExisting);
  EXPECT_EQ(m.category, Category::Project);
  // With kind_cursor still at 0, choosing leads to the create flow; cursor 1 below leads to the
  // list and also resets the stale row cursor from 4 to 0.
  m.step = S::Kind;
  m.choose_kind();
  EXPECT_EQ(m.step, S::CreateAdapter);
  EXPECT_FALSE(m.back());
  EXPECT_EQ(m.step, S::Kind);
  m.kind_cursor = 1;
  m.row_cursor = 4;
  m.choose_kind();
  EXPECT_EQ(m.step, S::PickExisting);
  EXPECT_EQ(m.row_cursor, 0u);

  // back() returns true only where there is no screen to return to, which is Kind; the caller then
  // cancels. Elsewhere it changes the step and returns false.
  struct Case {
    S from, to;
    bool cancel;
  } cases[] = {
      {S::Kind, S::Kind, true},           {S::CreateAdapter, S::Kind, false}, {S::PickExisting, S::Kind, false},
      {S::CreateId, S::CreateAdapter, false}, {S::Confirm, S::PickExisting, false}, {S::Resume, S::Confirm, false},
  };
  for (const auto& c : cases) {
    m.step = c.from;
    m.filtering = true;
    m.id_text = "kept";
    EXPECT_EQ(m.back(), c.cancel) << debug_name(c.from);
    EXPECT_EQ(m.step, c.to) << debug_name(c.from);
    EXPECT_TRUE(m.filtering);  // returning shows a screen as it was left
    EXPECT_EQ(m.id_text, "kept");
  }
}

TEST(PickerModel, StepCursorClampsAndNeverWraps) {
  // An empty list gives 0 rather than the index before its start. A step of 0 still pulls a stale
  // cursor into range: cursor 5 in a list of 3 becomes 2. A step of -7 from 1 stops at 0.
  struct Case {
    size_t cursor, len;
    int64_t step;
    size_t want;
  } cases[] = {{0, 3, -1, 0}, {2, 3, 1, 2}, {1, 3, 1, 2}, {0, 0, 1, 0}, {5, 3, 0, 2}, {1, 3, -7, 0}};
  for (const auto& c : cases) EXPECT_EQ(step_cursor(c.cursor, c.len, c.step), c.want);
}

TEST(PickerModel, CategoryCycleWrapsBothWays) {
  auto m = model_of({}, Category::Project);
  // Changing the category resets the row cursor, as the rows differ, but keeps the filter text,
  // which is checked at the end.
  m.row_cursor = 3;
  m.filter = "x";
  m.cycle_category(-1);
  EXPECT_EQ(m.category, Category::Subnet);
  EXPECT_EQ(m.row_cursor, 0u);
  m.cycle_category(1);
  EXPECT_EQ(m.category, Category::Project);
  // The order is Project, Local, Subnet. Four steps from Project equal one and give Local.
  m.cycle_category(4);
  EXPECT_EQ(m.category, Category::Local);
  // From Local at 1, five steps back make -4, which wraps to 2, Subnet. A plain C++ remainder
  // would give -1 here, so the wrap has to handle negative values.
  m.cycle_category(-5);
  EXPECT_EQ(m.category, Category::Subnet);
  EXPECT_EQ(m.filter, "x");
  EXPECT_EQ(title(Category::Project, "qiv-core"), "qiv-core project");
  EXPECT_EQ(title(Category::Local, "qiv-core"), "Local node");
  EXPECT_EQ(title(Category::Subnet, "qiv-core"), "Subnet");
}

TEST(PickerModel, CategoriesSortBySourceThenId) {
  // All the local rows get one source, so the id alone decides their order. alpha has no project
  // and must drop out of the Project list.
  PickerRow zeta = local_row("zeta", RowStatus::Online, {"qiv-core"}), alpha = local_row("alpha", RowStatus::Offline);
  zeta.source = alpha.source = "g1";
  PickerRow upper = local_row("Beta", RowStatus::Offline, {"qiv-core"});
  upper.source = "g1";
  auto m = model_of({zeta, alpha, remote_row("remote", RowStatus::Online), upper});
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"Beta", "alpha", "zeta"}));  // byte order
  m.category = Category::Subnet;
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"remote"}));
  m.category = Category::Project;
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"Beta", "zeta"}));
  m.project = "Qiv-core";  // exact project names only
  EXPECT_TRUE(m.visible().empty());
  // selected() is null whenever nothing is visible, even though the model still holds rows, so
  // callers must check it.
  EXPECT_EQ(m.selected(), nullptr);
}

TEST(PickerModel, FilterMatchesIdsOnly) {
  auto m = model_of({local_row("daisy", RowStatus::Online), local_row("monday", RowStatus::Online),
                     local_row("dory", RowStatus::Online)});
  // The description of daisy would match the filter exactly; its absence from the result shows
  // that only ids are searched.
  m.rows[0].description = "doy";
  m.start_filter();
  EXPECT_TRUE(m.filtering);
  EXPECT_EQ(visible_ids(m).size(), 3u);  // filtering alone hides nothing
  m.row_cursor = 2;
  // The letters must occur in order: daisy has no o, and in monday the only o comes before the d,
  // so dory alone matches. Each push resets the cursor, since row 2 no longer exists in a list of
  // one.
  for (char32_t c : std::u32string(U"doy")) m.filter_push(c);
  EXPECT_EQ(m.row_cursor, 0u);
  EXPECT_EQ(visible_ids(m), (std::vector<std::string>{"dory"}));
  ASSERT_NE(m.selected(), nullptr);
  EXPECT_EQ(m.selected()->id, "dory");
}

TEST(PickerFuzzy, PatternSyntax) {
  const std::vector<std::string_view> ids{"alpha-one", "beta", "alphabet", "Gamma", "café", "one$x"};
  // rank returns indexes in ranked order, so comparing whole lists checks the order as well as the
  // members.
  auto ranked = [&](std::string_view pattern) {
    std::vector<std::string> out;
    for (size_t k : fuzzy::rank(pattern, ids)) out.emplace_back(ids[k]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ranked("apo"), (V{"alpha-one"}));
  // Terms split by a space must all hold, and "!" inverts one: alphabet has "alp" but is dropped
  // for containing "bet".
  EXPECT_EQ(ranked("alp !bet"), (V{"alpha-one"}));
  EXPECT_EQ(ranked("^bet"), (V{"beta"}));
  EXPECT_EQ(ranked("bet$"), (V{"alphabet"}));
  // A leading quote asks for an unbroken run, where a bare term such as "apo" may match scattered
  // letters.
  EXPECT_EQ(ranked("'pha"), (V{"alpha-one", "alphabet"}));
  EXPECT_EQ(ranked("^beta$"), (V{"beta"}));
  EXPECT_EQ(ranked("GAMMA"), (V{"Gamma"}));  // case is always ignored
  EXPECT_EQ(ranked("cafe"), (V{"café"}));    // accents of the id match their base letter
  EXPECT_EQ(ranked("café"), (V{"café"}));
  EXPECT_TRUE(ranked("cafè").empty());       // a term with an accent matches accents exactly
  EXPECT_EQ(ranked("one\\$"), (V{"one$x"}));  // an escaped "$" is a character
  EXPECT_EQ(ranked("  ").size(), ids.size());
  // A word start and a consecutive run beat scattered letters.
  EXPECT_EQ(ranked("bet").front(), "beta");
}

TEST(PickerModel, PrefillOpensTheCreateFlow) {
  // Either value alone is enough to open the create flow, and it starts at the adapter screen even
  // when both are given. An unknown adapter such as "nope" falls back to cursor 0.
  struct Case {
    std::optional<std::string> adapter, id;
    S step;
    size_t cursor;
  } cases[] = {
      {std::nullopt, "w1", S::CreateAdapter, 0},
      {"claude-qiv:fast", std::nullopt, S::CreateAdapter, 1},
      {"claude-qiv", "w1", S::CreateAdapter, 0},
      {"ccs", std::nullopt, S::CreateAdapter, 3},
      {"nope", std::nullopt, S::CreateAdapter, 0},
      {std::nullopt, std::nullopt, S::PickExisting, 0},
  };
  for (const auto& c : cases) {
    auto m = PickerModel::make("p", claude_and_ccs(), {}, c.adapter, c.id);
    EXPECT_EQ(m.step, c.step);
    EXPECT_EQ(m.adapter_cursor, c.cursor) << c.adapter.value_or("-");
    EXPECT_EQ(m.id_text, c.id.value_or(""));
  }
  // A prefilled invalid id is not judged until its first edit.
  auto m = PickerModel::make("p", claude_and_ccs(), {}, std::nullopt, "bad id");
  EXPECT_EQ(m.id_error, std::nullopt);
  m.id_push(U'x');
  EXPECT_TRUE(m.id_error.has_value());
}

TEST(PickerModel, AdapterTreeFlattensProfiles) {
  auto tree = claude_and_ccs();
  ASSERT_EQ(tree.size(), 4u);
  std::vector<std::string> labels;
  for (const auto& a : tree) labels.push_back(a.label());
  EXPECT_EQ(labels, (std::vector<std::string>{"claude-qiv", "claude-qiv:fast", "claude-qiv:mine", "ccs"}));
  // leaf marks a profile entry, not an adapter without profiles: ccs has none and is still false.
  EXPECT_FALSE(tree[0].leaf);
  EXPECT_TRUE(tree[1].leaf);
  EXPECT_TRUE(tree[2].leaf);
  EXPECT_FALSE(tree[3].leaf);
}

TEST(PickerModel, CreateFlowValidatesTheId) {
  auto m = model_of({});
  m.step = S::CreateAdapter;
  m.adapter_cursor = 1;
  m.choose_adapter();
  EXPECT_EQ(m.step, S::CreateId);
  EXPECT_EQ(m.create_outcome(), std::nullopt);
  for (char32_t c : std::u32string(U"w1")) m.id_push(c);
  EXPECT_EQ(m.id_error, std::nullopt);
  EXPECT_EQ(m.create_outcome(),
            PickerOutcome(outcome::Run{"claude-qiv:fast", "w1", std::nullopt, std::nullopt, RunMode::Attach}));
  // "w1 " is invalid, which blocks the outcome; removing the space judges the id again and clears
  // the error.
  m.id_push(U' ');
  EXPECT_TRUE(m.id_error.has_value());
  EXPECT_EQ(m.create_outcome(), std::nullopt);
  m.id_pop();
  EXPECT_EQ(m.id_error, std::nullopt);
  m.id_text = std::string(65, 'a');
  // Assigning id_text directly skips the check that id_push makes, so it has to be run by hand. 65
  // characters is the first length over the limit.
  m.revalidate_id();
  EXPECT_EQ(m.id_error, "endpoint id too long (65 chars; max 64)");

  auto empty = model_of({});
  empty.step = S::CreateAdapter;
  empty.adapters.clear();
  empty.choose_adapter();
  EXPECT_EQ(empty.step, S::CreateAdapter);  // no adapter entry: the screen stays
  // Even a valid id gives no outcome while there is no adapter to run it with.
  empty.id_text = "w1";
  EXPECT_EQ(empty.create_outcome(), std::nullopt);
}

TEST(PickerModel, ReenterCreateKeepsOrEmptiesTheId) {
  auto m = model_of({local_row("cold", RowStatus::Offline)});
  m.enter_confirm();
  EXPECT_EQ(m.step, S::Confirm);
  m.adapter_cursor = 2;
  m.reenter_create(true);
  EXPECT_EQ(m.step, S::CreateAdapter);
  EXPECT_EQ(m.id_text, "cold");
  // The cursor returns to the first adapter, not to the adapter of the row.
  EXPECT_EQ(m.adapter_cursor, 0u);
  EXPECT_EQ(m.id_error, std::nullopt);
  m.reenter_create(false);
  EXPECT_EQ(m.id_text, "");
  // Unlike a prefilled id, the emptied one is judged at once, before any edit.
  EXPECT_EQ(m.id_error, "endpoint id must not be empty");

  auto none = model_of({});
  none.enter_confirm();
  EXPECT_EQ(none.step, S::PickExisting);  // nothing selected: nothing happens
  none.reenter_create(true);
  EXPECT_EQ(none.id_text, "");
}

TEST(PickerChoices, DisplayStatus) {
  PickerRow live = local_row("live", RowStatus::Online);
  // Offline wins over everything, then driven_by wins over controllable. HarnessOnly applies to a
  // live_agent whose controllable is false or unknown; a gateway in the same state is plain
  // Online.
  struct Case {
    RowStatus status;
    std::string kind;
    std::optional<bool> controllable;
    std::optional<std::string> driven_by;
    DisplayStatus want;
  } cases[] = {
      {RowStatus::Offline, "live_agent", true, "desk", DisplayStatus::Offline},
      {RowStatus::Online, "live_agent", false, std::nullopt, DisplayStatus::HarnessOnly},
      {RowStatus::Online, "live_agent", std::nullopt, std::nullopt, DisplayStatus::HarnessOnly},
      {RowStatus::Online, "live_agent", true, std::nullopt, DisplayStatus::Online},
      {RowStatus::Online, "live_agent", false, "desk", DisplayStatus::Controlled},
      {RowStatus::Online, "gateway", std::nullopt, std::nullopt, DisplayStatus::Online},
      {RowStatus::Online, "gateway", false, std::nullopt, DisplayStatus::Online},
  };
  for (const auto& c : cases) {
    live.status = c.status;
    live.kind = c.kind;
    live.controllable = c.controllable;
    live.driven_by = c.driven_by;
    EXPECT_EQ(display_status(live), c.want) << debug_name(c.want);
  }
  EXPECT_EQ(label(DisplayStatus::Offline), "OFFLINE");
  EXPECT_EQ(label(DisplayStatus::Online), "ONLINE");
  EXPECT_EQ(label(DisplayStatus::HarnessOnly), "ONLINE - HARNESS ONLY");
  EXPECT_EQ(label(DisplayStatus::Controlled), "ONLINE + CONTROLLED");
}

TEST(PickerChoices, ConfirmOptionsByRow) {
  PickerRow offline_with_ledger = local_row("cold", RowStatus::Offline);
  offline_with_ledger.ledger.push_back({"s1", "t", "boot", "", std::nullopt});
  PickerRow controlled = local_row("busy", RowStatus::Online);
  controlled.driven_by = "desk (aaaaaaaa…)";
  PickerRow remote_offline = remote_row("far", RowStatus::Offline);
  remote_offline.ledger = offline_with_ledger.ledger;  // a remote ledger is not resumable here
  // Offline rows offer Start and ChangeAdapter, online ones Attach. Resume needs an offline local
  // row with a ledger, Instantiate a remote row. A controlled row offers Take in place of Attach.
  struct Case {
    PickerRow row;
    Category category;
    std::vector<O> want;
  } cases[] = {
      {offline_with_ledger, Category::Local, {O::Start, O::View, O::Resume, O::ChangeAdapter, O::Fork, O::Shortcut}},
      {local_row("bare", RowStatus::Offline), Category::Local, {O::Start, O::View, O::ChangeAdapter, O::Fork, O::Shortcut}},
      {local_row("live", RowStatus::Online), Category::Local, {O::Attach, O::View, O::Fork, O::Shortcut}},
      {remote_row("far", RowStatus::Online), Category::Subnet, {O::Attach, O::View, O::Instantiate, O::Fork, O::Shortcut}},
      {controlled, Category::Local, {O::View, O::Take, O::Fork, O::Shortcut}},
      {remote_offline, Category::Subnet,
       {O::Start, O::View, O::ChangeAdapter, O::Instantiate, O::Fork, O::Shortcut}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_of({c.row}, c.category).confirm_options(), c.want) << c.row.id;
  EXPECT_TRUE(model_of({}).confirm_options().empty());
  EXPECT_EQ(label(O::Shortcut), "New/Update qiv-<id> shortcut (s)");
  EXPECT_EQ(label(O::Take), "Kick controller and take control");
}

// "Attach now" only where this node's broker hosts a session to join; a row not known
// either way keeps the options it had.
TEST(PickerChoices, AttachIsOfferedOnlyForAHostedSession) {
  // For an online row, hosted set to false removes Attach and View, and Take too when another node
  // drives it. An offline row ignores the flag, because Start brings up a session of its own.
  PickerRow hosted = local_row("live", RowStatus::Online);
  hosted.hosted = true;
  PickerRow harness_only = local_row("own", RowStatus::Online);
  harness_only.hosted = false;
  PickerRow driven_elsewhere = harness_only;
  driven_elsewhere.driven_by = "desk (aaaaaaaa…)";
  PickerRow offline = local_row("cold", RowStatus::Offline);
  offline.hosted = false;
  EXPECT_EQ(model_of({hosted}, Category::Local).confirm_options(), (std::vector<O>{O::Attach, O::View, O::Fork, O::Shortcut}));
  EXPECT_EQ(model_of({harness_only}, Category::Local).confirm_options(), (std::vector<O>{O::Fork, O::Shortcut}));
  EXPECT_EQ(model_of({driven_elsewhere}, Category::Local).confirm_options(), (std::vector<O>{O::Fork, O::Shortcut}));
  EXPECT_EQ(model_of({offline}, Category::Local).confirm_options(),
            (std::vector<O>{O::Start, O::View, O::ChangeAdapter, O::Fork, O::Shortcut}));
}

TEST(PickerChoices, OutcomesOfOptions) {
  using outcome::Attach;
  using outcome::Run;
  using outcome::Shortcut;
  const auto none = std::optional<std::string>{};
  auto online = model_of({local_row("live", RowStatus::Online)});
  auto offline = model_of({local_row("cold", RowStatus::Offline)});
  // Another node's session is named with that node: the bare id would be this node's.
  auto far = model_of({remote_row("far", RowStatus::Online)}, Category::Subnet);
  const std::string far_at = "far@" + std::string(64, 'a');
  struct Case {
    // outcome_for does not ask whether the option was on offer: Start on an online row attaches,
    // and Attach on an offline row runs it. Options that lead to another screen give nullopt.
    // Shortcut keeps the bare id and the row's own adapter even for a remote row.
    const PickerModel* m;
    O option;
    std::optional<PickerOutcome> want;
  } cases[] = {
      {&online, O::Attach, Attach{"live", AttachIntent::Control}},
      {&online, O::Start, Attach{"live", AttachIntent::Control}},
      {&online, O::View, Attach{"live", AttachIntent::Viewer}},
      {&online, O::Take, Attach{"live", AttachIntent::Take}},
      {&online, O::Shortcut, Shortcut{"claude-qiv", "live", none, RunMode::Attach}},
      {&offline, O::Start, Run{"claude-qiv", "cold", none, none, RunMode::Attach}},
      {&offline, O::Attach, Run{"claude-qiv", "cold", none, none, RunMode::Attach}},
      {&offline, O::View, Run{"claude-qiv", "cold", none, none, RunMode::View}},
      {&offline, O::Take, Attach{"cold", AttachIntent::Take}},
      {&offline, O::Shortcut, Shortcut{"claude-qiv", "cold", none, RunMode::Attach}},
      {&offline, O::Fork, std::nullopt},
      {&offline, O::ChangeAdapter, std::nullopt},
      {&offline, O::Resume, std::nullopt},
      {&online, O::Instantiate, std::nullopt},
      {&far, O::Attach, Attach{far_at, AttachIntent::Control}},
      {&far, O::View, Attach{far_at, AttachIntent::Viewer}},
      {&far, O::Take, Attach{far_at, AttachIntent::Take}},
      {&far, O::Shortcut, Shortcut{"ccs", "far", none, RunMode::Attach}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m->outcome_for(c.option), c.want) << debug_name(c.option);
  EXPECT_EQ(offline.headless_outcome(), PickerOutcome(Run{"claude-qiv", "cold", none, none, RunMode::Start}));
  // Only an offline row can be brought up headless; an online one, or no selection, gives nothing.
  EXPECT_EQ(online.headless_outcome(), std::nullopt);
  EXPECT_EQ(model_of({}).headless_outcome(), std::nullopt);
  EXPECT_EQ(model_of({}).outcome_for(O::Attach), std::nullopt);
}

TEST(PickerChoices, ResumeAPriorSession) {
  PickerRow cold = local_row("cold", RowStatus::Offline);
  cold.ledger = {{"old", "t1", "boot", "", std::nullopt}, {"new", "t2", "clear", "", "/proj/new"}};
  auto m = model_of({cold});
  m.enter_confirm();
  m.enter_resume();
  EXPECT_EQ(m.step, S::Resume);
  m.move_resume(1);
  ASSERT_TRUE(m.selected_ledger_entry().has_value());
  EXPECT_EQ(m.selected_ledger_entry()->session_id, "new");
  // Moves clamp to the last entry: 1 plus 5 stays at 1 in a ledger of two.
  m.move_resume(5);
  EXPECT_EQ(m.resume_cursor, 1u);
  // The flag picks the run mode, Start when headless and Attach otherwise; session and cwd come
  // from the selected entry either way.
  EXPECT_EQ(m.resume_outcome(false),
            PickerOutcome(outcome::Run{"claude-qiv", "cold", "new", "/proj/new", RunMode::Attach}));
  EXPECT_EQ(m.resume_outcome(true),
            PickerOutcome(outcome::Run{"claude-qiv", "cold", "new", "/proj/new", RunMode::Start}));
  EXPECT_FALSE(m.back());
  EXPECT_EQ(m.step, S::Confirm);
  // A cursor past the ledger gives no outcome rather than reading beyond its end.
  m.resume_cursor = 9;
  EXPECT_EQ(m.resume_outcome(false), std::nullopt);
}

// Stamps are shown in local time, so the zone is set to UTC and reloaded with tzset before the
// first title is built.
TEST(PickerChoices, ResumeTitles) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The project leads the title, or the entry's third field when the project is empty, and the
  // session id is cut to its last five characters.
  EXPECT_EQ(resume_title({"abcdef12345", "2026-06-14T10:00:00Z", "clear", "qiv-core", std::nullopt}),
            "qiv-core - 10:00AM 06-14-2026 (…12345)");
  EXPECT_EQ(resume_title({"xy", "T", "boot", "", std::nullopt}), "boot - T (…xy)");
  // 23:05 at +02:00 is 21:05 UTC, shown as 09:05PM; the fraction of a second is dropped.
  EXPECT_EQ(local_stamp("2026-06-14T23:05:00.123+02:00"), "09:05PM 06-14-2026");
  EXPECT_EQ(local_stamp("2026-01-01T00:30:00Z"), "12:30AM 01-01-2026");
  // Text that is not a full timestamp comes back unchanged.
  EXPECT_EQ(local_stamp("2026-06-14 10:00"), "2026-06-14 10:00");
  // The five are counted in characters, not bytes; each of these takes three bytes in UTF-8, so a
  // byte cut would split one.
  EXPECT_EQ(resume_title({"ああいうえおか", "x", "boot", "", std::nullopt}), "boot - x (…いうえおか)");
}

TEST(PickerChoices, OutcomeDebugForms) {
  // Optional fields print as None or as Some with the quoted value, which tells a missing value
  // from an empty one.
  EXPECT_EQ(debug(outcome::Run{"a", "w1", std::nullopt, "/p", RunMode::Attach}),
            "Run { adapter: \"a\", id: \"w1\", resume: None, cwd: Some(\"/p\"), mode: Attach }");
  EXPECT_EQ(debug(outcome::Attach{"w1", AttachIntent::Viewer}), "Attach { id: \"w1\", intent: Viewer }");
  EXPECT_EQ(debug(outcome::Shortcut{"a", "w1", "s9", RunMode::View}),
            "Shortcut { adapter: \"a\", id: \"w1\", resume: Some(\"s9\"), mode: View }");
  EXPECT_EQ(debug(outcome::Cancelled{}), "Cancelled");
}

}  // namespace
}  // namespace qiv::picker
