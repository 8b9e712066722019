#pragma once
// Windows only: starting an installer through the shell.

#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace korvel {

// The msiexec of the system folder (GetSystemDirectoryW), never one found through the search path;
// empty when the system folder cannot be read.
std::filesystem::path msiexec_path();

// Starts `program` with the shell's "open" verb and a shown window.
Result<void, std::string> shell_open(const std::filesystem::path& program, const std::string& parameters);

}  // namespace korvel
