/*
 * Reads the process's arguments, its executable and its working directory on Linux, from /proc and
 * the standard filesystem library. Arguments with invalid UTF-8 are sanitized; a directory with
 * invalid UTF-8 is refused.
 */
#include "common/process.hpp"

#include "common/os_error.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korvel {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // Arguments are separated by NUL bytes. A trailing NUL ends the loop at start == size, so
  // "a\0b\0" gives two arguments, while "a\0\0b\0" keeps an empty middle one.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(utf8_sanitize(std::string_view(all).substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

Result<std::string, std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(static_cast<unsigned long>(ec.value())));
  return path.string();
}

std::string current_directory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  if (ec) return {};
  // A directory whose name is not valid text is handed over as no directory at all.
  std::string text = path.string();
  // Sanitizing changes the text only when it holds invalid UTF-8.
  return utf8_sanitize(text) == text ? text : std::string();
}

}  // namespace korvel
