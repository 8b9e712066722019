// The Linux stand-in of the tray: headless. It keeps the menu's texts, logs their changes, opens
// addresses with xdg-open and shows notifications with notify-send where those exist.

#include "tray/launch_linux.hpp"
#include "tray/notification.hpp"
#include "tray/tray_platform.hpp"

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/thread_name.hpp"
#include "log/log.hpp"
#include "runtime/executor.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace korvel {

// Walks the colon-separated list in order and returns the first regular, executable file. An empty
// segment is skipped, not read as the current directory: for "/a::/b", only /a and then /b are
// tried.
std::optional<std::string> find_program(std::string_view program, std::string_view search_path) {
  while (true) {
    const auto colon = search_path.find(':');
    const auto dir = search_path.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat info {};
      // stat follows symbolic links, so a link to an executable file counts as found.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // The last segment has no colon after it, so the search ends here.
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

// Spawns the program directly, with no shell, using args as argv. Callers pass the path again as
// args[0]. It then blocks until the child ends and succeeds only on exit status 0.
Result<void, std::string> run_program(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // The event loop blocks SIGINT and SIGTERM in every thread; the helper must not inherit that.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE is reset to its default action in the child, in case the parent ignores it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    // posix_spawn returns the error number instead of setting errno.
    return fail(fmt::format("cannot start {}: {}", path, os_error_text(static_cast<unsigned long>(spawned))));
  }

  int status = 0;
  // Retries waits interrupted by a signal; any other wait error is reported.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("cannot wait for {}: {}", path, last_os_error_text()));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return fail(fmt::format("{} exited with status {}", path, WEXITSTATUS(status)));
  return fail(fmt::format("{} ended by signal {}", path, WTERMSIG(status)));
}

namespace {

std::string_view search_path() {
  const char* path = std::getenv("PATH");
  // Without PATH, the search falls back to a fixed list of standard directories.
  return path != nullptr ? std::string_view(path) : std::string_view("/usr/local/bin:/usr/bin:/bin");
}

}  // namespace

Result<void, std::string> open_in_browser_from(const std::string& url, std::string_view path) {
  auto opener = find_program("xdg-open", path);
  if (!opener) return fail(std::string("xdg-open not found"));
  return run_program(*opener, {*opener, url});
}

// Looks up xdg-open on the calling thread, so a missing one fails at once. It then runs it on a
// detached thread. A failure found there goes to on_failure on that thread, never back to the
// caller.
Result<void, std::string> start_browser_from(const std::string& url, std::string_view path,
                                             std::function<void(const std::string& error)> on_failure) {
  auto opener = find_program("xdg-open", path);
  if (!opener) return fail(std::string("xdg-open not found"));
  try {
    std::thread([opener = std::move(*opener), url, on_failure = std::move(on_failure)] {
      set_current_thread_name("korvel-browser");
      if (auto opened = run_program(opener, {opener, url}); !opened && on_failure) on_failure(opened.error());
    }).detach();
  } catch (const std::system_error& e) {
    return fail(fmt::format("cannot start a thread for xdg-open: {}", e.what()));
  }
  return {};
}

Result<void, std::string> open_in_browser(const std::string& url) {
  // The main thread must not wait for the browser; a late failure is logged where it is seen.
  return start_browser_from(url, search_path(), [](const std::string& error) {
    log::error(kTrayTarget, "Failed to open browser: {}", error);
  });
}

Result<void, std::string> create_tray_icon(const AppHandle&, TrayIconOptions options) {
  // Rejects a missing menu or pixel data whose size is not width × height × 4. For example, a
  // 16×16 icon needs exactly 1024 bytes.
  if (!options.menu || options.rgba.size() != std::size_t{options.width} * options.height * 4) {
    return fail(std::string("invalid tray icon"));
  }
  const auto entries = options.menu->entries();
  // No icon is shown here. The observer only logs each text change, finding the item's id by
  // position in the entries copied above.
  options.menu->set_observer([entries](std::size_t position, const std::string& text) {
    log::debug(kTrayTarget, "Tray menu item \"{}\" now reads {}", entries.at(position).id, cut_for_log(text, 4 * kLogValueBytes, quoted_for_log));
  });
  log::debug(kTrayTarget, "Tray stand-in ready: {}", options.tooltip);
  return {};
}

void show_notification(const AppHandle& app, std::string title, std::string body) {
  log::info(kTrayTarget, "Notification: {}: {}", cut_for_log(title), cut_for_log(body, 4 * kLogValueBytes));
  auto notifier = find_program("notify-send", search_path());
  // The notification has already been logged, so without notify-send or an app nothing more
  // happens.
  if (!notifier || !app) return;
  // notify-send may wait for a session bus: never on the caller's thread.
  asio::post(app->runtime().blocking_executor(), [notifier = *notifier, title = std::move(title),
                                                  body = std::move(body)] {
    (void)run_program(notifier, {notifier, "--app-name=" + title, "--", title, body});
  });
}

}  // namespace korvel
