/*
 * Tests LogFile, which keeps one live log file in a directory and appends records to it. When a
 * record would take the file past its size limit, LogFile moves the file aside under a name
 * stamped with the UTC second, then prunes the rotated files down to the three newest. The fixture
 * gives each test a temporary directory and a clock that the test steps through now_, so rotated
 * names are predictable. Helpers write files of a given size, read them back and list the rotated
 * names in sorted order. The tests cover the name format, the limit boundary, pruning, same-second
 * collisions, error reporting and two instances sharing one folder.
 */
#include "log/log_file.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

namespace korvel::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2025-01-31 14:05:09 UTC
const system_clock::time_point kT0 = system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) /
                                                                                     std::chrono::January / 31)) +
                                     14h + 5min + 9s;

class LogFileTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "logs"; }
  fs::path live() const { return dir() / "Korvel Companion.log"; }

  // LogFile reads the time only through this lambda, so moving now_ between appends changes the
  // rotated name; the lambda captures this, so the LogFile must not outlive the fixture.
  LogFile make() {
    return LogFile(dir(), [this] { return now_; });
  }

  // Creates the parent directories, then writes in 64 KiB chunks so multi-megabyte files need no
  // large buffer; a size of 0 skips the loop and leaves an empty, truncated file.
  void write_file(const fs::path& path, std::size_t size, char fill = 'o') {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string chunk(64 * 1024, fill);
    for (std::size_t left = size; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The buffer is sized from file_size before reading, so the whole file comes back byte for
    // byte, newlines included.
    std::string text(static_cast<std::size_t>(fs::file_size(path)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
  }

  // std::set sorts the names, so rotated() returns them in byte order, which for the zero-padded
  // stamp format is also time order.
  std::set<std::string> names() const {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(dir())) result.insert(entry.path().filename().string());
    return result;
  }

  // Filters by name alone, so the live file and non-matching names drop out, but a directory
  // carrying a rotated name still counts.
  std::vector<std::string> rotated() const {
    std::vector<std::string> result;
    for (const auto& name : names())
      if (is_rotated_file_name(name)) result.push_back(name);
    return result;
  }

  korvel::testing::TempDir temp_;
  // Starts at kT0, so a rotation names 2025-01-31_14-05-09 unless the test advances now_.
  system_clock::time_point now_ = kT0;
};

TEST(LogFileNames, RotatedNameCarriesUtcDateAndTime) {
  // Only whole seconds appear: kT0 plus 999 ms still names 14-05-09, and the epoch gives
  // 1970-01-01_00-00-00.
  EXPECT_EQ(rotated_file_name(kT0 + 999ms), "Korvel Companion_2025-01-31_14-05-09.log");
  EXPECT_EQ(rotated_file_name(system_clock::time_point{}), "Korvel Companion_1970-01-01_00-00-00.log");
}

// The exact case-sensitive prefix "Korvel Companion_" and the suffix ".log" are both required; the
// middle is not parsed, so "anything" counts while ".log.bak" or ".logx" does not.
TEST(LogFileNames, OnlyRotatedNamesCount) {
  struct Case {
    const char* name;
    bool rotated;
  };
  const Case cases[] = {
      {"Korvel Companion_2025-01-31_14-05-09.log", true},
      {"Korvel Companion_anything.log", true},
      {"Korvel Companion.log", false},
      {"Korvel Companion_2025-01-31_14-05-09.log.bak", false},
      {"Korvel Companion-2025-01-31_14-05-09.log", false},
      {"Korvel Companion 2025-01-31_14-05-09.log", false},
      {"korvel companion_2025-01-31_14-05-09.log", false},
      {"Korvel Companion_2025-01-31_14-05-09.txt", false},
      {"Korvel Companion_2025-01-31_14-05-09.logx", false},
      {"Other_2025-01-31_14-05-09.log", false},
      {"Korvel Companion", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rotated_file_name(c.name), c.rotated) << c.name;
}

TEST_F(LogFileTest, CreatesMissingDirectoriesAndAppends) {
  // Writes the live file and then removes the whole directory, so open must recreate it; size()
  // counts bytes, and "one\n" plus "two\n" gives 8.
  write_file(live(), 0);
  fs::remove_all(dir());
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);
  ASSERT_EQ(file.append("one\n"), std::nullopt);
  ASSERT_EQ(file.append("two\n"), std::nullopt);
  EXPECT_EQ(read_file(live()), "one\ntwo\n");
  EXPECT_EQ(file.size(), 8u);

  // A new run appends to what is there.
  auto again = make();
  // A second LogFile picks up the existing size of 8 and appends instead of truncating.
  ASSERT_EQ(again.open(), std::nullopt);
  EXPECT_EQ(again.size(), 8u);
  ASSERT_EQ(again.append("three\n"), std::nullopt);
  EXPECT_EQ(read_file(live()), "one\ntwo\nthree\n");
}

TEST_F(LogFileTest, FullFileAtStartIsRotatedBeforeTheFirstRecord) {
  // A file already at exactly the 5,000,000-byte limit is rotated by open itself, so size() is 0
  // before any append.
  write_file(live(), 5'000'000);
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(rotated(), std::vector<std::string>{"Korvel Companion_2025-01-31_14-05-09.log"});
  EXPECT_EQ(fs::file_size(dir() / "Korvel Companion_2025-01-31_14-05-09.log"), 5'000'000u);
  ASSERT_EQ(file.append("first\n"), std::nullopt);
  EXPECT_EQ(read_file(live()), "first\n");
}

TEST_F(LogFileTest, FileOneByteShortStaysUntilARecordWouldPassTheLimit) {
  write_file(live(), 4'999'999);
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(file.size(), 4'999'999u);

  // Exactly 5,000,000 bytes is allowed.
  ASSERT_EQ(file.append("x"), std::nullopt);
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(fs::file_size(live()), 5'000'000u);

  // One byte more moves the full file aside first.
  now_ += 1s;
  ASSERT_EQ(file.append("y"), std::nullopt);
  EXPECT_EQ(rotated(), std::vector<std::string>{"Korvel Companion_2025-01-31_14-05-10.log"});
  EXPECT_EQ(fs::file_size(dir() / "Korvel Companion_2025-01-31_14-05-10.log"), 5'000'000u);
  EXPECT_EQ(read_file(live()), "y");
  EXPECT_EQ(file.size(), 1u);
}

TEST_F(LogFileTest, RecordThatWouldPassTheLimitFromBelowRotates) {
  write_file(live(), 4'999'990);
  {
    auto file = make();
    ASSERT_EQ(file.open(), std::nullopt);
    ASSERT_EQ(file.append("0123456789"), std::nullopt);  // 5,000,000 exactly
    EXPECT_TRUE(rotated().empty());
  }
  write_file(live(), 4'999'990);
  auto second = make();
  ASSERT_EQ(second.open(), std::nullopt);
  // 4,999,990 plus 11 is 5,000,001, one over the limit, so the full file is moved aside first.
  ASSERT_EQ(second.append("0123456789A"), std::nullopt);  // 5,000,001
  EXPECT_EQ(rotated().size(), 1u);
  EXPECT_EQ(read_file(live()), "0123456789A");
}

TEST_F(LogFileTest, OversizedRecordGoesIntoAnEmptyFile) {
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);
  const std::string huge(5'000'001, 'h');
  // An empty file takes an oversized record whole rather than rotating an empty file.
  ASSERT_EQ(file.append(huge), std::nullopt);
  EXPECT_TRUE(rotated().empty());
  EXPECT_EQ(fs::file_size(live()), 5'000'001u);

  // The next record finds a non-empty, over-full file and rotates it.
  now_ += 1s;
  ASSERT_EQ(file.append("next\n"), std::nullopt);
  EXPECT_EQ(rotated().size(), 1u);
  EXPECT_EQ(read_file(live()), "next\n");
}

