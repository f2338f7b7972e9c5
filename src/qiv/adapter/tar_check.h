// The entries of a tar archive checked before it is unpacked into a fresh directory, so
// that nothing an archive from the network holds can land outside that directory.
//
// Read formats: ustar, GNU long names and link names, pax extended headers (`path`,
// `linkpath`, `size`). Refused, with the entry's name in the message:
// - a compressed archive, a bad header checksum, a truncated archive, a malformed pax
//   header, a global pax header that sets a path;
// - an absolute name, a name with a ".." component, a name that is the destination
//   itself for anything but a directory;
// - a name that passes through an entry that is a symbolic link (a later member would be
//   written through the link);
// - a symbolic link whose target is absolute, climbs out of the destination from the
//   link's own directory, or passes through another link on the way;
// - a hard link whose target is absolute, holds "..", or passes through a link;
// - devices, FIFOs, sparse files and multi-volume members.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qiv::cli {

std::expected<void, std::string> check_tar_entries(std::string_view archive);

// After unpacking: every symbolic link under dest must resolve inside it. A link that does
// not is removed and reported; the first one found is the error.
std::expected<void, std::string> check_extracted_links(const std::filesystem::path& dest);

}  // namespace qiv::cli
