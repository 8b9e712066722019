// The set-up step when enabling auto-start fails: one error line, and start-up goes on. It runs in
// a child process, as in the program: it creates the tray and starts the background tasks. Linux
// only: under Wine's null graphics driver no notification area takes the tray icon, so set-up
// ends before it reaches auto-start.

#include "lib/deep_link.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "runtime/executor.hpp"
#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "token_store/credential_store.hpp"

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <sstream>

namespace korvel {
namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// No autostart manager is managed, so enabling auto-start fails. The runtime's only worker is kept
// busy for the life of the process: the tasks that set-up starts stay queued and reach no service.
int setup_without_autostart_main(const std::vector<std::string>&) {
  auto loop = make_event_loop(nullptr);
  auto runtime = std::shared_ptr<rt::Runtime>(new rt::Runtime(1, 1), [](rt::Runtime*) {});
  static std::promise<void> never;
  asio::post(runtime->executor(), [] { never.get_future().wait(); });
  auto app = std::make_shared<App>(*loop, runtime);
  app->post([&] {
    auto setup = setup_app(app, std::nullopt);
    say(setup ? "SETUP OK" : "SETUP FAILED " + setup.error());
    say(app->try_state<CredentialStore>() ? "STORE MANAGED" : "NO STORE");
    say(app->try_state<rt::ShutdownToken>() ? "TOKEN MANAGED" : "NO TOKEN");
    // An empty list of URLs: taken by the listener, with nothing to do.
    say(app->emit(kDeepLinkEvent, "[]") ? "LISTENER" : "NO LISTENER");
    loop->quit(0);
  });
  end_process(*app, loop->run());
}
const bool setup_registered = korvel::testing::register_child("setup-without-autostart", setup_without_autostart_main);

TEST(ShellSetup, AutostartFailureIsOneErrorLineAndStartUpGoesOn) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess child({korvel::testing::self_path().string(), "--child", "setup-without-autostart"},
                                    {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                     {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                                    output);
  ASSERT_EQ(child.wait_for(std::chrono::seconds(30)), 0) << korvel::testing::read_file(output);

  // The report lines and the info and error log lines, time stamps cut off.
  std::string report;
  std::istringstream lines(korvel::testing::read_file(output));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      line = line.substr(22);  // "[YYYY-MM-DD][HH:MM:SS]"
      if (line.find("][DEBUG]") != std::string::npos) continue;
    }
    report += line + "\n";
  }
  EXPECT_EQ(report,
            "[korvel_companion_lib][INFO] Korvel Companion v1.2.1 starting\n"
            "[korvel_companion_lib][ERROR] Failed to enable auto-start: no autostart manager\n"
            "SETUP OK\n"
            "STORE MANAGED\n"
            "TOKEN MANAGED\n"
            "LISTENER\n");
}

}  // namespace
}  // namespace korvel
