// The picker's keys: one key in, the model changed and possibly an outcome out. The run
// loop reads keys from the terminal and draws after each; everything it decides lives here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "qiv/picker/picker_model.h"

namespace qiv::picker {

struct Key {
  enum class Code : uint8_t { Char, Up, Down, Left, Right, Home, End, Enter, Esc, Backspace, Interrupt };
  Code code = Code::Char;
  char32_t ch = 0;  // the typed character, for Code::Char

  static Key of(char32_t c) { return {Code::Char, c}; }
  bool operator==(const Key&) const = default;
};

// The bytes after an Esc, read as one of the common key sequences whatever TERM claims:
// CSI "[" (parameters) final, with A B C D as the arrows, H and F as Home and End, and
// "1~" "7~" (Home) and "4~" "8~" (End); SS3 "O" final, with the same letters and M as
// Enter. More: the bytes so far start a sequence that is not yet whole. Done: a whole
// sequence, with its key, or none for one the picker has no use for (it is dropped, never
// taken for an Esc). Lone: the Esc stood alone; the bytes are keys of their own.
struct EscapeScan {
  enum class State : uint8_t { More, Done, Lone };
  State state = State::More;
  std::optional<Key> key;
};
EscapeScan scan_escape(std::string_view after);

// How long the terminal may stay quiet after an Esc before it counts as the Esc key: the
// bytes of one sequence arrive together, a person's next key does not.
inline constexpr int kEscapeQuietMs = 100;

// Applies one key to the model. An outcome ends the picker: escape unwound past the first
// screen or an interrupt gives Cancelled; enter, "h" and "s" give the choices' outcomes.
//
// Lists move with up and down, and home and end go to their first and last items. On the endpoint list: left and right switch category, "/"
// starts filtering (typed characters then go to the filter, backspace deletes, enter
// stops filtering and confirms the selection, escape clears the filter), "n" opens the
// create flow with an empty id, "s" saves the selection's shortcut. On the id screen typed
// characters and backspace edit the id. On the confirm screen the options that change
// screens do so: Resume to the prior sessions, Change adapter and Instantiate to the
// create flow keeping the id, Fork to it with an empty id.
std::optional<PickerOutcome> apply_key(PickerModel& m, Key key);

}  // namespace qiv::picker
