#pragma once
// The program's logging facade: records go to the rotating log file and to standard output.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace korvel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// The root target; every module logs under "korvel_companion_lib::<module>".
inline constexpr std::string_view kRootTarget = "korvel_companion_lib";

// Info in general, debug for the program's own target and its sub-targets.
bool enabled(std::string_view target, Level level);

// Writes one record (already filtered and formatted) to every output; never throws.
void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void emit(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(target, Level::Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(target, Level::Warn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(target, Level::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(target, Level::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(target, Level::Trace, format, std::forward<Args>(args)...);
}

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_name(Level level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n" with the UTC date and time of `at`.
std::string format_line(std::chrono::system_clock::time_point at, std::string_view target, Level level,
                        std::string_view message);

// Opens the log file in `dir` (creating the directory, rotating a full file, pruning old ones).
// Until then records go to standard output only. Returns why it failed, if it did; the caller
// treats that as fatal.
[[nodiscard]] std::optional<std::string> init(const std::filesystem::path& dir);

// Pushes what is buffered for standard output (the file has no buffer); for the exit path.
void flush();

// Test hooks. A sink receives every written line (with its line feed) instead of standard output;
// it runs after the logger's lock is released, on the logging thread, so it may itself log (and
// lines from several threads may reach it at once). An empty function removes it.
using LineSink = std::function<void(std::string_view line)>;
void set_test_sink(LineSink sink);
// Replaces the UTC clock of the line time stamps and rotations; an empty function restores it.
void set_test_clock(std::function<std::chrono::system_clock::time_point()> clock);
// Closes the log file and removes the sink and the clock: back to standard output only.
void reset_for_tests();

}  // namespace korvel::log
