/*
 * Checks that read_machine_id_file returns the file's id without its surrounding whitespace, and
 * that a missing file or one holding only whitespace fails with an error naming the path or saying
 * no machine id was found.
 */
#include "enrollment/machine_id_linux.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace korvel {
namespace {

void write_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream writes the exact bytes and closes before the read that follows.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AcquisitionMachineIdFile, ReadsTheTrimmedId) {
  testing::TempDir dir;
  write_file(dir.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  auto id = read_machine_id_file(dir.path() / "machine-id");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "0123456789abcdef0123456789abcdef");
}

TEST(AcquisitionMachineIdFile, MissingOrBlankFileIsAFailure) {
  testing::TempDir dir;
  auto missing = read_machine_id_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent"), std::string::npos);
  write_file(dir.path() / "blank", " \n");
  auto blank = read_machine_id_file(dir.path() / "blank");
  ASSERT_FALSE(blank);
  EXPECT_NE(blank.error().find("no machine id"), std::string::npos);
}

}  // namespace
}  // namespace korvel
