// The text of a session digest: the projected turns (term/projection.h) as an agent or a
// person reads them at a glance.
//
//   » the person's input, white space collapsed
//     the agent's text, white space collapsed (nothing when that leaves it empty)
//     used: Read(src/a.rs), Bash
//   ── /rule ──
//     + [label] text
//
// A turn without input contributes only its lines; an empty view is the empty text.
// Markers render as rules (their label), entries as tagged lines. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "term/projection.h"

namespace qiv::digesthub {

// The pieces of the text split at runs of Unicode white space, joined by one blank.
std::string collapse_whitespace(std::string_view text);

std::string render_digest(std::span<const projection::DigestTurn> turns);
// Every turn of a projected view, in order.
std::string render_transcript_digest(std::span<const projection::DigestTurn> view);

}  // namespace qiv::digesthub
