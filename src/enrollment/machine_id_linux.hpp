#pragma once
// The Linux stand-in's source of the machine identity, with the file named for tests.

#include "common/result.hpp"

#include <filesystem>
#include <string>

namespace korvel {

inline constexpr char kMachineIdPath[] = "/etc/machine-id";

// The file's text, trimmed; an unreadable, empty or blank file is a failure.
Result<std::string, std::string> read_machine_id_file(const std::filesystem::path& path);

}  // namespace korvel
