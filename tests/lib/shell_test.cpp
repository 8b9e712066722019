// The shell across processes: a second start of the real program hands its arguments to a running
// first instance (this test binary in a child mode, using the same single-instance code and
// second-start handling), and exit requests end the process without waiting for tasks.

#include "common/exit_now.hpp"
#include "install_values/install_value_holder.hpp"
#include "lib/deep_link.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "lib/single_instance.hpp"
#include "runtime/executor.hpp"
#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

namespace korvel {
namespace {

using korvel::testing::Subprocess;
using korvel::testing::TempDir;

// The program as the tests build it: its instance objects are the tests' own.
std::filesystem::path program_path() {
  auto dir = korvel::testing::self_path().parent_path();
#ifdef _WIN32
  return dir / "korvel-companion-tests.exe";
#else
  return dir / "korvel-companion-tests";
#endif
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A first instance that reports what reaches it: every "deep-link://new-url" payload and every
// install command that lands in the holder.
int first_instance_main(const std::vector<std::string>&) {
  auto loop = make_event_loop(nullptr);
  auto runtime = std::make_shared<rt::Runtime>(1, 1);
  auto app = std::make_shared<App>(*loop, runtime);
  auto holder = std::make_shared<InstallValueHolder>();
  app->manage(holder);
  app->listen(kDeepLinkEvent, [](const std::string& payload) { say("EVENT " + payload); });
  auto role = claim_single_instance(*loop, {"first"}, [&](Handover handover) {
    on_second_instance(app, handover.args, handover.cwd);
    if (auto values = holder->take()) say("INSTALL " + values->enrollment_key + " " + values->user_email);
    say("HANDOVER");
  });
  if (!role || *role != InstanceRole::First) return 3;
  say("READY");
  return loop->run();
}
const bool first_instance_registered = korvel::testing::register_child("first-instance", first_instance_main);

// Blocks that nothing points to any more; only the last one's address may linger in a register.
void* volatile leak_sink = nullptr;
[[gnu::noinline]] void leak_memory() {
  for (int i = 0; i < 16; ++i) leak_sink = new char[100];
  leak_sink = nullptr;
}

// Exit requests against the real run-event handler, with a task asleep for an hour; a second
// argument "leak" drops some memory first.
int exit_main(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == "leak") leak_memory();
  AppHandle app;
  auto loop = make_event_loop(nullptr);
  auto runtime = std::shared_ptr<rt::Runtime>(new rt::Runtime(1, 1), [](rt::Runtime*) {});
  app = std::make_shared<App>(*loop, runtime);
  app->set_run_event_handler(on_run_event);
  auto shutdown = std::make_shared<rt::ShutdownToken>();
  app->manage(shutdown);
  runtime->spawn(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        asio::steady_timer timer(ex, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      }(runtime->executor()),
      "sleeper");
  int code = std::stoi(args.at(0));
  app->request_exit(std::nullopt);
  app->post([&] {
    say("STILL RUNNING");
    app->request_exit(code);
  });
  int exit_code = loop->run();
  say(shutdown->is_cancelled() ? "CANCELLED" : "NOT CANCELLED");
  end_process(*app, exit_code);
}
const bool exit_registered = korvel::testing::register_child("exit", exit_main);

class ShellSecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "run");
    first_ = std::make_unique<Subprocess>(
        std::vector<std::string>{korvel::testing::self_path().string(), "--child", "first-instance"}, env(),
        first_output());
    ASSERT_TRUE(first_->started());
    auto out = korvel::testing::wait_for_output(first_output(), [](const std::string& s) {
      return s.find("READY") != std::string::npos;
    });
    ASSERT_NE(out.find("READY"), std::string::npos) << out;
  }

  // Starts the real program with `args`; returns its exit status and what it printed.
  std::pair<std::optional<int>, std::string> second_start(std::vector<std::string> args) {
    args.insert(args.begin(), program_path().string());
    auto output = dir_.path() / ("second-" + std::to_string(++starts_) + ".txt");
    Subprocess second(args, env(), output);
    auto code = second.wait_for(std::chrono::seconds(30));
    return {code, korvel::testing::read_file(output)};
  }

  // What the first instance reported once it has processed `handovers` hand-overs: its own
  // report lines, and its log lines (which begin with "[") with their time stamps cut off.
  std::string reported(int handovers) {
    std::string raw = korvel::testing::wait_for_output(first_output(), [handovers](const std::string& s) {
      int n = 0;
      for (std::size_t at = s.find("HANDOVER"); at != std::string::npos; at = s.find("HANDOVER", at + 1)) ++n;
      return n >= handovers;
    });
    std::string report;
    std::istringstream lines(raw);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("[")) line = line.substr(22);  // "[YYYY-MM-DD][HH:MM:SS]"
      report += line + "\n";
    }
    return report;
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}, {"XDG_DATA_HOME", (dir_.path() / "data").string()}};
  }
  std::filesystem::path first_output() const { return dir_.path() / "first.txt"; }

  TempDir dir_;
  std::unique_ptr<Subprocess> first_;
  int starts_ = 0;
};

