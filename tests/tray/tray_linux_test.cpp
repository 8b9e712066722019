/*
 * Exercises the Linux side of the tray: finding the opener on a search path, launching it with the
 * address as one argv entry and no shell, and reporting a failing opener either directly or later
 * through a callback on another thread. It also checks that helpers start with no blocked signals,
 * and that the menu and notifications come out as log lines. Launch tests write throwaway /bin/sh
 * scripts into temporary directories and pass those directories as the search path, so no system
 * opener runs.
 */
#include "tray/launch_linux.hpp"
#include "tray/notification.hpp"
#include "tray/tray.hpp"
#include "tray/tray_view.hpp"

#include "runtime/executor.hpp"
#include "support/log_capture.hpp"
#include "tray_fakes.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

namespace korvel {
namespace {

using testing::LogCapture;
using testing::QueueEventLoop;
using testing::TempDir;

// The temporary ofstream is flushed and closed at the end of the full expression, so the script is
// complete before chmod sets its mode; executable=false gives 0644, which the path search must
// pass over.
void write_script(const std::filesystem::path& path, const std::string& body, bool executable = true) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TrayLinuxLaunch, FindsTheFirstExecutableOnThePath) {
  TempDir first;
  TempDir second;
  write_script(first.path() / "xdg-open", "exit 0\n", false);
  write_script(second.path() / "xdg-open", "exit 0\n");
  // Two empty entries come first, then the directory whose copy is not executable, so the only
  // match is in the second directory; searching just the first directory, or an empty path, finds
  // nothing.
  const std::string path = "::" + first.path().string() + ":" + second.path().string();
  EXPECT_EQ(find_program("xdg-open", path), (second.path() / "xdg-open").string());
  EXPECT_EQ(find_program("xdg-open", first.path().string()), std::nullopt);
  EXPECT_EQ(find_program("xdg-open", ""), std::nullopt);
}

TEST(TrayLinuxLaunch, HandsTheAddressOverAsOneArgumentWithoutAShell) {
  TempDir dir;
  // The script writes its argument count and its first argument, one per line, into a file beside
  // itself, so the test sees exactly the argv the opener received.
  write_script(dir.path() / "xdg-open", "printf '%s\\n' \"$#\" \"$1\" > \"$(dirname \"$0\")/args\"\n");
  // The query holds command substitution, a semicolon and quotes; if a shell parsed the address,
  // touch would create pwned in the script directory or pwned2 in the working directory.
  const std::string url = "https://app.example.test/companion-app-auth?a=1&b=$(touch pwned);touch pwned2 'x\"";
  auto opened = open_in_browser_from(url, dir.path().string());
  ASSERT_TRUE(opened) << opened.error();
  // A count of 1 followed by the unchanged address shows it arrived as a single argument, byte for
  // byte.
  EXPECT_EQ(read_file(dir.path() / "args"), "1\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
}

TEST(TrayLinuxLaunch, AFailingOrMissingOpenerIsAnError) {
  TempDir dir;
  write_script(dir.path() / "xdg-open", "exit 3\n");
  auto failed = open_in_browser_from("https://x", dir.path().string());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exited with status 3"), std::string::npos) << failed.error();

  TempDir empty;
  auto missing = open_in_browser_from("https://x", empty.path().string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open not found");
}

TEST(TrayLinuxLaunch, TheBrowserIsWaitedForOffTheCallersThread) {
  TempDir dir;
  const auto go = dir.path() / "go";
  // The FIFO holds the opener: its read does not return until the test opens the FIFO for writing.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The opener stays until the test writes to the FIFO, then fails: a caller that waited for it
  // would never get to the write.
  write_script(dir.path() / "xdg-open", "read line < \"$(dirname \"$0\")/go\"\nexit 4\n");
  auto failed = std::make_shared<std::promise<std::pair<std::string, std::thread::id>>>();
  // The promise is shared with the callback so it stays alive wherever the callback runs; it
  // carries the error text and the id of the thread that reported it.
  auto started = start_browser_from("https://x", dir.path().string(), [failed](const std::string& error) {
    failed->set_value({error, std::this_thread::get_id()});
  });
  ASSERT_TRUE(started) << started.error();
  // Opening the FIFO for writing blocks until the opener opens it for reading, so reaching this
  // line shows start_browser_from returned without waiting for the opener to exit.
  std::ofstream(go) << "go\n";
  const auto [error, thread] = failed->get_future().get();
  EXPECT_NE(error.find("exited with status 4"), std::string::npos) << error;
  EXPECT_NE(thread, std::this_thread::get_id());

  TempDir empty;
  auto missing = start_browser_from("https://x", empty.path().string(),
                                    [](const std::string&) { ADD_FAILURE() << "reported at once instead"; });
  // A missing opener is reported straight from the call, and the callback is never run for it.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open not found");
}

TEST(TrayLinuxLaunch, TheHelperDoesNotInheritTheLoopsBlockedSignals) {
  TempDir dir;
  write_script(dir.path() / "probe", "grep SigBlk /proc/self/status > \"$(dirname \"$0\")/mask\"\n");
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // SIGTERM is blocked on this thread only while the helper starts, and the old mask is restored
  // right after, so later tests keep their own mask.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto ran = run_program((dir.path() / "probe").string(), {(dir.path() / "probe").string()});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(ran) << ran.error();
  // An all-zero SigBlk field in the child's own status means the SIGTERM block set on the calling
  // thread did not carry over into the helper.
  EXPECT_EQ(read_file(dir.path() / "mask"), "SigBlk:\t0000000000000000\n");
}

TEST(TrayLinux, TheStandInLogsItsMenuChanges) {
  LogCapture log;
  QueueEventLoop loop;
  auto app = std::make_shared<App>(loop, nullptr);
  ASSERT_TRUE(build_tray(app));
  apply_tray_view(app, TrayView{"Seen on-site today at Alpha", true});
  EXPECT_TRUE(log.contains("Tray menu item \"status\" now reads \"Seen on-site today at Alpha\""));
  EXPECT_TRUE(log.contains("Tray menu item \"auth\" now reads \"Sign Out\""));
}

TEST(TrayLinux, TheNotificationIsALogLine) {
  LogCapture log;
  QueueEventLoop loop;
  auto app = std::make_shared<App>(loop, std::make_shared<rt::Runtime>(1, 1));
  show_notification(app, "Korvel Companion",
                    "Please sign in using the tray menu to enable the Korvel Companion functions.");
  EXPECT_TRUE(log.contains("[korvel_companion_lib::tray][INFO] Notification: Korvel Companion: Please sign in using "
                           "the tray menu to enable the Korvel Companion functions."));
}

}  // namespace
}  // namespace korvel
