// The Linux stand-in's monitor list, over a directory laid out like /sys/class/drm.

#include "device_source/drm_monitors.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace korvel::testing {
namespace {

// Creates any missing parent folders first, so one call lays out a connector folder and its file.
// An empty byte list still writes an empty file.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(DrmMonitors, ConnectorsWithAnEdidAreListedInNameOrder) {
  TempDir dir;
  const std::vector<std::uint8_t> panel(128, 0x11);
  const std::vector<std::uint8_t> external(256, 0x22);
  write_file(dir.path() / "card0-eDP-1" / "edid", panel);
  write_file(dir.path() / "card0-HDMI-A-1" / "edid", {});
  write_file(dir.path() / "card0-DP-2" / "edid", external);
  write_file(dir.path() / "card0" / "edid", external);  // the card itself is no connector
  std::filesystem::create_directories(dir.path() / "card0-DP-3");

  // Of the five folders only DP-2 and eDP-1 qualify: HDMI-A-1 has an empty EDID, DP-3 has no EDID
  // file, and card0 is the card. "card0-DP-2" sorts first because 'D' comes before 'e' in byte
  // order, and only the eDP connector is marked built in.
  const std::vector<MonitorInfo> monitors = read_drm_monitors(dir.path());
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0].path, "card0-DP-2");
  EXPECT_FALSE(monitors[0].built_in);
  EXPECT_EQ(monitors[0].edid, external);
  EXPECT_EQ(monitors[1].path, "card0-eDP-1");
  EXPECT_TRUE(monitors[1].built_in);
  EXPECT_EQ(monitors[1].edid, panel);
}

TEST(DrmMonitors, MissingFolderGivesNoMonitors) {
  TempDir dir;
  // A base folder that does not exist yields an empty list rather than an error or a throw.
  EXPECT_TRUE(read_drm_monitors(dir.path() / "absent").empty());
}

}  // namespace
}  // namespace korvel::testing
