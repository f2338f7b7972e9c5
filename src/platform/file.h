// Whole-file reads, empty marker files, directory creation and lock files.
#pragma once

#include <chrono>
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
// Either way its modification time is set to now, so each touch moves it.
IoResult<> touch(const std::filesystem::path& path);

// Opens (creating, mode 0644) the lock file and waits for its exclusive advisory lock,
// held until the descriptor closes. flock locks belong to the open file, so threads of
// one process exclude each other too. The descriptor is writable: callers may write
// into the lock file.
IoResult<Fd> lock_exclusive(const std::filesystem::path& path);

// The same lock, the file opened for reading only (all flock needs, so a caller that may
// not write a file another user made still takes it), waited for at most `within`: held
// by another open file description all that time, the answer is an error of kind
// WouldBlock.
IoResult<Fd> lock_exclusive_within(const std::filesystem::path& path, std::chrono::milliseconds within);

}  // namespace qiv::file
