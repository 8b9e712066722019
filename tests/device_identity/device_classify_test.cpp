/*
 * Tests how a DeviceSnapshot of monitors, USB4 devices and USB hubs is classified and then
 * reported. classify_devices turns the snapshot into a ScanResult: identified devices with keys,
 * skipped devices with reasons, and a count of unreadable external monitors. format_scan_report
 * renders that result as a header line plus one indented line per entry. The helpers below build
 * snapshot entries and EDID blocks, and line() lets expected reports write the separator as " --
 * ". The cases cover the golden report, elapsed-time rounding, escaping of device-supplied text,
 * the monitor EDID matrix, Thunderbolt docks and drives, hub chains, and output order.
 */
#include "device_identity/device_classify.hpp"

#include "device_identity/edid_block.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>

namespace korvel {

void PrintTo(const IdentifiedDevice& d, std::ostream* os) {
  *os << "{" << d.key << ", " << d.name.value_or("<none>") << ", " << d.serial_text.value_or("<none>")
      << ", dock=" << d.dock << ", unique=" << d.unique << "}";
}
// Lets gtest print a failing SkippedDevice as its label and reason.
void PrintTo(const SkippedDevice& d, std::ostream* os) { *os << "{" << d.label << ", " << d.reason << "}"; }

// Compares all five fields so EXPECT_EQ can compare whole result vectors. It lives in namespace
// korvel so that argument-dependent lookup finds it for the vector comparison.
bool operator==(const IdentifiedDevice& a, const IdentifiedDevice& b) {
  return a.key == b.key && a.name == b.name && a.serial_text == b.serial_text && a.dock == b.dock &&
         a.unique == b.unique;
}
bool operator==(const SkippedDevice& a, const SkippedDevice& b) { return a.label == b.label && a.reason == b.reason; }

namespace {

using namespace std::chrono_literals;
using testing::Edid;

// The em dash that separates a device line's parts.
constexpr std::string_view kDash = "\xE2\x80\x94";

// Copies text character by character and turns every " -- " into space, em dash, space. For
// example, "a -- b" becomes "a " + kDash + " b".
std::string line(std::string_view text) {
  // Test texts write the separator as " -- " for readability.
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Near the end of text, substr yields fewer than four characters, so the comparison simply
    // fails and the remaining characters are copied as they are.
    if (text.substr(i, 4) == " -- ") {
      out += " ";
      out += kDash;
      out += " ";
      // Skips the whole four-character marker so its spaces are not copied a second time.
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// built_in defaults to false, so callers get an external output unless they say otherwise.
MonitorInfo monitor(std::string path, std::optional<Edid> edid, bool built_in = false) {
  return MonitorInfo{std::move(path), std::move(edid), built_in};
}

// An instance id as Windows forms it for a USB device, letters upper case.
std::string fmt_id(std::uint16_t vid, std::uint16_t pid, std::string_view serial) {
  // {:04X} pads each id to four upper-case hex digits. For example, 0x1A2B, 0x0C3D and "ABC123"
  // give USB\VID_1A2B&PID_0C3D\ABC123, the exact string the golden test lists as the second hub's
  // ancestor.
  return fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", vid, pid, serial);
}

// Builds a hub whose instance id comes from vid, pid and serial. The tests list ancestors nearest
// first and end with the root controller.
UsbHubInfo hub(std::uint16_t vid, std::uint16_t pid, std::string serial, std::vector<std::string> ancestors = {},
               std::optional<std::string> name = std::nullopt) {
  UsbHubInfo info;
  info.instance_id = fmt_id(vid, pid, serial);
  info.serial = std::move(serial);
  info.ancestor_ids = std::move(ancestors);
  info.name = std::move(name);
  info.vid = vid;
  info.pid = pid;
  return info;
}

// id is nullopt for a device without a Thunderbolt ID, and is_drive marks a drive rather than a
// dock.
Usb4DeviceInfo usb4(std::optional<std::uint64_t> id, std::string instance_id, std::optional<std::string> name,
                    bool is_drive = false) {
  return Usb4DeviceInfo{id, std::move(instance_id), std::move(name), is_drive};
}

// The monitor of the report example: bytes 8-15 = 12 34 78 56 01 02 03 04, name "Panel 27",
// serial text "AB12".
Edid panel_27() {
  // The classified key keeps the two big-endian bytes 12 34 as written and prints the
  // little-endian product and serial reversed, giving m:1234:5678:04030201.
  Edid edid = testing::bare_edid(0x1234, 0x5678, 0x04030201);
  // Puts the name descriptor at offset 54 and the serial text descriptor at offset 72, then
  // recomputes the checksum over the edited block.
  testing::put_descriptor(edid, 54, 0xFC, "Panel 27");
  testing::put_descriptor(edid, 72, 0xFF, "AB12");
  testing::fix_checksum(edid);
  return edid;
}

// Serves only as the monitor's path; the golden case never prints it because the monitor is
// identified.
const std::string kMonitorPath = "\\\\?\\DISPLAY#DEL40C4#5&2a0b1c3&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";

// The second hub names the first hub's instance id as an ancestor, so it is skipped as "behind
// another dock". The header counts only the two identified entries, and 8'400'000'000 ns is
// printed as "8.4 s".
TEST(ScanReport, GoldenExample) {
  DeviceSnapshot snapshot;
  snapshot.monitors.push_back(monitor(kMonitorPath, panel_27()));
  const std::string upstream = "USB\\VID_1A2B&PID_0C3D\\ABC123";
  snapshot.usb_hubs.push_back(hub(0x1A2B, 0x0C3D, "ABC123", {"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0"}, "Hub One"));
  snapshot.usb_hubs.push_back(hub(0x1A2B, 0x0C3E, "XYZ789", {upstream, "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0"}));

  const ScanResult result = classify_devices(snapshot);
  EXPECT_EQ(result.unreadable_monitors, 0u);
  EXPECT_EQ(format_scan_report(ScanTrigger::PlugIn, 8'400'000'000ns, result),
            line("Device scan (trigger: plug-in, 8.4 s after last event): 2 devices\n"
                 "  monitor -- m:1234:5678:04030201 -- Panel 27 -- serial AB12 -- unique\n"
                 "  dock -- usb:1a2b:0c3d:ABC123 -- Hub One -- serial ABC123 -- unique\n"
                 "  skipped: USB hub 1a2b:0c3e (behind another dock)"));
}

// With no elapsed time, the header drops the parenthetical part. With nothing identified or
// skipped, the report is the header alone with no trailing newline.
TEST(ScanReport, EmptySnapshotAtStartIsTheHeaderAlone) {
  EXPECT_EQ(format_scan_report(ScanTrigger::Start, std::nullopt, classify_devices({})),
            "Device scan (trigger: start): 0 devices");
}

// Elapsed time is rounded to one decimal of seconds. Both 60.049999999 s and 59.96 s print as
// 60.0, and 123 ms prints as 0.1.
TEST(ScanReport, TriggerTextsAndElapsedRounding) {
  const ScanResult empty;
  EXPECT_EQ(scan_trigger_text(ScanTrigger::PlugIn), "plug-in");
  EXPECT_EQ(format_scan_report(ScanTrigger::Unplug, 8'000'000'000ns, empty),
            "Device scan (trigger: unplug, 8.0 s after last event): 0 devices");
  EXPECT_EQ(format_scan_report(ScanTrigger::Wake, 60'049'999'999ns, empty),
            "Device scan (trigger: wake, 60.0 s after last event): 0 devices");
  EXPECT_EQ(format_scan_report(ScanTrigger::Wake, 59'960'000'000ns, empty),
            "Device scan (trigger: wake, 60.0 s after last event): 0 devices");
  EXPECT_EQ(format_scan_report(ScanTrigger::PlugIn, 0ns, empty),
            "Device scan (trigger: plug-in, 0.0 s after last event): 0 devices");
  EXPECT_EQ(format_scan_report(ScanTrigger::PlugIn, 123ms, empty),
            "Device scan (trigger: plug-in, 0.1 s after last event): 0 devices");
}

// The count and its singular form depend only on identified entries, so two skipped hubs still
// leave "1 device". A dock with no name and no serial prints just its key and uniqueness.
TEST(ScanReport, OneDeviceIsSingularWhateverIsSkipped) {
  ScanResult result;
  result.identified.push_back({"tb:1f", std::nullopt, std::nullopt, true, true});
  result.skipped.push_back({"USB hub 0001:0002", "no real serial"});
  result.skipped.push_back({"USB hub 0001:0003", "no real serial"});
  EXPECT_EQ(format_scan_report(ScanTrigger::Start, std::nullopt, result),
            line("Device scan (trigger: start): 1 device\n"
                 "  dock -- tb:1f -- unique\n"
                 "  skipped: USB hub 0001:0002 (no real serial)\n"
                 "  skipped: USB hub 0001:0003 (no real serial)"));
}

// Serial number 0 with no serial text leaves the key without a serial part. The device is then
// reported "not unique", but its name is still shown.
TEST(ScanReport, MonitorWithoutSerialIsNotUnique) {
  DeviceSnapshot snapshot;
  Edid edid = testing::bare_edid(0x1234, 0x5678, 0);
  testing::put_descriptor(edid, 54, 0xFC, "Panel 27");
  snapshot.monitors.push_back(monitor(kMonitorPath, edid));
  EXPECT_EQ(format_scan_report(ScanTrigger::Start, std::nullopt, classify_devices(snapshot)),
            line("Device scan (trigger: start): 1 device\n"
                 "  monitor -- m:1234:5678 -- Panel 27 -- not unique"));
}

TEST(ScanReport, DeviceTextsStayOnTheirLine) {
  // Names and serials come from the devices: a line break in one must not start a line of its own.
  ScanResult result;
  result.identified.push_back({"usb:0001:0002:A\nB", "Hub\r\n  skipped: forged (x)", "A\nB", true, true});
  result.skipped.push_back({"Thunderbolt device Dock\x01", "drive, not a dock"});
  EXPECT_EQ(format_scan_report(ScanTrigger::Start, std::nullopt, result),
            line("Device scan (trigger: start): 1 device\n"
                 "  dock -- usb:0001:0002:A\\nB -- Hub\\r\\n  skipped: forged (x) -- serial A\\nB -- unique\n"
                 "  skipped: Thunderbolt device Dock\\u{1} (drive, not a dock)"));
}

// The monitor matrix: EDID valid, absent or unreadable, each on a built-in and an external output.
struct MonitorCase {
  // Used as the suffix of each generated test name.
  const char* name;
  std::optional<Edid> edid;
  bool built_in;
  std::vector<IdentifiedDevice> identified;
  std::vector<SkippedDevice> skipped;
  // Expected value of unreadable_monitors for the single monitor in the case.
  std::uint32_t unreadable;
};

class MonitorMatrix : public ::testing::TestWithParam<MonitorCase> {};

// Each case holds one monitor at path "PATH", so an unnamed skipped monitor is labelled "monitor
// PATH".
TEST_P(MonitorMatrix, Classifies) {
  DeviceSnapshot snapshot;
  snapshot.monitors.push_back(monitor("PATH", GetParam().edid, GetParam().built_in));
  const ScanResult result = classify_devices(snapshot);
  EXPECT_EQ(result.identified, GetParam().identified);
  EXPECT_EQ(result.skipped, GetParam().skipped);
  EXPECT_EQ(result.unreadable_monitors, GetParam().unreadable);
}

// Has no descriptors and serial number 7, so it identifies as m:1234:5678:00000007 with no name
// and no serial text, yet still counts as unique.
Edid nameless() { return testing::bare_edid(0x1234, 0x5678, 7); }
// Zeroing byte 1 breaks the fixed header, so parsing fails even though the rest of the block is
// valid.
Edid bad_header() {
  Edid edid = panel_27();
  edid[1] = 0;
  return edid;
}
// One byte short of the 128-byte base block, so parsing fails on length.
Edid too_short() {
  Edid edid = panel_27();
  edid.resize(127);
  return edid;
}

// A built-in output is always skipped as "built-in screen", whatever its EDID. It is labelled by
// the EDID name when one parses and by its path otherwise, and it never adds to the unreadable
// count. An external output with an absent, bad-header, short or empty EDID is skipped as
// "identity not readable yet" and counts 1. Monitors that are identified have dock set to false.
INSTANTIATE_TEST_SUITE_P(
    Table, MonitorMatrix,
    ::testing::Values(
        MonitorCase{"ValidExternal", panel_27(), false, {{"m:1234:5678:04030201", "Panel 27", "AB12", false, true}}, {}, 0},
        MonitorCase{"ValidBuiltInLabelledByName", panel_27(), true, {}, {{"monitor Panel 27", "built-in screen"}}, 0},
        MonitorCase{"ValidBuiltInWithoutName", nameless(), true, {}, {{"monitor PATH", "built-in screen"}}, 0},
        MonitorCase{"ValidExternalWithoutName", nameless(), false, {{"m:1234:5678:00000007", std::nullopt, std::nullopt, false, true}}, {}, 0},
        MonitorCase{"AbsentExternal", std::nullopt, false, {}, {{"monitor PATH", "identity not readable yet"}}, 1},
        MonitorCase{"AbsentBuiltIn", std::nullopt, true, {}, {{"monitor PATH", "built-in screen"}}, 0},
        MonitorCase{"BadHeaderExternal", bad_header(), false, {}, {{"monitor PATH", "identity not readable yet"}}, 1},
        MonitorCase{"BadHeaderBuiltIn", bad_header(), true, {}, {{"monitor PATH", "built-in screen"}}, 0},
        MonitorCase{"TooShortExternal", too_short(), false, {}, {{"monitor PATH", "identity not readable yet"}}, 1},
        MonitorCase{"TooShortBuiltIn", too_short(), true, {}, {{"monitor PATH", "built-in screen"}}, 0},
        MonitorCase{"EmptyEdidExternal", Edid{}, false, {}, {{"monitor PATH", "identity not readable yet"}}, 1}),
    [](const ::testing::TestParamInfo<MonitorCase>& info) { return std::string(info.param.name); });

// A and C are unreadable external monitors, giving the count of 2. D has no EDID but is built in,
// so it is not counted. The skipped entries keep the input order A, C, D.
TEST(ClassifyDevices, CountsEveryUnreadableExternalMonitorAndKeepsOrder) {
  DeviceSnapshot snapshot;
  snapshot.monitors = {monitor("A", std::nullopt), monitor("B", panel_27()), monitor("C", bad_header()),
                       monitor("D", std::nullopt, true), monitor("E", panel_27())};
  const ScanResult result = classify_devices(snapshot);
  EXPECT_EQ(result.unreadable_monitors, 2u);
  // Two monitors with the same key are two entries: nothing is merged.
  ASSERT_EQ(result.identified.size(), 2u);
  // B and E carry identical EDIDs, and both entries are kept with the same key.
  EXPECT_EQ(result.identified[0].key, result.identified[1].key);
  EXPECT_EQ(result.skipped, (std::vector<SkippedDevice>{{"monitor A", "identity not readable yet"},
                                                        {"monitor C", "identity not readable yet"},
                                                        {"monitor D", "built-in screen"}}));
}

// USB4 instance ids that the hub tests below reuse as hub ancestors.
const std::string kTbDockId = "USB4\\VID_8087&PID_0B26\\6&1F2E3D4C&0&0";
const std::string kTbDriveId = "USB4\\VID_1234&PID_0001\\6&AAAA&0&0";
const std::string kTbNoIdId = "USB4\\VID_1234&PID_0002\\6&BBBB&0&0";

// The drive is skipped even though it has an id. 0x00AB12CD34EF5678 becomes tb:ab12cd34ef5678:
// lower-case hex with no leading zeros. A device without an id is labelled by its name when it has
// one and by its instance id otherwise.
TEST(ClassifyDevices, Usb4DriveDockAndNoId) {
  DeviceSnapshot snapshot;
  snapshot.usb4_devices = {usb4(0x1F, kTbDriveId, "Fast SSD", true), usb4(0x00AB12CD34EF5678, kTbDockId, "TB Dock"),
                           usb4(std::nullopt, kTbNoIdId, std::nullopt), usb4(std::nullopt, "USB4\\X", "Named")};
  const ScanResult result = classify_devices(snapshot);
  EXPECT_EQ(result.identified,
            (std::vector<IdentifiedDevice>{{"tb:ab12cd34ef5678", "TB Dock", std::nullopt, true, true}}));
  EXPECT_EQ(result.skipped,
            (std::vector<SkippedDevice>{{"Thunderbolt device Fast SSD", "drive, not a dock"},
                                        {"Thunderbolt device " + kTbNoIdId, "no Thunderbolt ID, identified through its USB hub"},
                                        {"Thunderbolt device Named", "no Thunderbolt ID, identified through its USB hub"}}));
  EXPECT_EQ(format_scan_report(ScanTrigger::Start, std::nullopt, result),
            line("Device scan (trigger: start): 1 device\n"
                 "  dock -- tb:ab12cd34ef5678 -- TB Dock -- unique\n"
                 "  skipped: Thunderbolt device Fast SSD (drive, not a dock)\n"
                 "  skipped: Thunderbolt device " + kTbNoIdId + " (no Thunderbolt ID, identified through its USB hub)\n"
                 "  skipped: Thunderbolt device Named (no Thunderbolt ID, identified through its USB hub)"));
}

// Folds only ASCII A-Z, to show that ancestor matching ignores letter case.
std::string lower(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// A hub with the dock among its ancestors, matched regardless of case and at any depth, is skipped
// as "inside a Thunderbolt dock". This applies even when its serial is fake, so for these hubs the
// dock check decides before the serial check. Hubs under the drive or under the device without an
// id are identified by their own serials. Skipped USB4 devices come before skipped hubs.
TEST(ClassifyDevices, HubsInsideThunderboltDocks) {
  DeviceSnapshot snapshot;
  snapshot.usb4_devices = {usb4(0x1F, kTbDockId, "TB Dock"), usb4(0x20, kTbDriveId, "SSD", true),
                           usb4(std::nullopt, kTbNoIdId, std::nullopt)};
  snapshot.usb_hubs = {
      // The parent's id differs from the dock's only in letter case; its serial is not even real.
      hub(0x8087, 0x0B40, "5&1&0", {lower(kTbDockId), "PCI\\ROOT"}),
      // A grandchild of the dock with a real serial is still inside it.
      hub(0x2109, 0x0817, "000000001", {"USB\\VID_8087&PID_0B40\\5&1&0", kTbDockId}),
      // Below the drive: an ordinary hub with a real serial.
      hub(0x05E3, 0x0610, "DRV1", {kTbDriveId}),
      // Below the USB4 device without id: identified by its own serial.
      hub(0x05E3, 0x0626, "NOID42", {kTbNoIdId}, "Generic Hub"),
  };
  const ScanResult result = classify_devices(snapshot);
  EXPECT_EQ(result.identified,
            (std::vector<IdentifiedDevice>{{"tb:1f", "TB Dock", std::nullopt, true, true},
                                           {"usb:05e3:0610:DRV1", std::nullopt, "DRV1", true, true},
                                           {"usb:05e3:0626:NOID42", "Generic Hub", "NOID42", true, true}}));
  const std::string no_id_reason = "no Thunderbolt ID, identified through its USB hub";
  EXPECT_EQ(result.skipped,
            (std::vector<SkippedDevice>{{"Thunderbolt device SSD", "drive, not a dock"},
                                        {"Thunderbolt device " + kTbNoIdId, no_id_reason},
                                        {"USB hub 8087:0b40", "inside a Thunderbolt dock"},
                                        {"USB hub 2109:0817", "inside a Thunderbolt dock"}}));
}

// A hub is skipped as "behind another dock" when any ancestor is an identified hub, whatever the
// depth or letter case. A serial that is not real is reported before that check, as hub 0bda:0411
// shows. An ancestor with a fake serial is not a dock, so BEHINDFAKE is identified. The last
// serial loses its surrounding white space but keeps its letter case in the key.
TEST(ClassifyDevices, HubSerialsAndChains) {
  const std::string root = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";
  const std::string upstream_id = "USB\\VID_1A2B&PID_0C3D\\ABC123";
  DeviceSnapshot snapshot;
  snapshot.usb_hubs = {
      hub(0x1A2B, 0x0C3D, "ABC123", {root}, "Hub One"),                              // identified
      hub(0x1A2B, 0x0C3E, "XYZ789", {lower(upstream_id), root}),                     // behind it, any case
      hub(0x1A2B, 0x0C3F, "DEEP1", {"USB\\X\\5&0&1", upstream_id, root}),             // further down, still behind
      hub(0x045E, 0x0001, "MSFT30ABC", {root}),                                      // no real serial
      hub(0x0BDA, 0x5411, "5&2A3B&0&2", {root}),                                     // no real serial
      hub(0x0BDA, 0x0411, "0000", {"USB\\VID_1A2B&PID_0C3E\\XYZ789", upstream_id}),  // serial checked first
      hub(0x0BDA, 0x5412, "BEHINDFAKE", {"USB\\VID_0BDA&PID_5411\\5&2A3B&0&2", root}),  // a fake dock hides nothing
      hub(0x1A2B, 0x0D00, "\tSPACED\xC2\xA0", {root}),                                // serial trimmed, case kept
  };
  // The second hub lists its parent's id lower-cased; the hub helper builds ids upper-case.
  const ScanResult result = classify_devices(snapshot);
  EXPECT_EQ(result.identified,
            (std::vector<IdentifiedDevice>{{"usb:1a2b:0c3d:ABC123", "Hub One", "ABC123", true, true},
                                           {"usb:0bda:5412:BEHINDFAKE", std::nullopt, "BEHINDFAKE", true, true},
                                           {"usb:1a2b:0d00:SPACED", std::nullopt, "SPACED", true, true}}));
  EXPECT_EQ(result.skipped, (std::vector<SkippedDevice>{{"USB hub 1a2b:0c3e", "behind another dock"},
                                                        {"USB hub 1a2b:0c3f", "behind another dock"},
                                                        {"USB hub 045e:0001", "no real serial"},
                                                        {"USB hub 0bda:5411", "no real serial"},
                                                        {"USB hub 0bda:0411", "no real serial"}}));
}

// The snapshot is filled hubs first, yet the result always lists monitors, then USB4 devices, then
// hubs. Id 0x2 prints as tb:2.
TEST(ClassifyDevices, OrderIsMonitorsThenUsb4ThenHubs) {
  DeviceSnapshot snapshot;
  snapshot.usb_hubs = {hub(0x0001, 0x0002, "H1")};
  snapshot.usb4_devices = {usb4(0x2, "USB4\\A", std::nullopt)};
  snapshot.monitors = {monitor("M", panel_27())};
  const ScanResult result = classify_devices(snapshot);
  ASSERT_EQ(result.identified.size(), 3u);
  EXPECT_EQ(result.identified[0].key, "m:1234:5678:04030201");
  EXPECT_EQ(result.identified[1].key, "tb:2");
  EXPECT_EQ(result.identified[2].key, "usb:0001:0002:H1");
}

}  // namespace
}  // namespace korvel
