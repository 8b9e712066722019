/*
 * Starts a child with posix_spawn. Its environment is copied from environ, with the given entries
 * replacing any of the same name, and its standard output and error both go to the output file.
 * wait_for polls waitpid to reap the child and keeps the exit code. The destructor kills and reaps
 * a child that is still running.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace korvel::testing {

std::filesystem::path self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                       std::filesystem::path output) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool overridden = false;
    // With env holding "PATH", an inherited "PATH=..." entry is dropped, so the override appears
    // only once, appended below.
    for (const auto& [name, value] : env) overridden |= entry.starts_with(name + "=");
    if (!overridden) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This runs after the open above, so fd 2 becomes a copy of the file's fd 1, and both streams
  // share one file offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The child must not inherit the test's blocked signals (an event loop test may have set them).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. On failure pid
  // stays 0, which is the handle's empty value.
  started_ = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  handle_.reset(pid);
}

// A pid holds no resource: waitpid in wait_for is what releases the child.
void Subprocess::HandleTraits::close(std::intptr_t) noexcept {}

Subprocess::~Subprocess() {
  if (started_ && !ended_) {
    kill();
    wait_for(std::chrono::seconds(5));
  }
}

std::optional<int> Subprocess::wait_for(std::chrono::milliseconds timeout) {
  if (ended_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(static_cast<pid_t>(handle_.get()), &status, WNOHANG);
    if (r == static_cast<pid_t>(handle_.get())) {
      ended_ = true;
      // A death by signal is reported as 128 plus the signal number, e.g. SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Subprocess::kill() {
  if (started_ && !ended_) ::kill(static_cast<pid_t>(handle_.get()), SIGKILL);
}

}  // namespace korvel::testing
