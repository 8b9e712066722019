// The real program on Linux: it starts, stays up, and a SIGTERM is an exit request with code 0; a
// reader of its output that goes away does not end it; a build step that throws is a fatal error.

#include "common/process.hpp"
#include "config/app_context.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace korvel {
namespace {

// The program as the tests build it: its lock and socket are the tests' own.
std::filesystem::path program_path() { return korvel::testing::self_path().parent_path() / "korvel-companion-tests"; }

TEST(ShellProgram, StartsLogsAndEndsOnSigterm) {
  korvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess app({program_path().string()},
                                  {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                   {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                                  output);
  auto started = korvel::testing::wait_for_output(
      output, [](const std::string& s) { return s.find("starting") != std::string::npos; });
  ASSERT_NE(started.find("[korvel_companion_lib][INFO] Korvel Companion v1.2.1 starting"), std::string::npos)
      << started;
  EXPECT_FALSE(app.wait_for(std::chrono::milliseconds(300)).has_value()) << "it stays up";

  auto log_file = dir.path() / "data" / "com.korvel.companion" / "logs" / "Korvel Companion.log";
  EXPECT_NE(korvel::testing::read_file(log_file).find("Korvel Companion v1.2.1 starting"), std::string::npos);

  ASSERT_EQ(::kill(static_cast<pid_t>(app.native_handle()), SIGTERM), 0);
  EXPECT_EQ(app.wait_for(std::chrono::seconds(10)), 0);
  EXPECT_NE(korvel::testing::read_file(output).find("App exiting, signalling background tasks to shut down"),
            std::string::npos);
}

// Becomes the program, with standard output a pipe whose reader has already gone, as in
// `korvel-companion | head -1` once head has ended.
int exec_with_gone_reader_main(const std::vector<std::string>&) {
  int fds[2];
  if (pipe(fds) != 0) return 3;
  close(fds[0]);
  if (dup2(fds[1], STDOUT_FILENO) < 0) return 3;
  close(fds[1]);
  const std::string program = program_path().string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  execv(argv[0], argv);
  return 127;
}
const bool gone_reader_registered =
    korvel::testing::register_child("exec-with-gone-reader", exec_with_gone_reader_main);

TEST(ShellProgram, ReaderOfStandardOutputGoingAwayCostsOnlyTheRecords) {
  korvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  auto output = dir.path() / "stderr.txt";
  korvel::testing::Subprocess app({korvel::testing::self_path().string(), "--child", "exec-with-gone-reader"},
                                  {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                   {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                                  output);
  auto log_file = dir.path() / "data" / "com.korvel.companion" / "logs" / "Korvel Companion.log";
  auto logged = korvel::testing::wait_for_output(
      log_file, [](const std::string& s) { return s.find("starting") != std::string::npos; });
  ASSERT_NE(logged.find("[korvel_companion_lib][INFO] Korvel Companion v1.2.1 starting"), std::string::npos)
      << logged << korvel::testing::read_file(output);
  EXPECT_FALSE(app.wait_for(std::chrono::milliseconds(300)).has_value()) << korvel::testing::read_file(output);

  ASSERT_EQ(::kill(static_cast<pid_t>(app.native_handle()), SIGTERM), 0);
  EXPECT_EQ(app.wait_for(std::chrono::seconds(10)), 0);
  EXPECT_NE(korvel::testing::read_file(log_file).find("App exiting, signalling background tasks to shut down"),
            std::string::npos);
  // Every record failed on standard output, all within a minute: one note.
  EXPECT_EQ(korvel::testing::read_file(output),
            "Failed to write a log record to standard output: Broken pipe (os error 32)\n");
}

// A step of building that throws ends in the fatal message, not in an abort. A stack limit of
// 100 TiB leaves no address space for a thread of the default size: the hand-over listener's
// thread cannot start.
TEST(ShellProgram, ThrowingBuildStepIsTheFatalBuildingError) {
  korvel::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "run");
  auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess app({"/bin/sh", "-c", "ulimit -s 107374182400 && exec \"$0\"", program_path().string()},
                                  {{"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
                                   {"XDG_DATA_HOME", (dir.path() / "data").string()}},
                                  output);
  EXPECT_EQ(app.wait_for(std::chrono::seconds(20)), 1);
  EXPECT_EQ(korvel::testing::read_file(output),
            "error while building Korvel Companion: Resource temporarily unavailable\n");
}

// The hand-over carries the working directory only as valid text, else as nothing.
TEST(ShellProcess, WorkingDirectoryThatIsNotTextIsHandedOverEmpty) {
  korvel::testing::TempDir dir;
  const auto saved = std::filesystem::current_path();
  const auto plain = dir.path() / "plain";
  const auto invalid = dir.path() / "bad\xFF" "name";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(invalid);

  std::filesystem::current_path(plain);
  EXPECT_EQ(current_directory(), std::filesystem::canonical(plain).string());
  std::filesystem::current_path(invalid);
  EXPECT_EQ(current_directory(), "");
  std::filesystem::current_path(saved);
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Without a session runtime folder the lock and socket live under /tmp, in a folder that must be
// this user's own and private; one made by someone else (here: open to all) is refused.
TEST(ShellSingleInstanceFolder, FolderUnderTmpMustBePrivate) {
  korvel::testing::TempDir dir;
  auto program = program_path();
  std::string folder = "/tmp/korvel-companion" + std::string(state_name_suffix()) + "-" + std::to_string(getuid());
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess app({"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", program.string()},
                                  {{"XDG_DATA_HOME", (dir.path() / "data").string()}}, output);
  auto code = app.wait_for(std::chrono::seconds(20));
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  EXPECT_EQ(code, 1) << korvel::testing::read_file(output);
  EXPECT_NE(korvel::testing::read_file(output).find("is not a private folder of this user"), std::string::npos)
      << korvel::testing::read_file(output);
}

}  // namespace
}  // namespace korvel
