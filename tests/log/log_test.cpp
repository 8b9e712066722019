/*
 * Tests the logging front end: the line format, level names, the per-target filter, and the global
 * logger's life cycle. Before init, records go to standard output only. After init, each record
 * goes to both the log file and the output, and reset_for_tests returns to output only. Every
 * fixture test resets before and after and fixes the clock at kT0 plus 250 ms, so timestamps read
 * 14:05:09. Further tests cover cutting oversized records, concurrent writers, a failed file write
 * and the default log directory.
 */
#include "log/log.hpp"

#include "log/log_dir.hpp"
#include "log/log_file.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvel::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

const system_clock::time_point kT0 =
    system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / std::chrono::January / 31)) + 14h +
    5min + 9s;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(fs::file_size(path)), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

class LogTest : public ::testing::Test {
 protected:
  // Resetting first keeps global logger state from an earlier test from leaking in; the 250 ms
  // offset checks that sub-second time is dropped from lines.
  void SetUp() override {
    reset_for_tests();
    set_test_clock([] { return kT0 + 250ms; });
  }
  void TearDown() override { reset_for_tests(); }

  korvel::testing::TempDir temp_;
};

TEST(LogFormat, LineHasBracketedUtcDateTimeTargetAndLevel) {
  // Lines take the form of date, time, target and level in brackets, then the message and a
  // newline; the 999 ms are dropped.
  EXPECT_EQ(format_line(kT0 + 999ms, "korvel_companion_lib::tray", Level::Info, "User signed out via tray menu"),
            "[2025-01-31][14:05:09][korvel_companion_lib::tray][INFO] User signed out via tray menu\n");
  const auto end_of_2099 =
      system_clock::time_point(std::chrono::sys_days(std::chrono::year(2099) / 12 / 31)) + 23h + 59min + 59s;
  // An empty message still keeps the space after the level bracket and the trailing newline.
  EXPECT_EQ(format_line(end_of_2099, "t", Level::Error, ""), "[2099-12-31][23:59:59][t][ERROR] \n");
  EXPECT_EQ(format_line(system_clock::time_point{}, "t", Level::Debug, "m"), "[1970-01-01][00:00:00][t][DEBUG] m\n");
}

TEST(LogFormat, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "ERROR");
  EXPECT_EQ(level_name(Level::Warn), "WARN");
  EXPECT_EQ(level_name(Level::Info), "INFO");
  EXPECT_EQ(level_name(Level::Debug), "DEBUG");
  EXPECT_EQ(level_name(Level::Trace), "TRACE");
}

// Debug is enabled only for the target "korvel_companion_lib" itself or names starting with
// "korvel_companion_lib::"; "_x" and a single colon fail that test and need Info or higher, and
// Trace is off everywhere.
TEST(LogFilter, InfoInGeneralDebugForOwnTargets) {
  struct Case {
    std::string_view target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"korvel_companion_lib", Level::Debug, true},
      {"korvel_companion_lib::ping_scheduler", Level::Debug, true},
      {"korvel_companion_lib::a::b", Level::Debug, true},
      {"korvel_companion_lib_x", Level::Debug, false},
      {"korvel_companion_lib:", Level::Debug, false},
      {"korvel_companion", Level::Debug, false},
      {"updater", Level::Debug, false},
      {"updater", Level::Info, true},
      {"updater", Level::Warn, true},
      {"updater", Level::Error, true},
      {"korvel_companion_lib_x", Level::Info, true},
      {"korvel_companion_lib", Level::Trace, false},
      {"korvel_companion_lib::tray", Level::Trace, false},
      {"", Level::Info, true},
      {"", Level::Debug, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(enabled(c.target, c.level), c.enabled) << c.target << " " << level_name(c.level);
}

TEST_F(LogTest, BeforeInitRecordsGoToTheOutputOnly) {
  korvel::testing::LogCapture capture;
  // Before init there is no file, yet the filter still applies: "other" at Debug is dropped, and
  // only the Info line reaches the output.
  info("korvel_companion_lib", "early {}", 1);
  debug("other", "dropped");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[2025-01-31][14:05:09][korvel_companion_lib][INFO] early 1"});
}

TEST_F(LogTest, InitCreatesTheDirectoryAndWritesFileAndOutputAlike) {
  const fs::path dir = temp_.path() / "AppData" / "com.korvel.companion" / "logs";
  // The directory is three levels deep and missing, so init must create it.
  ASSERT_EQ(init(dir), std::nullopt);
  korvel::testing::LogCapture capture;
  info(kRootTarget, "Korvel Companion v{} starting", "1.2.1");
  debug("korvel_companion_lib::tray", "own debug");
  debug("updater", "foreign debug is dropped");
  // Flushing before reading makes sure the file holds every record written so far.
  flush();
  const std::string expected =
      "[2025-01-31][14:05:09][korvel_companion_lib][INFO] Korvel Companion v1.2.1 starting\n"
      "[2025-01-31][14:05:09][korvel_companion_lib::tray][DEBUG] own debug\n";
  EXPECT_EQ(read_file(dir / "Korvel Companion.log"), expected);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[2025-01-31][14:05:09][korvel_companion_lib][INFO] Korvel Companion v1.2.1 starting",
                                 "[2025-01-31][14:05:09][korvel_companion_lib::tray][DEBUG] own debug"}));
}

