#pragma once
// Counting the device source's log lines in the tests of its steps.

#include "support/log_capture.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::testing {

inline constexpr std::string_view kSourceTarget = "[korvel_companion_lib::device_source_windows]";

// Lines of `level` whose message is exactly `message`.
inline std::size_t count_exact(const LogCapture& capture, std::string_view level, const std::string& message) {
  const std::string tail = std::string(kSourceTarget) + "[" + std::string(level) + "] " + message;
  std::size_t n = 0;
  for (const std::string& line : capture.lines()) {
    if (line.ends_with(tail)) ++n;
  }
  return n;
}

inline std::size_t count_level(const LogCapture& capture, std::string_view level) {
  return capture.count(std::string(kSourceTarget) + "[" + std::string(level) + "]");
}

}  // namespace korvel::testing
