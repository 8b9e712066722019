#pragma once
// Tests that need a second process start this test binary again in a child mode
// ("--child <name> args…"), or the real program, and read what it wrote to a file.

#include "common/unique_handle.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

using ChildMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a child mode; use at namespace scope: `static bool r = register_child("name", fn);`.
bool register_child(std::string name, ChildMain body);

// Runs the child mode named in argv, if any; returns its exit code.
std::optional<int> run_child_mode(int argc, char** argv);

// The running test binary's own path.
std::filesystem::path self_path();

class Subprocess {
 public:
  // Starts `argv` (program first) with `env` added to this process's environment, standard output
  // and error going to `output`.
  Subprocess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
             std::filesystem::path output);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The exit code, or nothing when it has not ended within `timeout`.
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  void kill();
  bool started() const { return started_; }
  // The pid on Linux, the process handle on Windows.
  std::intptr_t native_handle() const { return handle_.get(); }

 private:
  // Kept as an integer so this header needs no system header; each platform file defines `close`
  // (a pid has nothing to release: wait_for reaps the child).
  struct HandleTraits {
    using handle_type = std::intptr_t;
    static constexpr std::intptr_t empty() noexcept { return 0; }
    static void close(std::intptr_t handle) noexcept;
  };

  bool started_ = false;
  bool ended_ = false;
  std::optional<int> exit_code_;
  UniqueHandle<HandleTraits> handle_;
};

std::string read_file(const std::filesystem::path& path);

// Polls `path` until its content satisfies `done` or the time runs out; returns the last content.
std::string wait_for_output(const std::filesystem::path& path, const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace korvel::testing
