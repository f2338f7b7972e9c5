// Whether a perch is there to take a message (its info.json exists), asked of every
// message from another node. While the kernel's change events for the perch's
// directory say nothing changed since info.json was last seen there, it is there still
// and nothing is looked at; otherwise (first asked, changed since, or no change events
// to be had) a stat tells, as msg::has_perch does. Only a perch found there is watched:
// asking after names that are none leaves nothing behind.
#pragma once

#include <filesystem>

namespace qiv::peer {

bool perch_there(const std::filesystem::path& perch_dir);

}  // namespace qiv::peer
