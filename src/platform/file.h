// Whole-file reads.
#pragma once

#include <filesystem>
#include <string>

#include "platform/io.h"

namespace qiv::file {

// The whole file as bytes; a directory or any other failure is an error value.
IoResult<std::string> read_all(const std::filesystem::path& path);

}  // namespace qiv::file
