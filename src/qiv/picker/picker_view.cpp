/*
 * Draws the picker model onto a canvas, with one function for each step of the dialogue. draw
 * chooses the function by the model's step and gives it the whole canvas area; that function
 * splits the area into rows, fills its boxes and keeps the last row for a key hint, the filter or
 * a notice. The model is only read here: cursors, filter text and errors are shown as they stand,
 * and changing them is left to the key handling. render_to_lines takes the same path on a canvas
 * of fixed size.
 */
#include "qiv/picker/picker_view.h"

#include <fmt/format.h>

namespace qiv::picker::view {
namespace {

const Style kHint{Color::DarkGrey};
const Style kGroup{Color::DarkGrey, false, true};
const Style kError{Color::Red};
const Style kNotice{Color::Yellow};
const Style kPrompt{Color::Cyan};
// No colour is set, so the terminal's own foreground is used.
const Style kBold{std::nullopt, true};

std::string joined(const std::vector<std::string>& v) {
  if (v.empty()) return "(none)";
  // The separator goes in once there is text before it: "a" and "b" give "a, b".
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// A list of items in a titled box, drawn from the first item.
void list_box(Canvas& c, Rect r, std::string_view title, const std::vector<Line>& items) {
  c.paragraph(c.titled_block(r, title), items);
}

// A key hint on the screen's last row.
void hint_line(Canvas& c, Rect r, std::string_view hint) { c.put_line(r.x, r.y, r.w, Line(std::string(hint), kHint)); }

}  // namespace

Style highlight() { return {Color::Cyan, true}; }

Color status_color(DisplayStatus s) {
  switch (s) {
    case DisplayStatus::Offline:
      return Color::DarkGrey;
    case DisplayStatus::Online:
      return Color::Green;
    case DisplayStatus::HarnessOnly:
      return Color::Amber;
    case DisplayStatus::Controlled:
      return Color::Blue;
  }
  // Reached only by a value outside the enumerators; Default is painted without a colour pair.
  return Color::Default;
}

Line list_item(std::string_view text, bool selected) {
  // The marker and its space take two columns, as does the indent of an unselected item, so the
  // text does not shift when the cursor moves.
  if (selected) return Line({{"❯ ", highlight()}, {std::string(text), highlight()}});
  return Line("  " + std::string(text));
}

Span status_square_span(const PickerRow& row) {
  // The shape follows the row's own status and the colour its display status, which also tells
  // apart harness-only and controlled rows.
  return {std::string(square(row.status)), Style{status_color(display_status(row))}};
}

Line category_tabs(const PickerModel& m) {
  Line l;
  l.spans.push_back({"[ ", {}});
  for (Category c : {Category::Project, Category::Local, Category::Subnet}) {
    // A separator goes before each tab but the first, which must stay the one named here if the
    // order changes.
    if (c != Category::Project) l.spans.push_back({" | ", {}});
    l.spans.push_back({title(c, m.project), c == m.category ? highlight() : kHint});
  }
  l.spans.push_back({" ]", {}});
  return l;
}

std::vector<Line> draw_details(const PickerModel& m) {
  const PickerRow* r = m.selected();
  // Nothing is selected when, for instance, the filter matches no row; the description box is then
  // left empty.
  if (!r) return {};
  const DisplayStatus ds = display_status(*r);
  return {
      Line({{"status: ", kHint}, {std::string(label(ds)), Style{status_color(ds), true}}}),
      Line({{"harness: ", kHint}, {r->adapter, {}}}),
      Line({{"project history: ", kHint}, {joined(r->projects), {}}}),
      Line(""),
      Line(r->description.empty() ? "(no description)" : r->description),
  };
}

void draw_kind(const PickerModel& m, Canvas& c, Rect area) {
  // A height of 0 takes the rows that are left: on a screen of 30 rows the list gets 29 and the
  // hint 1.
  auto parts = split_rows(area, {0, 1});
  list_box(c, parts[0], "What kind of endpoint?",
           {list_item("Create new", m.kind_cursor == 0), list_item("Pick existing", m.kind_cursor == 1)});
  hint_line(c, parts[1], KIND_HINT);
}

void draw_adapter_choice(const PickerModel& m, Canvas& c, Rect area) {
  auto parts = split_rows(area, {0, 1});
  std::vector<Line> items;
  for (size_t k = 0; k < m.adapters.size(); ++k) {
    const AdapterChoice& a = m.adapters[k];
    // Adapters and their profiles form one flat list, so the cursor counts both. A profile "fast"
    // of adapter "x" reads "└─ x:fast".
    std::string text = a.profile ? fmt::format("└─ {}:{}", a.adapter, *a.profile) : a.adapter;
    items.push_back(list_item(text, k == m.adapter_cursor));
  }
  // A plain line rather than a list item, as there is nothing for the cursor to choose.
  if (items.empty()) items.push_back(Line("(no harness adapters registered — `qiv adapter list`)"));
  list_box(c, parts[0], "Choose your harness adapter for this endpoint:", items);
  hint_line(c, parts[1], ADAPTER_HINT);
}

void draw_id_entry(const PickerModel& m, Canvas& c, Rect area) {
  // May be null, in which case the title is built with an empty label.
  const AdapterChoice* a = m.selected_adapter();
  std::vector<Line> lines{
      Line("Enter an endpoint id. Alphanumeric + hyphen + underscore only."),
      Line(""),
      Line({{"id: ", {}}, {m.id_text + "_", kBold}}),
  };
  if (m.id_error) {
    lines.push_back(Line(""));
    lines.push_back(Line("invalid: " + *m.id_error, kError));
  }
  // Wrapped: the refusal names the allowed characters, which a narrow box would cut off.
  auto parts = split_rows(area, {0, 1});
  c.paragraph(c.titled_block(parts[0], fmt::format("New {} endpoint", a ? a->label() : "")), lines, true);
  hint_line(c, parts[1], ID_HINT);
}

void draw_pick(const PickerModel& m, Canvas& c, Rect area) {
  auto parts = split_rows(area, {1, 0, 1});
  c.put_line(parts[0].x, parts[0].y, parts[0].w, category_tabs(m));
  auto [left, right] = split_halves(parts[1]);
  // These are indices into m.rows, and row_cursor counts positions in this list, not in m.rows.
  const auto vis = m.visible();
  if (vis.empty()) {
    c.paragraph(c.titled_block(left, "Available endpoints:"), {Line("no endpoints — press n to create")});
  } else {
    std::vector<Line> items;
    for (size_t n = 0; n < vis.size(); ++n) {
      const PickerRow& r = m.rows[vis[n]];
      // A heading starts each run of rows with the same source: "local", "local", "sub:x" gives
      // headings before the first and third rows. Rows of one source must be adjacent, or its
      // heading repeats. Headings are not counted by row_cursor.
      if (n == 0 || r.source != m.rows[vis[n - 1]].source) items.push_back(Line(r.source, kGroup));
      const bool sel = n == m.row_cursor;
      // Built from spans instead of list_item so that the square keeps its status colour on the
      // selected row.
      items.push_back(Line({{std::string(sel ? "❯" : " ") + " ", highlight()}, status_square_span(r), {" " + r.id, {}}},
                           sel ? highlight() : Style{}));
    }
    list_box(c, left, "Available endpoints:", items);
  }
  c.paragraph(c.titled_block(right, "Description"), draw_details(m), true);
  const Rect bottom = parts[2];
  // The filter stays in view after typing ends for as long as it holds text, so a shortened list
  // is explained; the hint returns once it is empty.
  if (m.filtering || !m.filter.empty())
    c.put_line(bottom.x, bottom.y, bottom.w, Line({{"/", kPrompt}, {m.filter, {}}, {"_", kBold}}));
  else
    c.put_line(bottom.x, bottom.y, bottom.w, Line(std::string(LIST_HINT), kHint));
}

void draw_confirm(const PickerModel& m, Canvas& c, Rect area) {
  auto parts = split_rows(area, {7, 0, 1});
  // Without a selected row the upper box is not drawn, but the options still are.
  if (const PickerRow* r = m.selected()) {
    // With two viewers this reads "controlled by X (+2 viewing)" or, without a controller, "(+2
    // viewing)". With neither it stays empty and still takes its line, so the lines below keep
    // their places.
    std::string control;
    if (r->driven_by && r->viewers > 0) control = fmt::format("controlled by {} (+{} viewing)", *r->driven_by, r->viewers);
    else if (r->driven_by) control = fmt::format("controlled by {}", *r->driven_by);
    else if (r->viewers > 0) control = fmt::format("(+{} viewing)", r->viewers);
    const std::string where = r->local ? "LOCAL" : r->node;
    std::vector<Line> lines{
        Line(r->id, kBold),
        Line({status_square_span(*r),
              {fmt::format(" {} • {}", r->status == RowStatus::Online ? "online" : "offline", where), {}}}),
        Line(control),
        Line(r->adapter),
        Line("Project history: " + joined(r->projects)),
        Line(r->description),
    };
    c.paragraph(c.titled_block(parts[0], "Confirm selection"), lines);
  }
  std::vector<Line> items;
  // The options depend on the model, so the cursor is matched against the list as it is for this
  // drawing.
  const auto options = m.confirm_options();
  for (size_t k = 0; k < options.size(); ++k) items.push_back(list_item(label(options[k]), k == m.confirm_cursor));
  list_box(c, parts[1], "Options", items);
  const Rect b = parts[2];
  // A notice takes the place of the hint, the two sharing one row.
  c.put_line(b.x, b.y, b.w, m.notice ? Line(*m.notice, kNotice) : Line(std::string(CONFIRM_HINT), kHint));
}

void draw_resume(const PickerModel& m, Canvas& c, Rect area) {
  auto parts = split_rows(area, {0, 1});
  std::vector<Line> items;
  // The items keep the ledger's order, because resume_cursor is a position in it.
  const auto ledger = m.ledger_of_selected();
  for (size_t k = 0; k < ledger.size(); ++k) items.push_back(list_item(resume_title(ledger[k]), k == m.resume_cursor));
  if (items.empty()) items.push_back(Line("(no prior sessions in the ledger)"));
  list_box(c, parts[0], "Resume from a prior session:", items);
  hint_line(c, parts[1], RESUME_HINT);
}

void draw(const PickerModel& m, Canvas& c) {
  const Rect a = c.area();
  // Each step draws only its own parts and clears nothing, so the canvas should be a fresh one, as
  // both run_terminal and render_to_lines provide.
  switch (m.step) {
    case PickerStep::Kind:
      return draw_kind(m, c, a);
    case PickerStep::CreateAdapter:
      return draw_adapter_choice(m, c, a);
    case PickerStep::CreateId:
      return draw_id_entry(m, c, a);
    case PickerStep::PickExisting:
      return draw_pick(m, c, a);
    case PickerStep::Confirm:
      return draw_confirm(m, c, a);
    case PickerStep::Resume:
      return draw_resume(m, c, a);
  }
}

std::string render_to_lines(const PickerModel& m) {
  // The fixed 100 by 30 size makes the text independent of any real terminal.
  Canvas c(100, 30);
  draw(m, c);
  return c.text();
}

}  // namespace qiv::picker::view
