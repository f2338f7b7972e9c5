// The picker on the terminal: draws the model with ncurses after every key and ends with
// the outcome. The terminal is restored before it returns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiv/picker/picker_keys.h"
#include "qiv/picker/picker_model.h"

namespace qiv::picker {

// Writes a shortcut while the picker stays open and gives the notice to show.
using ShortcutWriter = std::function<std::string(const outcome::Shortcut&)>;

// Runs the picker until an outcome; none when the terminal could not be opened or its
// description cannot place the cursor (the caller shows the help instead). With a writer,
// a Shortcut outcome does not end the picker: it is written and its notice shown on the
// confirm screen until the next key.
std::optional<PickerOutcome> run_terminal(PickerModel model, const ShortcutWriter& write_shortcut = {});

// The command line that carries out a Run or an Attach outcome (the arguments after the
// program name): "endpoint run --adapter A --id ID (--resume S | --create) [--start|--view]"
// or "rc ID [--view|--take]". Empty for the others.
std::vector<std::string> outcome_argv(const PickerOutcome& o);

}  // namespace qiv::picker