TEST_F(ShellSecondStart, SignInUrlsBecomeOneEventEachInOrderAndTheSecondStartEndsQuietly) {
  auto [code, output] = second_start({"korvel-companion://auth?token=abc", "korvel-companion://auth?token=x|y"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(output.find("starting"), std::string::npos) << output;

  std::string report = reported(1);
  // The "|" inside the second URL splits it: the running instance sees "…token=x" and "y".
  EXPECT_EQ(report,
            "READY\n"
            "EVENT [\"korvel-companion://auth?token=abc\"]\n"
            "EVENT [\"korvel-companion://auth?token=x\"]\n"
            "HANDOVER\n");
}

TEST_F(ShellSecondStart, OnlyTheExactSchemePrefixIsAUrl) {
  auto [code, output] = second_start({"KORVEL-COMPANION://auth?token=abc", "korvel-companion:/", "korvel"});
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(reported(1), "READY\nHANDOVER\n");
}

TEST_F(ShellSecondStart, CompleteInstallCommandReachesTheHolder) {
  auto first = second_start({"install", "--enrollment-key", "K-123", "--user-email", "ana@example.com"});
  EXPECT_EQ(first.first, 0) << first.second;
  auto second = second_start({"install", "--enrollment-key", "K-456"});
  EXPECT_EQ(second.first, 0) << second.second;
  EXPECT_EQ(reported(2),
            "READY\n"
            "[korvel_companion_lib::cli][INFO] Install command received (key ***123)\n"
            "[korvel_companion_lib::enrollment][INFO] Install command received before startup completed; enrolling "
            "afterwards\n"
            "INSTALL K-123 ana@example.com\n"
            "HANDOVER\n"
            "[korvel_companion_lib::cli][ERROR] Install command ignored: --enrollment-key and --user-email are both "
            "required\n"
            "HANDOVER\n");
}

// A first instance whose main thread has stopped running its loop: it holds the role and its
// window or socket, and nothing ever takes a hand-over.
int stuck_instance_main(const std::vector<std::string>&) {
  auto loop = make_event_loop(nullptr);
  auto role = claim_single_instance(*loop, {"first"}, [](Handover) { say("HANDOVER"); });
  if (!role || *role != InstanceRole::First) return 3;
  say("READY");
  std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
}
const bool stuck_instance_registered = korvel::testing::register_child("stuck-instance", stuck_instance_main);

// A second start of the program beside it gives up after the hand-over's timeout and ends with the
// building failure: the sign-in it carried was not taken, and saying 0 would hide that.
TEST(SingleInstanceStuckFirst, SecondStartGivesUpAndEndsWithAFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_RUNTIME_DIR", (dir.path() / "run").string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}};
  const auto first_output = dir.path() / "first.txt";
  Subprocess first({korvel::testing::self_path().string(), "--child", "stuck-instance"}, env, first_output);
  const std::string ready = korvel::testing::wait_for_output(
      first_output, [](const std::string& s) { return s.find("READY") != std::string::npos; });
  ASSERT_NE(ready.find("READY"), std::string::npos) << ready;

  const auto second_output = dir.path() / "second.txt";
  const auto started = std::chrono::steady_clock::now();
  Subprocess second({program_path().string(), "korvel-companion://auth?token=abc"}, env, second_output);
  const auto code = second.wait_for(kHandoverTimeout + std::chrono::seconds(20));
  const auto waited = std::chrono::steady_clock::now() - started;
  const std::string output = korvel::testing::read_file(second_output);
  ASSERT_EQ(code, 1) << output;
  EXPECT_LT(waited, kHandoverTimeout + std::chrono::seconds(15));
  EXPECT_NE(output.find("[korvel_companion_lib][ERROR] The running instance did not take the hand-over: "),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("error while building Korvel Companion: the running instance did not take the hand-over: "),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("starting"), std::string::npos) << output;
  std::string first_report = korvel::testing::read_file(first_output);
  std::erase(first_report, '\r');
  EXPECT_EQ(first_report, "READY\n");
}

TEST(ShellExit, RequestWithoutCodeIsRefusedAndWithCodeEndsAtOnce) {
  TempDir dir;
  auto output = dir.path() / "exit.txt";
  Subprocess child({korvel::testing::self_path().string(), "--child", "exit", "0"}, {}, output);
  auto code = child.wait_for(std::chrono::seconds(20));
  std::string out = korvel::testing::read_file(output);
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("STILL RUNNING"), std::string::npos) << out;
  EXPECT_NE(out.find("[korvel_companion_lib][INFO] App exiting, signalling background tasks to shut down"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("CANCELLED"), std::string::npos) << out;
}

TEST(ShellExit, ExitCodeIsTheRequestedOne) {
  TempDir dir;
  auto output = dir.path() / "exit.txt";
  Subprocess child({korvel::testing::self_path().string(), "--child", "exit", "7"}, {}, output);
  EXPECT_EQ(child.wait_for(std::chrono::seconds(20)), 7) << korvel::testing::read_file(output);
}

// The process ends without returning from main, so a leak check at exit has to be asked for.
TEST(ShellExit, LeakIsReportedAndEndsTheProcessWithAFailure) {
  if (!kLeakCheckAtExit) GTEST_SKIP() << "built without LeakSanitizer";
  TempDir dir;
  auto output = dir.path() / "exit.txt";
  Subprocess child({korvel::testing::self_path().string(), "--child", "exit", "0", "leak"}, {}, output);
  auto code = child.wait_for(std::chrono::seconds(20));
  std::string out = korvel::testing::read_file(output);
  EXPECT_EQ(code, kLeakExitCode) << out;
  EXPECT_NE(out.find("LeakSanitizer: detected memory leaks"), std::string::npos) << out;
  EXPECT_NE(out.find("CANCELLED"), std::string::npos) << out;
}

TEST(ShellRunEvent, ExitWithoutShutdownTokenLogsNothing) {
  korvel::testing::LogCapture capture;
  auto loop = make_event_loop(nullptr);
  auto app = std::make_shared<App>(*loop, nullptr);
  ExitRequest request(0);
  RunEvent event{RunEvent::Kind::ExitRequested, &request};
  on_run_event(app, event);
  EXPECT_FALSE(request.prevented());
  EXPECT_TRUE(capture.lines().empty());

  auto token = std::make_shared<rt::ShutdownToken>();
  app->manage(token);
  ExitRequest twice(0);
  RunEvent again{RunEvent::Kind::ExitRequested, &twice};
  on_run_event(app, again);
  on_run_event(app, again);
  EXPECT_TRUE(token->is_cancelled());
}

TEST(ShellManagedState, FirstRegistrationWins) {
  auto loop = make_event_loop(nullptr);
  App app(*loop, nullptr);
  EXPECT_TRUE(app.manage(std::make_shared<InstallValueHolder>(InstallValues{"K1", "e"})));
  EXPECT_FALSE(app.manage(std::make_shared<InstallValueHolder>(InstallValues{"K2", "e"})));
  EXPECT_EQ(app.try_state<InstallValueHolder>()->take(), (InstallValues{"K1", "e"}));
  EXPECT_EQ(app.try_state<rt::ShutdownToken>(), nullptr);
}

TEST(ShellLaunchUrl, OnlyALoneSchemeArgument) {
  EXPECT_EQ(launch_url({"app", "korvel-companion://auth?token=t"}), "korvel-companion://auth?token=t");
  EXPECT_EQ(launch_url({"app"}), std::nullopt);
  EXPECT_EQ(launch_url({"app", "korvel-companion://a", "b"}), std::nullopt);
  EXPECT_EQ(launch_url({"app", "https://example.com"}), std::nullopt);
  EXPECT_EQ(deep_link_payload("korvel-companion://auth?token=\"q\""), R"(["korvel-companion://auth?token=\"q\""])");
}

}  // namespace
}  // namespace korvel
