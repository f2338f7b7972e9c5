// Whole-file reads, empty marker files and directory creation.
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

}  // namespace qiv::file
