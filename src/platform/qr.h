// QR codes for a terminal: a text encoded as one QR symbol (byte mode, error correction
// level M, the smallest version that holds it) and drawn with Unicode block characters,
// two module rows per text line.
//
// The drawing assumes a terminal whose foreground is lighter than its background: light
// modules and the quiet zone are drawn (full block "█", upper half "▀", lower half "▄"),
// dark modules are left blank, so a phone reads the symbol as dark on light.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv::qr {

// Light modules of quiet zone on every side of the symbol.
inline constexpr int QUIET_ZONE = 4;

// The symbol's text, every line ending with a line break; none when the text cannot be
// encoded (empty, or too long for the largest symbol).
std::optional<std::string> render_text(std::string_view text);

}  // namespace qiv::qr
