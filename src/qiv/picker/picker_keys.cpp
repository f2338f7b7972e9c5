/*
 * Turns terminal bytes into keys and keys into changes of the picker model. scan_escape reads what
 * follows an Esc and reports whether more bytes are needed; apply_key hands a key to the current
 * screen's rules. An empty result keeps the picker running, and an outcome ends it. The handlers
 * hold no state of their own: screen, cursors, filter and id text all live in the model.
 */
#include "qiv/picker/picker_keys.h"

namespace qiv::picker {
namespace {

using C = Key::Code;

// The cursor after a moving key over a list of `len` items; none for other keys.
std::optional<size_t> moved(Key k, size_t cursor, size_t len) {
  // An empty result tells the caller that the key was not a move, so it goes on to its other keys.
  // End on an empty list gives 0, as len - 1 would wrap.
  switch (k.code) {
    case C::Up: return step_cursor(cursor, len, -1);
    case C::Down: return step_cursor(cursor, len, 1);
    case C::Home: return size_t{0};
    case C::End: return len == 0 ? 0 : len - 1;
    default: return std::nullopt;
  }
}

std::optional<Key> final_key(char f) {
  switch (f) {
    case 'A': return Key{C::Up};
    case 'B': return Key{C::Down};
    case 'C': return Key{C::Right};
    case 'D': return Key{C::Left};
    case 'H': return Key{C::Home};
    case 'F': return Key{C::End};
    default: return std::nullopt;
  }
}

// The first parameter of a CSI sequence: its leading digits, 0 when there are none.
unsigned first_param(std::string_view params) {
  unsigned n = 0;
  for (char c : params) {
    // Stops at the first non-digit, so "1;5" reads as 1. The bound keeps n at 10009 or less, so a
    // long run of digits cannot overflow.
    if (c < '0' || c > '9' || n > 1000) break;
    n = n * 10 + unsigned(c - '0');
  }
  return n;
}

bool is_char(Key k, char32_t c) { return k.code == C::Char && k.ch == c; }

// Control characters are never text.
bool printable(Key k) { return k.code == C::Char && k.ch >= 0x20 && k.ch != 0x7F; }

std::optional<PickerOutcome> escape(PickerModel& m) {
  // back() returning true means there was no earlier screen to go to; otherwise it has already
  // moved the model and the picker goes on.
  if (m.back()) return outcome::Cancelled{};
  return std::nullopt;
}

void open_create(PickerModel& m) {
  // Clears what an earlier visit to the create flow left behind, including its error.
  m.id_text.clear();
  m.id_error.reset();
  m.adapter_cursor = 0;
  m.step = PickerStep::CreateAdapter;
}

std::optional<PickerOutcome> on_pick(PickerModel& m, Key k) {
  if (k.code == C::Left || k.code == C::Right) {
    m.cycle_category(k.code == C::Left ? -1 : 1);
    return std::nullopt;
  }
  // Category and cursor keys are handled before the filter check, so they work while a filter is
  // being typed. The length is that of the filtered list, which the cursor indexes.
  if (auto c = moved(k, m.row_cursor, m.visible().size())) {
    m.row_cursor = *c;
    return std::nullopt;
  }
  // While filtering, "/", "n" and "s" are text; the return below keeps them from reaching the
  // shortcuts.
  if (m.filtering) {
    if (k.code == C::Enter) {
      m.filtering = false;
      m.enter_confirm();
    } else if (k.code == C::Esc) {
      m.filtering = false;
      m.filter.clear();
      // Clearing the filter changes which rows are visible, so the old index could point at
      // another row.
      m.row_cursor = 0;
    } else if (k.code == C::Backspace) {
      m.filter_pop();
    } else if (printable(k)) {
      m.filter_push(k.ch);
    }
    return std::nullopt;
  }
  if (k.code == C::Enter) m.enter_confirm();
  else if (k.code == C::Esc) return escape(m);
  else if (is_char(k, U'/')) m.start_filter();
  else if (is_char(k, U'n')) open_create(m);
  else if (is_char(k, U's')) return m.outcome_for(ConfirmOption::Shortcut);
  return std::nullopt;
}

std::optional<PickerOutcome> on_confirm(PickerModel& m, Key k) {
  const auto options = m.confirm_options();
  if (auto c = moved(k, m.confirm_cursor, options.size())) {
    m.confirm_cursor = *c;
    return std::nullopt;
  }
  if (k.code == C::Esc) return escape(m);
  if (is_char(k, U'h')) return m.headless_outcome();
  if (is_char(k, U's')) return m.outcome_for(ConfirmOption::Shortcut);
  // The cursor is checked against the options as they are for this key, which also covers an empty
  // list, before it is used as an index.
  if (k.code != C::Enter || m.confirm_cursor >= options.size()) return std::nullopt;
  const ConfirmOption option = options[m.confirm_cursor];
  switch (option) {
    case ConfirmOption::Resume:
      m.enter_resume();
      return std::nullopt;
    case ConfirmOption::ChangeAdapter:
    case ConfirmOption::Instantiate:
      m.reenter_create(true);
      return std::nullopt;
    case ConfirmOption::Fork:
      m.reenter_create(false);
      return std::nullopt;
    // The remaining options lead to no other screen, so the model turns them straight into an
    // outcome.
    default:
      return m.outcome_for(option);
  }
}

}  // namespace

EscapeScan scan_escape(std::string_view after) {
  using S = EscapeScan::State;
  constexpr size_t kLongest = 16;  // longer is noise, not a key
  if (after.empty()) return {S::More, std::nullopt};
  if (after[0] == 'O') {
    if (after.size() < 2) return {S::More, std::nullopt};
    if (after[1] == 'M') return {S::Done, Key{C::Enter}};
    return {S::Done, final_key(after[1])};
  }
  // Neither introducer follows, so the Esc was a key press and this byte has to be read again as a
  // key of its own.
  if (after[0] != '[') return {S::Lone, std::nullopt};
  for (size_t i = 1; i < after.size(); ++i) {
    const auto b = static_cast<unsigned char>(after[i]);
    if (b >= 0x20 && b <= 0x3F) continue;  // parameters and intermediates
    // A byte that can neither continue nor end a sequence closes it without a key.
    if (b < 0x40 || b > 0x7E) return {S::Done, std::nullopt};
    // The text between "[" and the final byte. For "[1;5C" it is "1;5" and the final "C" gives
    // Right: parameters count only before a "~".
    const std::string_view params = after.substr(1, i - 1);
    if (b != '~') return {S::Done, final_key(char(b))};
    switch (first_param(params)) {
      case 1:
      case 7: return {S::Done, Key{C::Home}};
      case 4:
      case 8: return {S::Done, Key{C::End}};
      default: return {S::Done, std::nullopt};
    }
  }
  // No final byte yet. Below 16 bytes the caller should read on; from 16 the sequence is dropped,
  // so endless input cannot hold the scan open.
  return {after.size() >= kLongest ? S::Done : S::More, std::nullopt};
}

std::optional<PickerOutcome> apply_key(PickerModel& m, Key k) {
  // Tested before the screen is looked at, so an interrupt cancels from anywhere, even while text
  // is being typed.
  if (k.code == C::Interrupt) return outcome::Cancelled{};
  switch (m.step) {
    case PickerStep::Kind:
      if (auto c = moved(k, m.kind_cursor, 2)) m.kind_cursor = *c;
      else if (k.code == C::Enter) m.choose_kind();
      else if (k.code == C::Esc) return escape(m);
      return std::nullopt;
    case PickerStep::CreateAdapter:
      if (auto c = moved(k, m.adapter_cursor, m.adapters.size())) m.adapter_cursor = *c;
      else if (k.code == C::Enter) m.choose_adapter();
      else if (k.code == C::Esc) return escape(m);
      return std::nullopt;
    case PickerStep::CreateId:
      // Letters are id text on this screen, so there are no letter shortcuts here. If
      // create_outcome gives nothing, the picker stays open.
      if (k.code == C::Enter) return m.create_outcome();
      if (k.code == C::Esc) return escape(m);
      if (k.code == C::Backspace) m.id_pop();
      else if (printable(k)) m.id_push(k.ch);
      return std::nullopt;
    case PickerStep::PickExisting:
      return on_pick(m, k);
    case PickerStep::Confirm:
      return on_confirm(m, k);
    case PickerStep::Resume:
      if (auto c = moved(k, m.resume_cursor, m.ledger_of_selected().size())) m.resume_cursor = *c;
      else if (k.code == C::Enter) return m.resume_outcome(false);
      else if (is_char(k, U'h')) return m.resume_outcome(true);
      else if (k.code == C::Esc) return escape(m);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qiv::picker
