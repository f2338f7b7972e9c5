// The bare `qiv` on an interactive terminal: the picker over this node's endpoints, then
// its outcome carried out by the command that owns it.
#pragma once

#include <optional>

namespace qiv::picker {

// Runs the picker and carries out its choice: `qiv endpoint run ...` or `qiv rc ...` in
// place of this process, a shortcut written into the current directory, or nothing when
// cancelled. None when the terminal cannot be driven (the caller shows help instead).
std::optional<int> picker_command();

}  // namespace qiv::picker
