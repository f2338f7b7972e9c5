// Project identity: a short id for the project a directory belongs to, the same for every
// checkout of one repository (over HTTPS or SSH, on any machine), usable outside git, and
// never empty.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace qiv::project {

inline constexpr std::chrono::seconds kQueryLimit{10};
inline constexpr std::string_view kUnnamed = "unnamed-project";

// The id of the directory's project: its origin remote's URL, else the name of its
// repository's top-level directory, else its own name, normalised; "unnamed-project" when
// none of these gives an id. A failing git query (git missing, a time-out, no remote)
// only moves on to the next source. Cannot fail.
std::string project_id(const std::filesystem::path& dir);

// Lower-case ASCII letters and digits of the text with every run of other characters one
// "-" and none at either end, after removing the URL scheme, the user information of the
// URL's authority (so no part of a credential reaches the id) and one final ".git".
// Possibly empty.
std::string normalize_id(std::string_view text);

}  // namespace qiv::project