TEST_F(LogFileTest, FourRotatedFilesAtStartKeepTheThreeNewest) {
  // Created newest first, so only the date-time text can give the order.
  const std::vector<std::string> stamps = {"2025-01-04_00-00-00", "2025-01-03_00-00-00", "2024-12-31_23-59-59",
                                           "2025-01-01_00-00-00"};
  for (const auto& stamp : stamps) write_file(dir() / ("Korvel Companion_" + stamp + ".log"), 10);
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);
  // Open prunes the four down to three; string order puts 2024-12-31_23-59-59 before 2025-01-01,
  // so the year boundary is handled and that file goes.
  EXPECT_EQ(rotated(), (std::vector<std::string>{"Korvel Companion_2025-01-01_00-00-00.log",
                                                 "Korvel Companion_2025-01-03_00-00-00.log",
                                                 "Korvel Companion_2025-01-04_00-00-00.log"}));

  // A rotation during the run still leaves three.
  ASSERT_EQ(file.append(std::string(5'000'000, 'a')), std::nullopt);
  ASSERT_EQ(file.append("b"), std::nullopt);
  EXPECT_EQ(rotated(), (std::vector<std::string>{"Korvel Companion_2025-01-03_00-00-00.log",
                                                 "Korvel Companion_2025-01-04_00-00-00.log",
                                                 "Korvel Companion_2025-01-31_14-05-09.log"}));
}

