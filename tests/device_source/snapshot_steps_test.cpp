// The monitor step and the device-information reads over an in-memory device tree: built-in
// marking, the display-configuration retry, EDID reads, interface details, and that no set or key
// stays open whatever happens.

#include "device_source/snapshot_steps.hpp"

#include "common/os_error.hpp"
#include "device_source/fake_device_facade.hpp"
#include "device_source/source_log.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::testing {
namespace {

using device::take_device_snapshot;

// Two monitor interface paths. Tests compare them with display-configuration paths, often given in
// lower case.
constexpr const char* kPanelPath =
    "\\\\?\\DISPLAY#SHP14C9#4&2b9c1e2a&0&UID8388688#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
constexpr const char* kExternalPath =
    "\\\\?\\DISPLAY#DEL41A8#5&3a9f2b1&0&UID4355#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

// Byte i is i * 7 modulo 256 (0, 7, 14, ...), so the EDID differs from the zero-filled default.
std::vector<std::uint8_t> sample_edid() {
  std::vector<std::uint8_t> edid(128, 0);
  for (std::size_t i = 0; i < edid.size(); ++i) edid[i] = static_cast<std::uint8_t>(i * 7);
  return edid;
}

// One monitor with an EDID, on node 10.
FakeDeviceFacade one_monitor(const std::string& path = kPanelPath) {
  FakeDeviceFacade fake;
  fake.node(10).instance_id = "DISPLAY\\SHP14C9\\4&2b9c1e2a&0&UID8388688";
  fake.node(10).edid = sample_edid();
  // No display paths are set here, so the monitor stays unmarked unless a test adds some.
  fake.monitors.push_back({path, 10});
  return fake;
}

std::string lower(std::string text) { return device::ascii_lower(text); }

TEST(DeviceSnapshotMonitors, BuiltInMarkingFollowsTheOutputTechnology) {
  constexpr std::uint32_t kHdmi = 5;
  struct Case {
    const char* name;
    std::vector<FakeDisplayPath> paths;
    bool built_in;
  };
  const std::string panel_lower = lower(kPanelPath);
  // Each case replaces the display paths of the one monitor. A path marks it only if it equals the
  // monitor path apart from ASCII case, has an internal, DisplayPort-embedded or UDI-embedded
  // technology, and has a zero name status. LVDS and HDMI do not mark it.
  const std::vector<Case> cases = {
      {"internal, other letter case", {{1, panel_lower, device::kOutputInternal}}, true},
      {"LVDS", {{1, panel_lower, device::kOutputLvds}}, false},
      {"DisplayPort embedded", {{1, panel_lower, device::kOutputDisplayPortEmbedded}}, true},
      {"UDI embedded", {{1, panel_lower, device::kOutputUdiEmbedded}}, true},
      {"HDMI", {{1, panel_lower, kHdmi}}, false},
      {"internal then external", {{1, panel_lower, device::kOutputInternal}, {2, kPanelPath, kHdmi}}, true},
      {"external then internal", {{1, kPanelPath, kHdmi}, {2, panel_lower, device::kOutputInternal}}, true},
      {"another monitor only", {{1, lower(kExternalPath), device::kOutputInternal}}, false},
      {"no paths", {}, false},
      {"target without a name", {{3, panel_lower, device::kOutputInternal, 31}}, false},
      {"empty target path", {{1, "", device::kOutputInternal}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceFacade fake = one_monitor();
    fake.display_paths = c.paths;
    const DeviceSnapshot snapshot = take_device_snapshot(fake);
    ASSERT_EQ(snapshot.monitors.size(), 1u);
    EXPECT_EQ(snapshot.monitors[0].path, kPanelPath);
    EXPECT_EQ(snapshot.monitors[0].built_in, c.built_in);
    EXPECT_EQ(snapshot.monitors[0].edid, sample_edid());
    // A first query that succeeds ends the step, even when there are no paths at all.
    EXPECT_EQ(fake.queries, 1);
    EXPECT_EQ(fake.open_sets, 0);
    EXPECT_EQ(fake.open_keys, 0);
  }
}

TEST(DeviceSnapshotMonitors, TargetWithoutANameIsLoggedAtDebugAndSkipped) {
  LogCapture capture;
  FakeDeviceFacade fake = one_monitor();
  // Target 3's name read fails with -5 and is only logged at debug. Target 4 still marks the
  // monitor, so one failed name does not stop the scan.
  fake.display_paths = {{3, lower(kPanelPath), device::kOutputInternal, -5},
                        {4, lower(kPanelPath), device::kOutputDisplayPortEmbedded}};
  const DeviceSnapshot snapshot = take_device_snapshot(fake);
  ASSERT_EQ(snapshot.monitors.size(), 1u);
  EXPECT_TRUE(snapshot.monitors[0].built_in);
  EXPECT_EQ(count_exact(capture, "DEBUG", "No target name for display target 3: status -5"), 1u);
  EXPECT_EQ(count_level(capture, "WARN"), 0u);
}

TEST(DeviceSnapshotMonitors, DisplayConfigurationRetriesATooSmallBufferThreeTimesAtMost) {
  struct Case {
    std::deque<std::int32_t> statuses;
    int queries;
    bool built_in;
    std::size_t warnings;
  };
  // Each status answers one query. Three 122s in a row use up the retries, so the trailing 0 is
  // never reached and the warning is logged. With two 122s and then 0, the third query succeeds.
  const std::vector<Case> cases = {
      {{122, 122, 122, 0}, 3, false, 1},
      {{122, 122, 0}, 3, true, 0},
      {{122, 0}, 2, true, 0},
      {{}, 1, true, 0},
  };
  const std::string warning = "The display configuration kept changing; built-in monitors are not marked";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queries);
    LogCapture capture;
    FakeDeviceFacade fake = one_monitor();
    // Node 11 has no EDID bytes, which adds one more warning to each run. The display path matches
    // only the panel.
    fake.monitors.push_back({kExternalPath, 11});
    fake.display_paths = {{1, kPanelPath, device::kOutputInternal}};
    fake.query_statuses = c.statuses;
    const DeviceSnapshot snapshot = take_device_snapshot(fake);
    EXPECT_EQ(fake.queries, c.queries);
    ASSERT_EQ(snapshot.monitors.size(), 2u);
    EXPECT_EQ(snapshot.monitors[0].built_in, c.built_in);
    EXPECT_FALSE(snapshot.monitors[1].built_in);
    EXPECT_EQ(count_exact(capture, "WARN", warning), c.warnings);
    EXPECT_EQ(count_level(capture, "WARN"), c.warnings + 1);  // the second monitor's missing key
  }
}

TEST(DeviceSnapshotMonitors, DisplayConfigurationFailuresLeaveMonitorsUnmarked) {
  {
    LogCapture capture;
    FakeDeviceFacade fake = one_monitor();
    fake.display_paths = {{1, kPanelPath, device::kOutputInternal}};
    // A failed sizes query stops the step before any query is made.
    fake.sizes_status = 87;
    const DeviceSnapshot snapshot = take_device_snapshot(fake);
    ASSERT_EQ(snapshot.monitors.size(), 1u);
    EXPECT_FALSE(snapshot.monitors[0].built_in);
    EXPECT_EQ(fake.queries, 0);
    EXPECT_EQ(count_exact(capture, "WARN", "Could not get the display configuration sizes: status 87"), 1u);
  }
  {
    LogCapture capture;
    FakeDeviceFacade fake = one_monitor();
    fake.display_paths = {{1, kPanelPath, device::kOutputInternal}};
    // 31 is not the too-small status, so no second query follows.
    fake.query_statuses = {31};
    const DeviceSnapshot snapshot = take_device_snapshot(fake);
    ASSERT_EQ(snapshot.monitors.size(), 1u);
    EXPECT_FALSE(snapshot.monitors[0].built_in);
    EXPECT_EQ(fake.queries, 1);
    EXPECT_EQ(count_exact(capture, "WARN", "Could not query the display configuration: status 31"), 1u);
  }
}

TEST(DeviceSnapshotMonitors, MonitorSetThatCannotBeOpenedLeavesTheOtherListsFilled) {
  LogCapture capture;
  FakeDeviceFacade fake = one_monitor();
  fake.monitor_set_error = 5;
  fake.display_paths = {{1, kPanelPath, device::kOutputInternal}};
  fake.node(20).instance_id = "USB\\VID_0BDA&PID_0411\\5&2A35B2D5&0&4";
  fake.hubs.push_back({"\\\\?\\USB#VID_0BDA&PID_0411#5&2a35b2d5&0&4#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", 20});
  fake.node(30).instance_id = "USB4\\{D1A3C9A2-0001}\\7";
  fake.usb4.push_back(30);

  const DeviceSnapshot snapshot = take_device_snapshot(fake);
  EXPECT_TRUE(snapshot.monitors.empty());
  // With no monitor set, the display configuration is never queried, yet the hub and USB4 lists
  // are still read.
  EXPECT_EQ(fake.queries, 0);
  EXPECT_EQ(snapshot.usb_hubs.size(), 1u);
  EXPECT_EQ(snapshot.usb4_devices.size(), 1u);
  EXPECT_EQ(count_exact(capture, "WARN", "Could not list monitors: " + os_error_text(5)), 1u);
  EXPECT_EQ(fake.open_sets, 0);
}

TEST(DeviceSnapshotMonitors, EdidFailuresLeaveTheMonitorListedWithoutEdid) {
  struct Case {
    const char* name;
    void (*setup)(FakeNode&);
    std::string warning;
  };
  const std::string path = kExternalPath;
  // Each case breaks one stage of the EDID read on node 10: the key open, the value type, the
  // value size, the value status or the data read. The monitor is still listed, and exactly one
  // warning is logged.
  const std::vector<Case> cases = {
      {"key cannot be opened", [](FakeNode& n) { n.key_error = 2; },
       "Could not open the registry key of monitor " + path + ": " + os_error_text(2)},
      {"string value", [](FakeNode& n) { n.edid_type = 1; }, "Monitor " + path + " has no EDID value (status 0, type 1)"},
      {"empty value", [](FakeNode& n) { n.edid.clear(); }, "Monitor " + path + " has no EDID value (status 0, type 3)"},
      {"missing value",
       [](FakeNode& n) {
         n.edid_info_status = 2;
         n.edid_type = 0;
       },
       "Monitor " + path + " has no EDID value (status 2, type 0)"},
      {"read fails", [](FakeNode& n) { n.edid_read_status = 234; },
       "Could not read the EDID of monitor " + path + " (status 234)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    FakeDeviceFacade fake = one_monitor(path);
    c.setup(fake.node(10));
    const DeviceSnapshot snapshot = take_device_snapshot(fake);
    ASSERT_EQ(snapshot.monitors.size(), 1u);
    EXPECT_EQ(snapshot.monitors[0].path, path);
    EXPECT_FALSE(snapshot.monitors[0].edid.has_value());
    EXPECT_EQ(count_exact(capture, "WARN", c.warning), 1u);
    EXPECT_EQ(count_level(capture, "WARN"), 1u);
    EXPECT_EQ(fake.open_keys, 0);
    EXPECT_EQ(fake.open_sets, 0);
  }
}

TEST(DeviceSnapshotMonitors, EdidIsCutToTheSizeReturned) {
  FakeDeviceFacade fake = one_monitor();
  // The EDID becomes 256 bytes. All of them come back, so the length follows returned_size and not
  // the first 128 bytes.
  fake.node(10).edid.resize(256, 0xAB);
  const DeviceSnapshot snapshot = take_device_snapshot(fake);
  ASSERT_EQ(snapshot.monitors.size(), 1u);
  ASSERT_TRUE(snapshot.monitors[0].edid.has_value());
  EXPECT_EQ(snapshot.monitors[0].edid->size(), 256u);
}

TEST(DeviceSnapshotMonitors, InterfaceWhoseDetailFailsIsSkippedAndTheNextIsRead) {
  LogCapture capture;
  FakeDeviceFacade fake = one_monitor();
  // BROKEN fails the detail read, and NOSIZE fails the size query with 1784. TINY's needed size of
  // 4 is rejected and logged with 122. Each is skipped with one warning, and enumeration goes on.
  fake.monitors.push_back({"\\\\?\\DISPLAY#BROKEN#1", 11, false, true});
  fake.monitors.push_back({"\\\\?\\DISPLAY#NOSIZE#2", 12, true, false});
  fake.monitors.push_back({"\\\\?\\DISPLAY#TINY#3", 14, false, false, 4});
  fake.monitors.push_back({kExternalPath, 13});
  fake.node(11).edid = sample_edid();
  fake.node(12).edid = sample_edid();
  fake.node(13).edid = sample_edid();
  const DeviceSnapshot snapshot = take_device_snapshot(fake);
  ASSERT_EQ(snapshot.monitors.size(), 2u);
  EXPECT_EQ(snapshot.monitors[0].path, kPanelPath);
  EXPECT_EQ(snapshot.monitors[1].path, kExternalPath);
  EXPECT_EQ(count_exact(capture, "WARN", "Could not read the interface detail: " + os_error_text(1784)), 1u);
  EXPECT_EQ(count_exact(capture, "WARN", "Could not get the interface detail size: " + os_error_text(1784)), 1u);
  EXPECT_EQ(count_exact(capture, "WARN", "Could not get the interface detail size: " + os_error_text(122)), 1u);
  EXPECT_EQ(count_level(capture, "WARN"), 3u);
}

TEST(DeviceSnapshotMonitors, NoSetOrKeyStaysOpenWhenAStepThrows) {
  // Each run throws from one named operation. The tree reaches every step: a monitor, a hub whose
  // parent has the USB class, and a USB4 router with two children.
  const char* operations[] = {"open_interface_set", "display_config_sizes", "query_display_config", "target_name", "enum_interface",
                              "interface_detail_size", "interface_detail", "open_device_key", "query_value_info",
                              "query_value", "instance_id", "parent", "device_id", "property_size", "property",
                              "enum_device", "property_key_count", "property_keys", "child", "sibling",
                              "node_property_size", "node_property", "open_enumerator_set"};
  for (const char* operation : operations) {
    SCOPED_TRACE(operation);
    FakeDeviceFacade fake = one_monitor();
    fake.display_paths = {{1, kPanelPath, device::kOutputInternal}};
    fake.node(1).instance_id = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";
    fake.node(1).properties.push_back({device::kDeviceClass, device::kPropTypeString, string_bytes("USB")});
    fake.link(1, 20);
    fake.node(20).instance_id = "USB\\VID_0BDA&PID_0411\\5&2A35B2D5&0&4";
    fake.node(20).properties.push_back({device::kDeviceName, device::kPropTypeString, string_bytes("Hub")});
    fake.hubs.push_back({"\\\\?\\USB#VID_0BDA&PID_0411#x#{f18a0e88}", 20});
    fake.node(30).instance_id = "USB4\\{D1A3C9A2-0001}\\7";
    fake.node(30).properties.push_back(
        {{device::kUsb4RouterProperties, 2}, device::kPropTypeUint64, u64_bytes(0x1234)});
    // Two children let both child and sibling run, and only child 31 has a class property.
    fake.link(30, 31);
    fake.link(30, 32);
    fake.node(31).properties.push_back({device::kDeviceClass, device::kPropTypeString, string_bytes("USB")});
    fake.usb4.push_back(30);
    fake.throw_on = operation;
    // The exception reaches the caller, yet every set and key must already be destroyed.
    EXPECT_ANY_THROW(take_device_snapshot(fake));
    EXPECT_EQ(fake.open_sets, 0);
    EXPECT_EQ(fake.open_keys, 0);
  }
}

TEST(DeviceSnapshotText, PropertyTextEdgeCases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  };
  // Text stops at the first NUL unit, and an odd trailing byte is dropped. Input with no text left
  // yields nullopt. An unpaired surrogate becomes the UTF-8 replacement character.
  const std::vector<Case> cases = {
      {"plain", string_bytes("Generic USB Hub"), "Generic USB Hub"},
      {"no terminating NUL", utf16le(u"Dock"), "Dock"},
      {"odd last byte ignored", {'A', 0, 'B', 0, 'C'}, "AB"},
      {"only NUL units", {0, 0, 0, 0}, std::nullopt},
      {"empty", {}, std::nullopt},
      {"one byte", {'A'}, std::nullopt},
      {"cut at the first NUL", {'A', 0, 0, 0, 'B', 0}, "A"},
      {"non-ASCII", string_bytes("Écran €"), "Écran €"},
      {"surrogate pair", utf16le(u"\U0001F5A5"), "\U0001F5A5"},
      {"lone high surrogate", {0x3D, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},
      {"lone low surrogate", {0x00, 0xDC}, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device::property_text(c.bytes), c.text);
  }
}

TEST(DeviceSnapshotText, CaseFoldingIsAsciiOnly) {
  // Only ASCII letters change; É and é pass through, so multi-byte UTF-8 sequences are never
  // altered.
  EXPECT_EQ(device::ascii_lower("\\\\?\\DISPLAY#ÉCRAN#{ABC}"), "\\\\?\\display#Écran#{abc}");
  EXPECT_EQ(device::ascii_upper("usb4\\root_device_router\\é"), "USB4\\ROOT_DEVICE_ROUTER\\é");
}

}  // namespace
}  // namespace korvel::testing
