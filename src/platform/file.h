// Whole-file reads, empty marker files, directory creation and lock files.
#pragma once

#include <filesystem>
#include <string>

#include "platform/io.h"

namespace qiv::file {

// The whole file as bytes; a directory or any other failure is an error value.
IoResult<std::string> read_all(const std::filesystem::path& path);

// The directory and any missing parents (an existing directory is success); the error
// of the first component that could not be made otherwise.
IoResult<> create_dirs(const std::filesystem::path& dir);

// Creates the file empty, or truncates it when present; its directory must exist.
IoResult<> touch(const std::filesystem::path& path);

// Opens (creating, mode 0644) the lock file and waits for its exclusive advisory lock,
// held until the descriptor closes. flock locks belong to the open file, so threads of
// one process exclude each other too.
IoResult<Fd> lock_exclusive(const std::filesystem::path& path);

}  // namespace qiv::file
