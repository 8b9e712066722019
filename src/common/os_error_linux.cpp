#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace korvel {
namespace {

// strerror_r comes in two shapes; each overload picks the message out of its own.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

}  // namespace

std::string os_error_text(unsigned long code) {
  const int number = static_cast<int>(code);
  char buffer[256] = {};
  const char* message = message_of(strerror_r(number, buffer, sizeof buffer), buffer);
  if (message == nullptr || *message == '\0') return fmt::format("Unknown error {} (os error {})", number, number);
  return fmt::format("{} (os error {})", message, number);
}

std::string last_os_error_text() { return os_error_text(static_cast<unsigned long>(errno)); }

}  // namespace korvel
