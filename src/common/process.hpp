#pragma once
// What the process knows about itself: its arguments, its executable and its working directory.

#include "common/result.hpp"

#include <string>
#include <vector>

namespace korvel {

// The process's arguments, program path first, as UTF-8 with invalid sequences replaced.
// On Windows they come from the wide command line, never the ANSI one.
std::vector<std::string> process_arguments();

Result<std::string, std::string> current_executable_path();

// Empty when it cannot be read or is not valid text.
std::string current_directory();

}  // namespace korvel
