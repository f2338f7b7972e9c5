// The picker's keys: one key in, the model changed and possibly an outcome out. The run
// loop reads keys from the terminal and draws after each; everything it decides lives here.
#pragma once

#include <cstdint>
#include <optional>

#include "qiv/picker/picker_model.h"

namespace qiv::picker {

struct Key {
  enum class Code : uint8_t { Char, Up, Down, Left, Right, Enter, Esc, Backspace, Interrupt };
  Code code = Code::Char;
  char32_t ch = 0;  // the typed character, for Code::Char

  static Key of(char32_t c) { return {Code::Char, c}; }
  bool operator==(const Key&) const = default;
};

// Applies one key to the model. An outcome ends the picker: escape unwound past the first
// screen or an interrupt gives Cancelled; enter, "h" and "s" give the choices' outcomes.
//
// Lists move with up and down. On the endpoint list: left and right switch category, "/"
// starts filtering (typed characters then go to the filter, backspace deletes, enter
// stops filtering and confirms the selection, escape clears the filter), "n" opens the
// create flow with an empty id, "s" saves the selection's shortcut. On the id screen typed
// characters and backspace edit the id. On the confirm screen the options that change
// screens do so: Resume to the prior sessions, Change adapter and Instantiate to the
// create flow keeping the id, Fork to it with an empty id.
std::optional<PickerOutcome> apply_key(PickerModel& m, Key key);

}  // namespace qiv::picker