TEST_F(LogFileTest, RotationAtStartWithFourRotatedLeavesThree) {
  for (const char* stamp : {"2025-01-01_00-00-00", "2025-01-02_00-00-00", "2025-01-03_00-00-00",
                            "2025-01-04_00-00-00"})
    write_file(dir() / ("Korvel Companion_" + std::string(stamp) + ".log"), 10);
  write_file(live(), 5'000'000);
  auto file = make();
  // Rotation at open adds a fifth rotated file, so the two oldest are pruned.
  ASSERT_EQ(file.open(), std::nullopt);
  EXPECT_EQ(rotated(), (std::vector<std::string>{"Korvel Companion_2025-01-03_00-00-00.log",
                                                 "Korvel Companion_2025-01-04_00-00-00.log",
                                                 "Korvel Companion_2025-01-31_14-05-09.log"}));
}

TEST_F(LogFileTest, SecondRotationInTheSameSecondKeepsTheFirstAsBak) {
  write_file(live(), 5'000'000, 'A');
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);  // first rotation, at kT0
  const fs::path rotated_path = dir() / "Korvel Companion_2025-01-31_14-05-09.log";
  fs::path bak = rotated_path;
  bak += ".bak";

  // Rotated names carry only seconds, so with now_ unchanged the second rotation collides and the
  // earlier file moves to .bak, which the name filter does not count for pruning.
  ASSERT_EQ(file.append(std::string(5'000'000, 'B')), std::nullopt);
  ASSERT_EQ(file.append("C"), std::nullopt);  // second rotation, same second
  EXPECT_EQ(read_file(bak), std::string(5'000'000, 'A'));
  EXPECT_EQ(read_file(rotated_path), std::string(5'000'000, 'B'));
  EXPECT_EQ(read_file(live()), "C");

  // A third one in that second replaces the earlier copy rather than failing.
  ASSERT_EQ(file.append(std::string(4'999'999, 'C')), std::nullopt);
  ASSERT_EQ(file.append("D"), std::nullopt);
  EXPECT_EQ(read_file(bak), std::string(5'000'000, 'B'));
  EXPECT_EQ(read_file(rotated_path), std::string(5'000'000, 'C'));
  EXPECT_EQ(read_file(live()), "D");
}

TEST_F(LogFileTest, DecoysAreNeverPruned) {
  const std::vector<std::string> decoys = {
      "Korvel Companion_2000-01-01_00-00-00.log.bak", "Korvel Companion-2000-01-01_00-00-00.log",
      "Korvel Companion 2000-01-01_00-00-00.log",     "Korvel Companion_2000-01-01_00-00-00.txt",
      "Other_2000-01-01_00-00-00.log",                "Korvel Companion",
  };
  // Decoys dated 2000 would be the oldest if they were counted; only the five real names are
  // pruned to three.
  for (const auto& name : decoys) write_file(dir() / name, 3);
  for (const char* stamp : {"2025-01-01_00-00-00", "2025-01-02_00-00-00", "2025-01-03_00-00-00",
                            "2025-01-04_00-00-00", "2025-01-05_00-00-00"})
    write_file(dir() / ("Korvel Companion_" + std::string(stamp) + ".log"), 3);
  auto file = make();
  ASSERT_EQ(file.open(), std::nullopt);
  const auto present = names();
  for (const auto& name : decoys) EXPECT_TRUE(present.count(name)) << name;
  EXPECT_EQ(rotated(), (std::vector<std::string>{"Korvel Companion_2025-01-03_00-00-00.log",
                                                 "Korvel Companion_2025-01-04_00-00-00.log",
                                                 "Korvel Companion_2025-01-05_00-00-00.log"}));
}

// A non-empty directory under a rotated file's name cannot be deleted, as root and under Wine alike.
void make_undeletable(const fs::path& path) {
  fs::create_directories(path);
  // The "keep" file makes the directory non-empty, which is what blocks its removal.
  std::ofstream(path / "keep") << "x";
}

TEST_F(LogFileTest, UndeletableRotatedFileFailsInitialisationAndStopsPruning) {
  make_undeletable(dir() / "Korvel Companion_2025-01-01_00-00-00.log");
  for (const char* stamp : {"2025-01-02_00-00-00", "2025-01-03_00-00-00", "2025-01-04_00-00-00",
                            "2025-01-05_00-00-00"})
    write_file(dir() / ("Korvel Companion_" + std::string(stamp) + ".log"), 3);
  auto file = make();
  // Five rotated entries exceed three, so open tries to delete the oldest, the directory, and
  // returns an error naming it with the OS error code.
  const auto error = file.open();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("Korvel Companion_2025-01-01_00-00-00.log"), std::string::npos) << *error;
  EXPECT_NE(error->find("(os error "), std::string::npos) << *error;
  // The first failure ends pruning: the next-oldest is still there.
  EXPECT_EQ(rotated().size(), 5u);
}

