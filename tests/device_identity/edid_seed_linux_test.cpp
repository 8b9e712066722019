// The EDID fuzzer starts from the test's known block: keep the seed file and the block the same.

#include "device_identity/edid_block.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace korvel {
namespace {

TEST(EdidFuzzSeed, KnownMonitorSeedIsTheTestBlock) {
  std::ifstream file(KORVEL_TEST_SOURCE_DIR "/../fuzz/corpus/edid/known_monitor.bin", std::ios::binary);
  ASSERT_TRUE(file.is_open());
  const testing::Edid seed{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(seed, testing::known_monitor_edid());
}

}  // namespace
}  // namespace korvel
