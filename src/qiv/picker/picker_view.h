// The picker's screens: one full picture of the model per call, one screen per step.
// Drawing only reads the model, does no I/O and keeps nothing between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qiv/picker/picker_canvas.h"
#include "qiv/picker/picker_model.h"

namespace qiv::picker::view {

inline constexpr std::string_view LIST_HINT =
    "←→ category · ↑↓ item · enter confirm · esc back · / filter · n new · s shortcut";
inline constexpr std::string_view CONFIRM_HINT = "↑↓ option · enter confirm · h headless · esc back · s shortcut";
inline constexpr std::string_view RESUME_HINT = "↑↓ session · enter resume · h headless · esc back";
// The screens whose keys are their own: each names only the keys it answers.
inline constexpr std::string_view KIND_HINT = "↑↓ item · enter choose · esc quit";
inline constexpr std::string_view ADAPTER_HINT = "↑↓ adapter · enter choose · esc back";
inline constexpr std::string_view ID_HINT = "type the id · backspace delete · enter create · esc back";

Style highlight();
Color status_color(DisplayStatus s);

// "❯ " and the text, highlighted, when selected; else two blanks and the text.
Line list_item(std::string_view text, bool selected);
// The row's square in the colour of its display status.
Span status_square_span(const PickerRow& row);
// "[ {project} project | Local node | Subnet ]", the current title highlighted.
Line category_tabs(const PickerModel& m);
// The detail pane's lines for the selected row; none without one.
std::vector<Line> draw_details(const PickerModel& m);

// The screen of the model's step over the canvas.
void draw(const PickerModel& m, Canvas& c);
void draw_kind(const PickerModel& m, Canvas& c, Rect area);
void draw_adapter_choice(const PickerModel& m, Canvas& c, Rect area);
void draw_id_entry(const PickerModel& m, Canvas& c, Rect area);
void draw_pick(const PickerModel& m, Canvas& c, Rect area);
void draw_confirm(const PickerModel& m, Canvas& c, Rect area);
void draw_resume(const PickerModel& m, Canvas& c, Rect area);

// The picture on a 100 by 30 canvas as text, each row ended by a line feed.
std::string render_to_lines(const PickerModel& m);

}  // namespace qiv::picker::view
