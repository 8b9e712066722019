#pragma once
// The rotating log file: "<product name>.log" in the log directory, moved aside to
// "<product name>_YYYY-MM-DD_HH-MM-SS.log" when a record would take it past the size limit,
// with only the newest rotated files kept. Not thread-safe: the logger serialises its callers.

#include "common/unique_handle.hpp"
#include "config/product.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::log {

inline const std::string kLogFileName = std::string(kProductName) + ".log";
inline constexpr std::uint64_t kMaxLogFileSize = 5'000'000;
inline constexpr std::size_t kKeptRotatedFiles = 3;
// The most one record (its line feed included) may take: the logger cuts a longer message, so a
// single record can neither take a file past its limit nor force rotations that prune the history.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// "<product name>_YYYY-MM-DD_HH-MM-SS.log" for the UTC time `at`.
std::string rotated_file_name(std::chrono::system_clock::time_point at);

// Whether a directory entry counts as a rotated log file: it begins "<product name>_" and ends
// ".log" (so neither the live file nor a ".bak" copy ever counts).
bool is_rotated_file_name(std::string_view name);

// Deletes the oldest rotated files (ordered by their date-time text) until `keep` remain. The first
// deletion that fails ends pruning; its description is returned.
std::optional<std::string> prune_rotated_files(const std::filesystem::path& dir, std::size_t keep);

// The open live file, written straight through to the system (no buffer of ours). On Windows it
// is opened so that others may read, write, move and delete it while it is open: a second start
// of the program logs before it hands over, and either process may rotate the file the other one
// holds. Implemented per platform in log_file_linux.cpp and log_file_windows.cpp.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens `path` for appending, creating it when missing; any file open before is closed first.
  std::optional<std::string> open(const std::filesystem::path& path);
  bool is_open() const { return static_cast<bool>(handle_); }
  void close() { handle_.reset(); }
  // The size of the open file, or why it could not be read.
  std::optional<std::string> size(std::uint64_t& bytes) const;
  // Appends all of `data` at the end of the file.
  std::optional<std::string> write(std::string_view data);

 private:
  // A descriptor on Linux, a HANDLE on Windows, kept as an integer so this header needs no system
  // header; both use -1 for "none" (INVALID_HANDLE_VALUE). Each platform file defines `close`.
  struct HandleTraits {
    using handle_type = std::intptr_t;
    static constexpr std::intptr_t empty() noexcept { return -1; }
    static void close(std::intptr_t handle) noexcept;
  };
  UniqueHandle<HandleTraits> handle_;
};

class LogFile {
 public:
  LogFile(std::filesystem::path dir, UtcClock clock, std::uint64_t max_size = kMaxLogFileSize,
          std::size_t keep = kKeptRotatedFiles);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Creates the directory with its parents, opens the file for appending, rotates it when it
  // already holds `max_size` bytes or more, then prunes to `keep` rotated files. Returns why it
  // failed, if it did.
  std::optional<std::string> open();

  // Writes one record, rotating first when the file is not empty and the record would take it past
  // `max_size`. On failure the record is lost and the description is returned; the file stays
  // usable for the next record.
  std::optional<std::string> append(std::string_view record);

  std::uint64_t size() const { return size_; }
  std::filesystem::path file_path() const { return dir_ / kLogFileName; }

 private:
  std::optional<std::string> open_stream();
  std::optional<std::string> rotate();

  std::filesystem::path dir_;
  UtcClock clock_;
  std::uint64_t max_size_;
  std::size_t keep_;
  AppendFile out_;
  std::uint64_t size_ = 0;
};

}  // namespace korvel::log
