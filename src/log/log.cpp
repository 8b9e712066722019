#include "log/log.hpp"

#include "common/text.hpp"
#include "common/utc_calendar.hpp"
#include "log/log_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

namespace korvel::log {
namespace {

// While standard output keeps failing (a reader that went away, `korvel-companion | head -1`),
// every record would say so on standard error: one note per interval is enough.
constexpr auto kStdoutNoteInterval = std::chrono::minutes(1);

struct Logger {
  std::mutex mutex;
  std::unique_ptr<LogFile> file;
  LineSink sink;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::optional<std::chrono::system_clock::time_point> last_stdout_note;
  std::uint64_t unnoted_stdout_failures = 0;

  std::chrono::system_clock::time_point now() const {
    return clock ? clock() : std::chrono::system_clock::now();
  }
};

// Never destroyed: tasks may still log while the process exits.
Logger& logger() {
  static Logger* instance = new Logger;
  return *instance;
}

void to_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Writes one line to standard output; the C library's error number when it did not get there.
std::optional<int> to_stdout(std::string_view line) {
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
  const bool flushed = std::fflush(stdout) == 0;
  if (written && flushed) return std::nullopt;
  const int number = errno != 0 ? errno : EIO;
  // A later record may get through again (the error flag would otherwise fail it at once).
  std::clearerr(stdout);
  return number;
}

void note_stdout_failure(Logger& state, int number) {
  const auto now = state.now();
  if (state.last_stdout_note && now - *state.last_stdout_note < kStdoutNoteInterval) {
    ++state.unnoted_stdout_failures;
    return;
  }
  const std::error_code code(number, std::generic_category());
  std::string note = fmt::format("Failed to write a log record to standard output: {} (os error {})", code.message(),
                                 code.value());
  if (state.unnoted_stdout_failures > 0) {
    note += fmt::format(" ({} more since the last note)", state.unnoted_stdout_failures);
  }
  to_stderr(note + "\n");
  state.last_stdout_note = now;
  state.unnoted_stdout_failures = 0;
}

}  // namespace

bool enabled(std::string_view target, Level level) {
  if (level <= Level::Info) return true;
  if (level != Level::Debug) return false;
  if (!target.starts_with(kRootTarget)) return false;
  const std::string_view rest = target.substr(kRootTarget.size());
  return rest.empty() || rest.starts_with("::");
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::string format_line(std::chrono::system_clock::time_point at, std::string_view target, Level level,
                        std::string_view message) {
  // Room for the date, time, target and level, and for the mark of a cut.
  constexpr std::size_t kHeadRoom = 512;
  std::string cut;
  if (message.size() > kMaxRecordBytes - kHeadRoom) {
    // Callers have escaped the message already: cut it, change nothing else.
    cut = cut_for_log(message, kMaxRecordBytes - kHeadRoom, [](std::string_view kept) { return std::string(kept); });
    message = cut;
  }
  const UtcFields t = split_utc(at);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, target, level_name(level), message);
}

void write(std::string_view target, Level level, std::string_view message) {
  try {
    Logger& state = logger();
    LineSink sink;
    std::string line;
    {
      std::lock_guard lock(state.mutex);
      line = format_line(state.now(), target, level, message);
      if (state.file) {
        if (auto error = state.file->append(line)) to_stderr(fmt::format("Failed to write a log record: {}\n", *error));
      }
      if (state.sink) {
        sink = state.sink;
      } else if (auto number = to_stdout(line)) {
        note_stdout_failure(state, *number);
      }
    }
    // Outside the lock, so a test's sink may itself do work that logs.
    if (sink) sink(line);
  } catch (const std::exception& e) {
    to_stderr(fmt::format("Failed to write a log record: {}\n", e.what()));
  } catch (...) {
    to_stderr("Failed to write a log record\n");
  }
}

std::optional<std::string> init(const std::filesystem::path& dir) {
  try {
    Logger& state = logger();
    std::lock_guard lock(state.mutex);
    // Close the previous file first: the new one may have to move it aside.
    state.file.reset();
    auto clock = [&state] { return state.now(); };
    auto file = std::make_unique<LogFile>(dir, clock);
    if (auto error = file->open()) return error;
    state.file = std::move(file);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

void flush() {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  // The file is written without a buffer of ours: only standard output has anything pending.
  std::fflush(stdout);
}

void set_test_sink(LineSink sink) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.sink = std::move(sink);
}

void set_test_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.clock = std::move(clock);
}

void reset_for_tests() {
  Logger& state = logger();
  std::lock_guard lock(state.mutex);
  state.file.reset();
  state.sink = nullptr;
  state.clock = nullptr;
  state.last_stdout_note.reset();
  state.unnoted_stdout_failures = 0;
}

}  // namespace korvel::log
