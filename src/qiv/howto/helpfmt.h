// Light markup of help and how-to texts, and whether a stream gets colour.
//
// Texts are authored with bold spans ("**x**"), code spans ("`x`"), links ("[text](target)")
// and ATX headings ("# x" at line start). With colour the spans become ANSI styles; without
// it the markers are dropped, so both modes read as the same plain words. A span may cross
// a soft wrap (a line feed followed by a space or tab) but never a hard break.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qiv::helpfmt {

// The colour rule, first match wins: CLICOLOR_FORCE present, non-empty and not "0" turns
// colour on; NO_COLOR set (any value) turns it off; CLICOLOR exactly "0" turns it off;
// otherwise colour is on exactly when the stream is a terminal.
bool color_enabled(bool is_terminal, bool no_color_set, std::optional<std::string_view> clicolor,
                   std::optional<std::string_view> clicolor_force);

enum class Stream { Stdout, Stderr };

// The colour rule for one output stream, from the environment and the stream's terminal
// state. Read afresh on every call; a variable whose value is not valid UTF-8 counts as unset.
bool color_from_env(Stream stream);

// The position of the first `marker` at or after `from`, provided every line feed between
// `from` and it is followed (inside that stretch) by a space or a tab; otherwise none.
std::optional<size_t> find_close(std::string_view text, size_t from, std::string_view marker);

// Renders the markup of `text`: styled when `color`, markers stripped otherwise. Escape
// sequences already present are copied unchanged. Never fails.
std::string render_markup(std::string_view text, bool color);

}  // namespace qiv::helpfmt
