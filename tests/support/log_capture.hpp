#pragma once
// Captures the log lines written while it lives, for tests that check what a module logged.
// Lines are kept without their line feed. Also a fresh temporary directory per test.

#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::testing {

class LogCapture {
 public:
  LogCapture() {
    log::set_test_sink([this](std::string_view line) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        hook = hook_;
      }
      if (hook) hook(line);
    });
  }
  ~LogCapture() { log::set_test_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that contain `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Calls `hook` with each line as it is written, on the writing thread; the hook may log.
  void on_line(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> hook_;
};

// A new, empty directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // Tests run as parallel processes: a random per-process part keeps two that start in the same
    // clock tick apart.
    static const unsigned process_part = std::random_device{}();
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() / ("korvel-test-" + std::to_string(stamp) + "-" +
                                                      std::to_string(process_part) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace korvel::testing