TEST_F(LogFileTest, FailedRotationLosesOnlyThatRecord) {
  make_undeletable(dir() / "Korvel Companion_2025-01-01_00-00-00.log");
  for (const char* stamp : {"2025-01-02_00-00-00", "2025-01-03_00-00-00"})
    write_file(dir() / ("Korvel Companion_" + std::string(stamp) + ".log"), 3);
  write_file(live(), 4'999'999, 'A');
  auto file = make();
  // 4,999,999 plus the 5-byte record exceeds the limit, so append needs a rotation that cannot
  // complete while the undeletable entry is there.
  ASSERT_EQ(file.open(), std::nullopt);  // three rotated: nothing to prune yet

  const auto error = file.append("lost\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("rotate"), std::string::npos) << *error;
  // The failed append leaves both the file on disk and size() unchanged.
  EXPECT_EQ(fs::file_size(live()), 4'999'999u);
  EXPECT_EQ(file.size(), 4'999'999u);

  // Once the obstacle is gone, the next record rotates and is written.
  fs::remove_all(dir() / "Korvel Companion_2025-01-01_00-00-00.log");
  // With the obstacle gone, the rotation goes through and the pruning leaves the two older dated
  // files plus the new one.
  ASSERT_EQ(file.append("kept\n"), std::nullopt);
  EXPECT_EQ(read_file(live()), "kept\n");
  EXPECT_EQ(rotated().size(), 3u);
}

// Two processes log into the same folder: a second start logs before it hands over, while the
// running instance holds the file. Either may have to rotate the file the other one holds open.
TEST_F(LogFileTest, SecondStartRotatesTheFileTheRunningInstanceHolds) {
  write_file(live(), 90, 'A');
  // The third argument lowers the limit to 100 bytes, so these tests avoid megabyte files.
  LogFile running(dir(), [this] { return now_; }, 100);
  ASSERT_EQ(running.open(), std::nullopt);
  // 90 plus 10 brings the file to exactly 100 bytes, full but not rotated.
  ASSERT_EQ(running.append(std::string(10, 'B')), std::nullopt);  // full: exactly 100 bytes

  LogFile second(dir(), [this] { return now_; }, 100);
  // The second instance sees a full file at open and rotates it while the first still holds it
  // open; the rotated copy has both the A and the B bytes.
  ASSERT_EQ(second.open(), std::nullopt);
  EXPECT_EQ(rotated(), std::vector<std::string>{"Korvel Companion_2025-01-31_14-05-09.log"});
  EXPECT_EQ(read_file(dir() / "Korvel Companion_2025-01-31_14-05-09.log"), std::string(90, 'A') + std::string(10, 'B'));
  ASSERT_EQ(second.append("second\n"), std::nullopt);
  EXPECT_EQ(read_file(live()), "second\n");
}

TEST_F(LogFileTest, RunningInstanceRotatesWhileASecondStartHoldsTheFile) {
  LogFile running(dir(), [this] { return now_; }, 100);
  ASSERT_EQ(running.open(), std::nullopt);
  ASSERT_EQ(running.append(std::string(95, 'A')), std::nullopt);

  LogFile second(dir(), [this] { return now_; }, 100);
  // 95 bytes is under the limit, so this open does not rotate and reports the running instance's
  // 95 bytes.
  ASSERT_EQ(second.open(), std::nullopt);
  EXPECT_EQ(second.size(), 95u);

  // 95 plus 11 is 106, over 100, so the running instance rotates; the second instance wrote
  // nothing, so the rotated file holds only the A bytes.
  ASSERT_EQ(running.append("0123456789\n"), std::nullopt);
  EXPECT_EQ(rotated(), std::vector<std::string>{"Korvel Companion_2025-01-31_14-05-09.log"});
  EXPECT_EQ(read_file(dir() / "Korvel Companion_2025-01-31_14-05-09.log"), std::string(95, 'A'));
  EXPECT_EQ(read_file(live()), "0123456789\n");
}

TEST_F(LogFileTest, DirectoryThatCannotBeCreatedIsAnError) {
  // A regular file named blocker sits in the path, so the log directory cannot be created and open
  // reports it.
  write_file(temp_.path() / "blocker", 1);
  LogFile file(temp_.path() / "blocker" / "logs", [] { return kT0; });
  const auto error = file.open();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("log directory"), std::string::npos) << *error;
}

}  // namespace
}  // namespace korvel::log