// One record can neither take the file past its limit nor force a rotation that prunes the history.
TEST_F(LogTest, AnOversizedRecordIsCutToTheRecordBound) {
  const fs::path dir = temp_.path() / "logs";
  ASSERT_EQ(init(dir), std::nullopt);
  korvel::testing::LogCapture capture;
  // "Ping failed: " is 13 bytes, so the message is 52,000,013 bytes, the size the cut line reports
  // at its end.
  const std::string payload(52'000'000, 'A');
  const std::string huge = "Ping failed: " + payload;
  error(kRootTarget, "{}", huge);
  info(kRootTarget, "next");
  flush();
  const std::string text = read_file(dir / "Korvel Companion.log");
  const std::size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = text.substr(0, first_end + 1);
  EXPECT_LE(first.size(), kMaxRecordBytes);
  // The cut lands within 1024 bytes under kMaxRecordBytes, newline included.
  EXPECT_GT(first.size(), kMaxRecordBytes - 1024);
  EXPECT_TRUE(first.starts_with("[2025-01-31][14:05:09][korvel_companion_lib][ERROR] Ping failed: AAAA")) << first.substr(0, 80);
  // The cut text ends with an ellipsis (U+2026) followed by the original message size.
  EXPECT_TRUE(first.ends_with("A\u2026(52000013 bytes)\n")) << first.substr(first.size() - 40);
  EXPECT_EQ(text.substr(first_end + 1), "[2025-01-31][14:05:09][korvel_companion_lib][INFO] next\n");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // Standard output gets the same cut line as the file.
  EXPECT_EQ(lines[0] + "\n", first);
  // A record that fits is left whole.
  const std::string fits(kMaxRecordBytes - 1024, 'B');
  capture.clear();
  info(kRootTarget, "{}", fits);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_TRUE(capture.lines()[0].ends_with("] " + fits));
  // No rotation happened: the one file holds everything.
  std::size_t files = 0;
  // Only the live file exists, so neither record caused a rotation.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(LogTest, InitFailureIsReportedNotThrown) {
  std::ofstream(temp_.path() / "file") << "x";
  // A regular file in the path makes init fail; the error comes back as a non-empty string rather
  // than an exception.
  const auto error = init(temp_.path() / "file" / "logs");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  const fs::path dir = temp_.path() / "logs";
  ASSERT_EQ(init(dir), std::nullopt);
  korvel::testing::LogCapture capture;
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Eight threads each write 200 records, 1,600 in all, every one ending in " payload".
      for (int i = 0; i < kRecords; ++i) info("korvel_companion_lib::test", "thread {} record {} {}", t, i, "payload");
    });
  for (auto& thread : threads) thread.join();
  flush();

  std::istringstream file(read_file(dir / "Korvel Companion.log"));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(file, line)) {
    int t = -1, i = -1;
    // Each line must parse in full from the fixed prefix, so a line spliced from two records would
    // fail here or at the suffix check.
    ASSERT_EQ(std::sscanf(line.c_str(), "[2025-01-31][14:05:09][korvel_companion_lib::test][INFO] thread %d record %d",
                          &t, &i),
              2)
        << line;
    ASSERT_TRUE(line.ends_with(" payload")) << line;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // next[t] holds the index expected from thread t, so a lost or reordered record from one
    // thread shows up here.
    EXPECT_EQ(i, next[t]++) << "records of one thread keep their order";
    ++count;
  }
  EXPECT_EQ(count, kThreads * kRecords);
  EXPECT_EQ(capture.lines().size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(LogTest, FailedWriteLosesTheRecordNotesItAndGoesOn) {
  const fs::path dir = temp_.path() / "logs";
  // The non-empty directory stands as the undeletable oldest of three rotated names; the live file
  // at 4,999,990 bytes means any record over 10 bytes needs a rotation, and that rotation fails.
  fs::create_directories(dir / "Korvel Companion_2025-01-01_00-00-00.log");  // undeletable: not empty
  std::ofstream(dir / "Korvel Companion_2025-01-01_00-00-00.log" / "keep") << "x";
  for (const char* stamp : {"2025-01-02_00-00-00", "2025-01-03_00-00-00"})
    std::ofstream(dir / ("Korvel Companion_" + std::string(stamp) + ".log")) << "old";
  {
    std::ofstream live(dir / "Korvel Companion.log", std::ios::binary);
    live << std::string(4'999'990, 'o');
  }
  ASSERT_EQ(init(dir), std::nullopt);
  korvel::testing::LogCapture capture;

  ::testing::internal::CaptureStderr();
  info(kRootTarget, "this record needs a rotation that cannot happen");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The lost record is reported on standard error, and the file keeps its size.
  EXPECT_NE(err.find("Failed to write a log record"), std::string::npos) << err;
  EXPECT_EQ(fs::file_size(dir / "Korvel Companion.log"), 4'999'990u);
  EXPECT_EQ(capture.lines().size(), 1u) << "standard output still gets the record";

  // With the directory gone, the next record can rotate, so the live file then holds only "back".
  fs::remove_all(dir / "Korvel Companion_2025-01-01_00-00-00.log");
  info(kRootTarget, "back");
  flush();
  EXPECT_EQ(read_file(dir / "Korvel Companion.log"), "[2025-01-31][14:05:09][korvel_companion_lib][INFO] back\n");
}

TEST_F(LogTest, ResetReturnsToOutputOnly) {
  const fs::path dir = temp_.path() / "logs";
  ASSERT_EQ(init(dir), std::nullopt);
  reset_for_tests();
  korvel::testing::LogCapture capture;
  info(kRootTarget, "after reset");
  // init created the file, but after the reset records reach only the output and the file stays
  // empty.
  EXPECT_EQ(read_file(dir / "Korvel Companion.log"), "");
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(LogDir, EndsInTheApplicationFolder) {
  // Uses the real environment, so this checks only the shape of the path, not its full value.
  const auto dir = default_log_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename(), "logs");
  EXPECT_EQ(dir->parent_path().filename(), "com.korvel.companion");
  EXPECT_TRUE(dir->is_absolute());
}

}  // namespace
}  // namespace korvel::log
