/*
 * Chooses the Linux log directory: an absolute XDG_DATA_HOME is the base, otherwise HOME with
 * ".local/share" appended, and with neither the call fails.
 */
#include "log/log_dir.hpp"

#include <cstdlib>

namespace korvel::log {

Result<std::filesystem::path, std::string> default_log_dir() {
  std::filesystem::path base;
  // The XDG rules ignore a relative XDG_DATA_HOME.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail(std::string("cannot find the data directory: neither XDG_DATA_HOME nor HOME is set"));
  }
  // With XDG_DATA_HOME unset and HOME "/home/u", this yields
  // "/home/u/.local/share/<kAppIdentifier>/logs".
  return base / kAppIdentifier / "logs";
}

}  // namespace korvel::log
