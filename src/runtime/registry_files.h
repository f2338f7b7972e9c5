// The file work of the adapter registry that outside input steers: string-file
// pointers named by a manifest, and the copy of an adapter's strings tree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "platform/io.h"
#include "runtime/registry_error.h"

namespace qiv::registry {

// The file a pointer names under base: base joined with the pointer, or a message.
// Refused with "pointer '{}' must be a relative path inside the strings/ dir (no
// absolute paths, no `..` traversal)" when the pointer is empty, holds a NUL, is
// absolute, or has a root, a drive or device prefix or a ".." component ("/" and "\"
// both separate components, so a manifest written on Windows reads the same here).
// The joined path with its symbolic links resolved must still lie inside base with its
// own resolved: "pointer '{}' leads outside its directory through a symbolic link".
std::expected<std::filesystem::path, std::string> resolve_string_pointer(const std::filesystem::path& base,
                                                                         std::string_view pointer);

// Checks every string-file pointer of a [strings] table (a table whose only key is
// `file`, holding a string) against the strings directory: tables that are not
// pointers are walked as groups, depth first in key order, other values skipped. The
// first failure is BadStringPointer with the resolution message or "pointer '{}' names
// a file that does not exist at {}".
RegistryResult<void> check_string_pointers(const toml::table& strings, const std::filesystem::path& dir);

// Copies the source tree onto the target, creating it with its parents and replacing
// files already there. Entry types are read without following symbolic links: a link
// is copied as the regular file it leads to only when that file lies inside the source
// tree, and otherwise passed over, as are links to directories (so a loop cannot
// recurse) and entries that are neither files nor directories (a FIFO would block the
// copy). The first failure stops the copy; what was copied before it stays.
IoResult<> copy_tree(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace qiv::registry
