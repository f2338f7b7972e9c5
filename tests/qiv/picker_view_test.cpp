/*
 * Checks the picker's screens cell by cell. model() builds a PickerModel and sets its step
 * directly, draw paints it on a Canvas, and render_to_lines yields a screen of 100 by 30 cells as
 * text, which lines_of cuts into rows for comparison. Row 29 carries the key hints, or the filter
 * or notice that takes their place. Styles are not part of the text, so the tests read them from
 * canvas cells. The expected strings count cells while UTF-8 borders take several bytes, which is
 * why padded measures characters.
 */
#include "qiv/picker/picker_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/utf8.h"

namespace qiv::picker::view {
namespace {

// Expects every line, the last one too, to end in a newline, as the canvas text does: "a\nb\n"
// gives "a" and "b" with no empty third entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// The line padded with blanks to `width` cells (every test glyph here is one cell).
std::string padded(std::string s, size_t width = 100) { return s + std::string(width - utf8::length(s), ' '); }

bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Gives a local, controllable row, so a test states just the fields it is about.
PickerRow row(std::string id, RowStatus st) {
  return PickerRow{.id = std::move(id), .source = "local", .node = "LOCAL", .adapter = "claude-qiv",
                   .kind = "live_agent", .status = st, .local = true, .controllable = true};
}

// Step and category are set after make, which reaches a screen without replaying keys. The adapter
// list has claude-qiv at index 0 and claude-qiv:fast at index 1, which tests setting
// adapter_cursor depend on.
PickerModel model(std::vector<PickerRow> rows, PickerStep step, Category cat = Category::Local) {
  auto m = PickerModel::make("qiv-core", adapter_tree({{"claude-qiv", {"fast"}, {}}}), std::move(rows), std::nullopt,
                             std::nullopt);
  m.step = step;
  m.category = cat;
  return m;
}

TEST(PickerView, KindScreenExactly) {
  auto m = model({}, PickerStep::Kind);
  Canvas c(34, 6);
  draw(m, c);
  EXPECT_EQ(c.text(),
            "┌What kind of endpoint?──────────┐\n"
            "│❯ Create new                    │\n"
            "│  Pick existing                 │\n"
            "│                                │\n"
            "└────────────────────────────────┘\n"
            "↑↓ item · enter choose · esc quit \n");
  // at() takes the column first: column 1 of row 1 is the cursor mark just inside the border.
  EXPECT_EQ(c.at(1, 1).style, highlight());
  m.kind_cursor = 1;
  EXPECT_TRUE(holds(render_to_lines(m), "│❯ Pick existing"));
  EXPECT_EQ(lines_of(render_to_lines(m)).size(), 30u);
}

TEST(PickerView, EndpointListLines) {
  PickerRow gate = row("gate", RowStatus::Online);
  gate.adapter = "claude-qiv:fast";
  gate.projects = {"qiv-core"};
  gate.description = "the gatekeeper";
  auto m = model({gate, row("offline-one", RowStatus::Offline)}, PickerStep::PickExisting);
  auto l = lines_of(render_to_lines(m));
  ASSERT_EQ(l.size(), 30u);
  EXPECT_EQ(l[0], padded("[ qiv-core project | Local node | Subnet ]"));
  EXPECT_EQ(l[1], "┌Available endpoints:────────────────────────────┐┌Description─────────────────────────────────────┐");
  // The widths add up to the screen: 49 cells of the left box, two borders, 14 characters of
  // status with 34 blanks, and the closing border make 100.
  EXPECT_EQ(l[2], padded("│local", 49) + "││status: ONLINE" + std::string(34, ' ') + "│");
  EXPECT_EQ(l[3], "│" + padded("❯ ■ gate", 48) + "││" + padded("harness: claude-qiv:fast", 48) + "│");
  EXPECT_TRUE(holds(l[4], "│  ▢ offline-one"));
  EXPECT_TRUE(holds(l[4], "││project history: qiv-core"));
  EXPECT_TRUE(holds(l[6], "││the gatekeeper"));
  EXPECT_EQ(l[29], padded(std::string(LIST_HINT)));

  // The square keeps its status colour inside the highlighted row.
  Canvas c(100, 30);
  draw(m, c);
  // Column 3 holds the square, after the border, the cursor mark and a blank; column 5 is the
  // first letter of "gate" and takes the plain highlight.
  EXPECT_EQ(c.at(3, 3).symbol, "■");
  EXPECT_EQ(c.at(3, 3).style, (Style{Color::Green, true}));
  EXPECT_EQ(c.at(5, 3).style, highlight());

  m.filtering = true;
  m.filter = "ga";
  // While filtering, the typed text replaces the hints in the last row, with an underscore
  // standing for the cursor.
  EXPECT_EQ(lines_of(render_to_lines(m))[29], padded("/ga_"));
  EXPECT_TRUE(holds(render_to_lines(model({}, PickerStep::PickExisting)), "│no endpoints — press n to create"));
}

TEST(PickerView, DetailPaneStatus) {
  PickerRow r = row("h", RowStatus::Online);
  r.controllable = false;
  // Captures r by reference and builds a fresh model on each call, so every change to r below
  // shows in the next text().
  auto text = [&] { return render_to_lines(model({r}, PickerStep::PickExisting)); };
  EXPECT_TRUE(holds(text(), "status: ONLINE - HARNESS ONLY"));
  r.controllable = true;
  EXPECT_FALSE(holds(text(), "HARNESS ONLY"));
  // A driver changes the status of an online, controllable row to CONTROLLED; without control the
  // same online row reads HARNESS ONLY.
  r.driven_by = "desk (aaaaaaaa…)";
  EXPECT_TRUE(holds(text(), "ONLINE + CONTROLLED"));
  EXPECT_TRUE(holds(text(), "project history: (none)"));
  EXPECT_TRUE(holds(text(), "(no description)"));
  EXPECT_EQ(status_color(DisplayStatus::HarnessOnly), Color::Amber);
}

TEST(PickerView, DetailPaneWraps) {
  PickerRow r = row("w", RowStatus::Online);
  // 40 + 1 + 20 = 61 characters do not fit the pane's 48 cells, so the text breaks at the blank.
  // The first line is then filled with 8 blanks and the second starts directly with b.
  r.description = std::string(40, 'a') + " " + std::string(20, 'b');
  auto l = lines_of(render_to_lines(model({r}, PickerStep::PickExisting)));
  EXPECT_TRUE(holds(l[6], "││" + std::string(40, 'a') + "        │"));
  EXPECT_TRUE(holds(l[7], "││" + std::string(20, 'b') + " "));  // no leading blank
}

TEST(PickerView, ConfirmScreen) {
  PickerRow cold = row("cold", RowStatus::Offline);
  // The entry names no project and the row lists none, so the project history below still reads
  // (none).
  cold.ledger = {{"s1", "t", "boot", "", std::nullopt}};
  cold.viewers = 2;
  auto m = model({cold}, PickerStep::Confirm);
  auto l = lines_of(render_to_lines(m));
  EXPECT_TRUE(l[0].starts_with("┌Confirm selection─") && l[0].ends_with("─┐"));
  EXPECT_EQ(l[1], "│cold" + std::string(94, ' ') + "│");
  EXPECT_EQ(l[2], "│▢ offline • LOCAL" + std::string(81, ' ') + "│");
  EXPECT_EQ(l[3], "│" + padded("(+2 viewing)", 98) + "│");
  EXPECT_TRUE(holds(l[4], "│claude-qiv "));
  EXPECT_TRUE(holds(l[5], "│Project history: (none)"));
  EXPECT_TRUE(l[6].starts_with("└"));
  EXPECT_TRUE(l[7].starts_with("┌Options"));
  const char* options[] = {"│❯ Start now", "│  View now (read-only)", "│  Resume from history",
                           "│  Change harness adapter", "│  Fork endpoint", "│  New/Update qiv-<id> shortcut (s)"};
  // The summary box fills rows 0 to 6 and the options' title is row 7, so the six entries start at
  // row 8. The row is offline, hence Start now in place of Attach now.
  for (size_t k = 0; k < 6; ++k) EXPECT_TRUE(l[8 + k].starts_with(options[k])) << l[8 + k];
  EXPECT_FALSE(holds(render_to_lines(m), "Attach now"));
  EXPECT_EQ(l[29], padded(std::string(CONFIRM_HINT)));
  m.notice = "wrote qiv-cold.cmd";
  EXPECT_EQ(lines_of(render_to_lines(m))[29], padded("wrote qiv-cold.cmd"));

  // With a driver the viewer count moves behind the driver's name, and a count of zero is left out
  // altogether.
  m.rows[0].driven_by = "desk (aaaaaaaa…)";
  EXPECT_TRUE(holds(render_to_lines(m), "│controlled by desk (aaaaaaaa…) (+2 viewing)"));
  m.rows[0].viewers = 0;
  EXPECT_TRUE(holds(render_to_lines(m), "│controlled by desk (aaaaaaaa…)  "));
}

TEST(PickerView, AdapterAndIdScreens) {
  auto m = model({}, PickerStep::CreateAdapter);
  auto l = lines_of(render_to_lines(m));
  EXPECT_TRUE(l[0].starts_with("┌Choose your harness adapter for this endpoint:─"));
  EXPECT_TRUE(l[1].starts_with("│❯ claude-qiv "));
  EXPECT_TRUE(l[2].starts_with("│  └─ claude-qiv:fast "));
  // Only the keys this screen answers: no category, filter or shortcut here.
  EXPECT_EQ(l[29], padded(std::string(ADAPTER_HINT)));
  // An empty adapter list must show a message in place of the tree.
  m.adapters.clear();
  EXPECT_TRUE(lines_of(render_to_lines(m))[1].starts_with("│(no harness adapters registered — `qiv adapter list`)"));

  auto id = model({}, PickerStep::CreateId);
  id.adapter_cursor = 1;
  // Feeds the id one character at a time through id_push, the step that also checks it.
  for (char32_t ch : std::u32string(U"w1")) id.id_push(ch);
  l = lines_of(render_to_lines(id));
  EXPECT_TRUE(l[0].starts_with("┌New claude-qiv:fast endpoint─"));
  EXPECT_TRUE(l[1].starts_with("│Enter an endpoint id. Alphanumeric + hyphen + underscore only. "));
  EXPECT_TRUE(l[3].starts_with("│id: w1_ "));
  EXPECT_TRUE(l[4].starts_with("│ ") && l[5].starts_with("│ "));
  EXPECT_EQ(l[29], padded(std::string(ID_HINT)));
  // A blank is not allowed in an id, so this push sets id_error, which the screen shows from row 5
  // on.
  id.id_push(U' ');
  l = lines_of(render_to_lines(id));
  EXPECT_TRUE(l[5].starts_with("│invalid: endpoint id")) << l[5];
  // The refusal is longer than even a wide box: it wraps inside the box, its end shown.
  const std::string refusal = "invalid: " + *id.id_error;
  for (uint16_t width : {uint16_t(100), uint16_t(160)}) {
    Canvas wide(width, 30);
    draw(id, wide);
    const auto rows = lines_of(wide.text());
    std::string shown;
    // Gathers the refusal back from the box: starting at row 5 it goes on until a row begins with
    // a blank or lacks the border.
    for (size_t y = 5; y < 10 && rows[y].starts_with("│") && !rows[y].starts_with("│ "); ++y) {
      std::string inner = rows[y].substr(std::string("│").size());
      // The border is cut by its byte length, since the sign takes three bytes in UTF-8 and
      // dropping a single byte would leave a broken character.
      inner.resize(inner.size() - std::string("│").size());
      while (!inner.empty() && inner.back() == ' ') inner.pop_back();
      // Wrapping drops the blank at a line break, so one is put back between pieces before
      // comparing with the full refusal.
      shown += (shown.empty() ? "" : " ") + inner;
    }
    EXPECT_EQ(shown, refusal) << width;
    EXPECT_TRUE(rows[29].starts_with(std::string(ID_HINT))) << width;
  }
  // Index 7 lies past the two adapters; the title then has an empty name, leaving two blanks, and
  // nothing is read out of range.
  id.adapter_cursor = 7;
  EXPECT_TRUE(lines_of(render_to_lines(id))[0].starts_with("┌New  endpoint─"));
}

TEST(PickerView, ResumeScreen) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  PickerRow cold = row("cold", RowStatus::Offline);
  // Times are shown in the local zone, so TZ is set to UTC first for 10:00Z to read 10:00AM. The
  // session id is shortened to its last five characters.
  cold.ledger = {{"abcdef12345", "2026-06-14T10:00:00Z", "clear", "qiv-core", std::nullopt}};
  auto l = lines_of(render_to_lines(model({cold}, PickerStep::Resume)));
  EXPECT_TRUE(l[0].starts_with("┌Resume from a prior session:─"));
  EXPECT_TRUE(l[1].starts_with("│❯ qiv-core - 10:00AM 06-14-2026 (…12345) "));
  EXPECT_EQ(l[29], padded(std::string(RESUME_HINT)));
  auto empty = lines_of(render_to_lines(model({row("bare", RowStatus::Offline)}, PickerStep::Resume)));
  EXPECT_TRUE(empty[1].starts_with("│(no prior sessions in the ledger) "));
}

TEST(PickerCanvas, WideCharactersAndClipping) {
  Canvas c(6, 1);
  // These characters take two cells each: four need 8, so in 6 cells three fit and the fourth is
  // dropped whole.
  c.put_line(0, 0, 6, Line("あいうえ"));
  EXPECT_EQ(c.text(), "あいう\n");
  Canvas d(5, 1);
  c.put_line(0, 0, 3, Line("abcdef"));
  // Starting at column 1 with a width of 3, the text is cut to abc and columns 0 and 4 stay blank.
  d.put_line(1, 0, 3, Line("abcdef"));
  EXPECT_EQ(d.text(), " abc \n");
}

}  // namespace
}  // namespace qiv::picker::view
