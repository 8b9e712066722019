// Standard output that fails (its reader went away, as with `korvel-companion | head -1`) costs
// the records written to it and nothing else; standard error says so, at most once a minute.

#include "log/log.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace korvel::log {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

const system_clock::time_point kT0 =
    system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / std::chrono::January / 31)) + 14h +
    5min + 9s;

// Logs five records into a log folder, with standard output a pipe nobody reads any more and the
// clock stepping as given; says "ALIVE" on standard error when it got through.
int broken_stdout_main(const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);  // as the program does at start
  int fds[2];
  if (pipe(fds) != 0) return 3;
  close(fds[0]);
  if (dup2(fds[1], STDOUT_FILENO) < 0) return 3;
  close(fds[1]);

  auto now = kT0;
  set_test_clock([&now] { return now; });
  if (init(args.at(0))) return 4;
  info(kRootTarget, "one");    // noted
  info(kRootTarget, "two");    // within the minute: counted
  now += 59s;
  info(kRootTarget, "three");  // counted
  now += 1s;
  info(kRootTarget, "four");   // a minute after the note: noted with the count
  info(kRootTarget, "five");
  std::fputs("ALIVE\n", stderr);
  return 0;
}
const bool broken_stdout_registered = korvel::testing::register_child("log-broken-stdout", broken_stdout_main);

TEST(LogStdout, FailedWriteLosesThatRecordOnlyAndIsNotedOncePerMinute) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "stderr.txt";
  korvel::testing::Subprocess child(
      {korvel::testing::self_path().string(), "--child", "log-broken-stdout", (dir.path() / "logs").string()}, {},
      output);
  ASSERT_EQ(child.wait_for(20s), 0) << korvel::testing::read_file(output);
  EXPECT_EQ(korvel::testing::read_file(output),
            "Failed to write a log record to standard output: Broken pipe (os error 32)\n"
            "Failed to write a log record to standard output: Broken pipe (os error 32) (2 more since the last "
            "note)\n"
            "ALIVE\n");
  EXPECT_EQ(korvel::testing::read_file(dir.path() / "logs" / "Korvel Companion.log"),
            "[2025-01-31][14:05:09][korvel_companion_lib][INFO] one\n"
            "[2025-01-31][14:05:09][korvel_companion_lib][INFO] two\n"
            "[2025-01-31][14:06:08][korvel_companion_lib][INFO] three\n"
            "[2025-01-31][14:06:09][korvel_companion_lib][INFO] four\n"
            "[2025-01-31][14:06:09][korvel_companion_lib][INFO] five\n");
}

}  // namespace
}  // namespace korvel::log
