#pragma once
// Windows only: starting an installer through the shell.

#include "common/result.hpp"

#include <windows.h>

#include <filesystem>
#include <string>

namespace korvel {

// The msiexec of the system folder (GetSystemDirectoryW), never one found through the search path;
// the system's error text when the system folder cannot be read.
Result<std::filesystem::path, std::string> msiexec_path();

// The same over a given reader of the system folder (a stand-in in tests).
using SystemDirectoryReader = UINT(WINAPI*)(LPWSTR, UINT);
Result<std::filesystem::path, std::string> msiexec_path_from(SystemDirectoryReader read_system_directory);

// Starts `program` with the shell's "open" verb and a shown window.
Result<void, std::string> shell_open(const std::filesystem::path& program, const std::string& parameters);

}  // namespace korvel
