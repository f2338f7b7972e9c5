#include "qiv/picker/picker_keys.h"

namespace qiv::picker {
namespace {

using C = Key::Code;

int64_t vertical(Key k) { return k.code == C::Up ? -1 : k.code == C::Down ? 1 : 0; }

bool is_char(Key k, char32_t c) { return k.code == C::Char && k.ch == c; }

// Control characters are never text.
bool printable(Key k) { return k.code == C::Char && k.ch >= 0x20 && k.ch != 0x7F; }

std::optional<PickerOutcome> escape(PickerModel& m) {
  if (m.back()) return outcome::Cancelled{};
  return std::nullopt;
}

void open_create(PickerModel& m) {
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
  if (int64_t d = vertical(k)) {
    m.row_cursor = step_cursor(m.row_cursor, m.visible().size(), d);
    return std::nullopt;
  }
  if (m.filtering) {
    if (k.code == C::Enter) {
      m.filtering = false;
      m.enter_confirm();
    } else if (k.code == C::Esc) {
      m.filtering = false;
      m.filter.clear();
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
  if (int64_t d = vertical(k)) {
    m.confirm_cursor = step_cursor(m.confirm_cursor, options.size(), d);
    return std::nullopt;
  }
  if (k.code == C::Esc) return escape(m);
  if (is_char(k, U'h')) return m.headless_outcome();
  if (is_char(k, U's')) return m.outcome_for(ConfirmOption::Shortcut);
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
    default:
      return m.outcome_for(option);
  }
}

}  // namespace

std::optional<PickerOutcome> apply_key(PickerModel& m, Key k) {
  if (k.code == C::Interrupt) return outcome::Cancelled{};
  switch (m.step) {
    case PickerStep::Kind:
      if (int64_t d = vertical(k)) m.kind_cursor = step_cursor(m.kind_cursor, 2, d);
      else if (k.code == C::Enter) m.choose_kind();
      else if (k.code == C::Esc) return escape(m);
      return std::nullopt;
    case PickerStep::CreateAdapter:
      if (int64_t d = vertical(k)) m.adapter_cursor = step_cursor(m.adapter_cursor, m.adapters.size(), d);
      else if (k.code == C::Enter) m.choose_adapter();
      else if (k.code == C::Esc) return escape(m);
      return std::nullopt;
    case PickerStep::CreateId:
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
      if (int64_t d = vertical(k)) m.move_resume(d);
      else if (k.code == C::Enter) return m.resume_outcome(false);
      else if (is_char(k, U'h')) return m.resume_outcome(true);
      else if (k.code == C::Esc) return escape(m);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qiv::picker
