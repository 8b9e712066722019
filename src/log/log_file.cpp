/*
 * Keeps one live log file and a bounded set of rotated copies in the log directory. LogFile::open
 * creates the directory, opens the live file through AppendFile, rotates it if it is already full
 * and prunes old copies. LogFile::append writes each record and rotates first when the record
 * would overflow the file. size_ follows the live file's length: open_stream resets it from the
 * disk and each successful write adds to it. rotated_file_name, is_rotated_file_name and
 * prune_rotated_files share one naming scheme, in which the date-time text sorts in time order.
 */
#include "log/log_file.hpp"

#include "common/utc_calendar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace korvel::log {
namespace {

namespace fs = std::filesystem;

// The live file "<product name>.log" has no underscore after the name, so it never matches this
// prefix.
const std::string kRotatedPrefix = std::string(kProductName) + "_";
constexpr std::string_view kLogSuffix = ".log";

// u8string can throw when the path cannot be converted; the fallback text keeps building an error
// message from throwing in turn.
std::string path_text(const fs::path& path) {
  try {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return "<unprintable path>";
  }
}

std::string describe(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace

// Every field is zero-padded to a fixed width, so comparing these names as text orders them by
// time, which pruning relies on.
std::string rotated_file_name(std::chrono::system_clock::time_point at) {
  const UtcFields t = split_utc(at);
  return fmt::format("{}{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", kRotatedPrefix, t.year, t.month, t.day, t.hour,
                     t.minute, t.second);
}

// A name that is exactly the prefix followed by ".log" passes, with an empty stamp that sorts
// before all the others.
bool is_rotated_file_name(std::string_view name) {
  return name.size() >= kRotatedPrefix.size() + kLogSuffix.size() && name.starts_with(kRotatedPrefix) &&
         name.ends_with(kLogSuffix);
}

std::optional<std::string> prune_rotated_files(const fs::path& dir, std::size_t keep) {
  struct Rotated {
    std::string stamp;
    fs::path path;
  };
  std::vector<Rotated> rotated;
  std::error_code ec;
  // The error_code overloads turn listing failures into returned text instead of exceptions.
  fs::directory_iterator it(dir, ec);
  if (ec) return fmt::format("failed to list the log directory {}: {}", path_text(dir), describe(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name;
    try {
      auto text = it->path().filename().u8string();
      name.assign(text.begin(), text.end());
    } catch (...) {
      continue;  // not valid Unicode, so not one of ours
    }
    if (!is_rotated_file_name(name)) continue;
    std::string stamp = name.substr(kRotatedPrefix.size(), name.size() - kRotatedPrefix.size() - kLogSuffix.size());
    rotated.push_back({std::move(stamp), it->path()});
  }
  // Also catches errors reported by increment during the loop.
  if (ec) return fmt::format("failed to list the log directory {}: {}", path_text(dir), describe(ec));
  // With keep 0, every rotated file is deleted.
  if (rotated.size() <= keep) return std::nullopt;

  // The path breaks ties between equal stamps so the order is fixed. For example, with five files
  // and keep 3, excess is 2 and the two smallest stamps go.
  std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
    return std::tie(a.stamp, a.path) < std::tie(b.stamp, b.path);
  });
  const std::size_t excess = rotated.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    // remove returns false without an error when the file is already gone; that case gets its own
    // error code so the message still names a cause.
    if (!fs::remove(rotated[i].path, ec) || ec) {
      if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return fmt::format("failed to delete the old log file {}: {}", path_text(rotated[i].path), describe(ec));
    }
  }
  return std::nullopt;
}

LogFile::LogFile(fs::path dir, UtcClock clock, std::uint64_t max_size, std::size_t keep)
    : dir_(std::move(dir)), clock_(std::move(clock)), max_size_(max_size), keep_(keep) {}

// Pruning runs even when no rotation happened, so extra copies left by an earlier run are trimmed
// at start-up.
std::optional<std::string> LogFile::open() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fmt::format("failed to create the log directory {}: {}", path_text(dir_), describe(ec));
  if (auto error = open_stream()) return error;
  if (size_ >= max_size_) {
    if (auto error = rotate()) return error;
  }
  return prune_rotated_files(dir_, keep_);
}

// The size comes from the file rather than starting at zero, because an existing file is appended
// to. On failure the stream is closed, so the next append tries to open it again.
std::optional<std::string> LogFile::open_stream() {
  const fs::path path = file_path();
  if (auto error = out_.open(path)) {
    return fmt::format("failed to open the log file {}: {}", path_text(path), *error);
  }
  std::uint64_t size = 0;
  if (auto error = out_.size(size)) {
    out_.close();
    return fmt::format("failed to read the size of the log file {}: {}", path_text(path), *error);
  }
  size_ = size;
  return std::nullopt;
}

// When the live file is missing (another process may have moved it), nothing is moved and a fresh
// file is simply opened.
std::optional<std::string> LogFile::rotate() {
  out_.close();
  const fs::path path = file_path();
  std::error_code ec;
  const auto moved = [&]() -> std::optional<std::string> {
    if (!fs::exists(path, ec)) return std::nullopt;
    // Pruning to keep - 1 before the move leaves exactly keep copies afterwards; the guard stops
    // the value from wrapping when keep is 0.
    if (auto error = prune_rotated_files(dir_, keep_ > 0 ? keep_ - 1 : 0)) return error;
    const fs::path target = dir_ / rotated_file_name(clock_());
    // A second rotation within the same second would hit an existing name; the older copy becomes
    // ".bak", which pruning never counts.
    if (fs::exists(target, ec)) {
      fs::path backup = target;
      backup += ".bak";
      fs::rename(target, backup, ec);
      if (ec) {
        return fmt::format("failed to move {} to {}: {}", path_text(target), path_text(backup), describe(ec));
      }
    }
    fs::rename(path, target, ec);
    if (ec) return fmt::format("failed to move {} to {}: {}", path_text(path), path_text(target), describe(ec));
    return std::nullopt;
  }();
  // Whether or not the move happened, keep a file open so later records have somewhere to go.
  auto reopened = open_stream();
  // A failed move is reported ahead of a failed reopen.
  if (moved) return moved;
  return reopened;
}

std::optional<std::string> LogFile::append(std::string_view record) {
  // After an earlier failure closed the stream, the next record reopens it.
  if (!out_.is_open()) {
    if (auto error = open_stream()) return error;
  }
  // An empty file is never rotated, so a record larger than max_size still lands somewhere. For
  // example, with max 5,000,000, size 4,999,990 and a 20-byte record, 5,000,010 exceeds the limit,
  // so the file rotates and size_ restarts from the new file's length.
  if (size_ > 0 && size_ + record.size() > max_size_) {
    if (auto error = rotate()) return fmt::format("failed to rotate the log file: {}", *error);
  }
  if (auto error = out_.write(record)) {
    // Start over from what actually reached the disk; a half-written record is not retried.
    auto reopened = open_stream();
    (void)reopened;
    return fmt::format("failed to write to the log file {}: {}", path_text(file_path()), *error);
  }
  // Writes by another process are not counted here; they show up at the next open_stream.
  size_ += record.size();
  return std::nullopt;
}

}  // namespace korvel::log
