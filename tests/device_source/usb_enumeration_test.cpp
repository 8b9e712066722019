// The USB hub and USB4 steps over an in-memory device tree: hub ids, ancestor chains, names, the
// USB4 filter, Thunderbolt id candidates and the drive walk.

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

// Node id of the hub in the hub tests. It sits apart from root node 1, from the deep-chain nodes
// 1001 to 1040 and from the USB4 fixture's nodes, which start at 2000.
constexpr DevNode kHubNode = 500;

// A facade with one hub interface whose device has `id`, below a root node.
FakeDeviceFacade one_hub(const std::optional<std::string>& id) {
  FakeDeviceFacade fake;
  fake.node(1).instance_id = "HTREE\\ROOT\\0";
  // link(parent, child) makes the root the hub's only ancestor. So every listed hub in the table
  // below expects exactly {"HTREE\\ROOT\\0"} as its ancestor chain.
  fake.link(1, kHubNode);
  fake.node(kHubNode).instance_id = id;
  // The interface path is only what the hub set yields. The vid, pid and serial checked below all
  // come from the hub node's instance id, not from this path.
  fake.hubs.push_back({"\\\\?\\USB#HUB#1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", kHubNode});
  return fake;
}

// Ids that do not start with a USB\VID_ tag are dropped silently: the root hub, HID, empty and the
// bare "USB\\VID". Ids that do start with it but lack four hex digits for VID_ or PID_, or the
// backslash before the serial, are dropped with one warning. The serial is everything after the
// backslash that follows the ids: it may be empty, it keeps an inner backslash as in "6&1\\extra",
// and an "&MI_00" suffix before it is passed over.
TEST(UsbHubEnumeration, HubIdsAreParsedOrSkipped) {
  struct Case {
    std::string id;
    bool listed;
    std::uint16_t vid;
    std::uint16_t pid;
    std::string serial;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"USB\\VID_0BDA&PID_0411\\5&2A35B2D5&0&4", true, 0x0BDA, 0x0411, "5&2A35B2D5&0&4", false},
      {"usb\\vid_0bda&pid_04ab\\abc", true, 0x0BDA, 0x04AB, "abc", false},
      {"Usb\\Vid_17eF&Pid_a391\\000000001", true, 0x17EF, 0xA391, "000000001", false},
      {"USB\\VID_2109&PID_2817\\", true, 0x2109, 0x2817, "", false},
      {"USB\\VID_2109&PID_2817\\6&1\\extra", true, 0x2109, 0x2817, "6&1\\extra", false},
      {"USB\\VID_2109&PID_2817&MI_00\\7&2", true, 0x2109, 0x2817, "7&2", false},
      {"USB\\ROOT_HUB30\\4&1A2B3C4D&0&0", false, 0, 0, "", false},
      {"USB\\VID", false, 0, 0, "", false},
      {"", false, 0, 0, "", false},
      {"HID\\VID_046D&PID_C52B\\1", false, 0, 0, "", false},
      {"USB\\VID_0BDA&PID_04X1\\5&1", false, 0, 0, "", true},
      {"USB\\VID_0BDA&PID_04", false, 0, 0, "", true},
      {"USB\\VID_0BDA&PID_0411", false, 0, 0, "", true},
      {"USB\\VID_0BDG&PID_0411\\1", false, 0, 0, "", true},
      {"USB\\VID_0BDA\\1", false, 0, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh capture per case keeps the warning counts from adding up across iterations.
    LogCapture capture;
    FakeDeviceFacade fake = one_hub(c.id);
    const std::vector<UsbHubInfo> hubs = device::list_usb_hubs(fake);
    ASSERT_EQ(hubs.size(), c.listed ? 1u : 0u);
    if (c.listed) {
      EXPECT_EQ(hubs[0].instance_id, c.id);
      EXPECT_EQ(hubs[0].vid, c.vid);
      EXPECT_EQ(hubs[0].pid, c.pid);
      EXPECT_EQ(hubs[0].serial, c.serial);
      EXPECT_EQ(hubs[0].ancestor_ids, std::vector<std::string>{"HTREE\\ROOT\\0"});
    }
    // Both checks are needed: the first pins the exact text of the warning, the second proves no
    // other warning was logged beside it.
    EXPECT_EQ(count_exact(capture, "WARN", "Could not parse the USB hub id " + c.id), c.warned ? 1u : 0u);
    EXPECT_EQ(count_level(capture, "WARN"), c.warned ? 1u : 0u);
    // After the listing returns, the fake's open_sets counter must be back at zero for every case,
    // listed or not.
    EXPECT_EQ(fake.open_sets, 0);
  }
}

// The tag matches in any case and needs four hex digits right after it. Only its first match is
// read: in "USB\\VID_ZZZZ&VID_1234" the bad first value gives nullopt although a good one follows.
// "VID_0000" shows that a tag at the very start is found and that zero is still a value, not a
// failure.
TEST(UsbHubEnumeration, HexAfterTagReadsOnlyTheFirstOccurrence) {
  struct Case {
    std::string id;
    std::string tag;
    std::optional<std::uint16_t> value;
  };
  const std::vector<Case> cases = {
      {"USB\\VID_0BDA&PID_0411", "VID_", 0x0BDA},
      {"usb\\vid_ffff", "VID_", 0xFFFF},
      {"USB\\VID_0BD", "VID_", std::nullopt},
      {"USB\\VID_ZZZZ&VID_1234", "VID_", std::nullopt},
      {"USB\\PID_12 4", "PID_", std::nullopt},
      {"USB\\VID_0BDA", "PID_", std::nullopt},
      {"VID_0000", "VID_", 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(device::hex_after_tag(c.id, c.tag), c.value);
  }
}

TEST(UsbHubEnumeration, AncestorWalkStopsAfterThirtyTwoSteps) {
  FakeDeviceFacade fake;
  // A chain of 40 nodes above the hub: 1001 is its parent, 1040 the root.
  for (DevNode n = 1001; n <= 1040; ++n) {
    fake.node(n).instance_id = "NODE\\" + std::to_string(n);
    // link(n + 1, n) makes n + 1 the parent of n, so the chain climbs from 1001 up to 1040 at the
    // top.
    if (n < 1040) fake.link(n + 1, n);
  }
  fake.link(1001, kHubNode);
  fake.node(kHubNode).instance_id = "USB\\VID_0BDA&PID_0411\\deep";
  fake.hubs.push_back({"\\\\?\\USB#deep", kHubNode});

  const std::vector<UsbHubInfo> hubs = device::list_usb_hubs(fake);
  ASSERT_EQ(hubs.size(), 1u);
  // The walk starts at the hub's parent and keeps ids nearest first. It stops after 32 of them, so
  // 1001 through 1032 are kept and 1033 to 1040 never appear.
  ASSERT_EQ(hubs[0].ancestor_ids.size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(hubs[0].ancestor_ids[i], "NODE\\" + std::to_string(1001 + i));
}

// Node 3, between the PCI node and the hub, fails its id read. It is left out with a warning
// naming the devnode, yet the walk climbs through it, so nodes 2 and 1 still follow, nearest
// first.
TEST(UsbHubEnumeration, UnreadableAncestorIsLeftOutAndTheWalkGoesOn) {
  LogCapture capture;
  FakeDeviceFacade fake;
  fake.node(1).instance_id = "HTREE\\ROOT\\0";
  fake.link(1, 2);
  fake.node(2).instance_id = "PCI\\VEN_8086&DEV_A36D\\3&1";
  fake.link(2, 3);
  // The expected warning shows this failure reported as a raw "CONFIGRET 37" with the devnode
  // number, not through os_error_text.
  fake.node(3).cm_id_error = 37;
  fake.link(3, kHubNode);
  fake.node(kHubNode).instance_id = "USB\\VID_0BDA&PID_0411\\x";
  fake.hubs.push_back({"\\\\?\\USB#x", kHubNode});

  const std::vector<UsbHubInfo> hubs = device::list_usb_hubs(fake);
  ASSERT_EQ(hubs.size(), 1u);
  EXPECT_EQ(hubs[0].ancestor_ids, (std::vector<std::string>{"PCI\\VEN_8086&DEV_A36D\\3&1", "HTREE\\ROOT\\0"}));
  EXPECT_EQ(count_exact(capture, "WARN", "Could not read the instance id of devnode 3: CONFIGRET 37"), 1u);
}

TEST(UsbHubEnumeration, HubWithUnreadableInstanceIdIsNotListed) {
  LogCapture capture;
  FakeDeviceFacade fake = one_hub(std::nullopt);
  // Here the hub's own id read fails, so there is nothing to parse and the hub is dropped. Unlike
  // an ancestor failure, the message goes through os_error_text and names no devnode.
  fake.node(kHubNode).instance_id_error = 122;
  EXPECT_TRUE(device::list_usb_hubs(fake).empty());
  EXPECT_EQ(count_exact(capture, "WARN", "Could not read a device instance id: " + os_error_text(122)), 1u);
}

TEST(UsbHubEnumeration, HubSetThatCannotBeOpenedGivesNoHubs) {
  LogCapture capture;
  FakeDeviceFacade fake = one_hub("USB\\VID_0BDA&PID_0411\\x");
  // When the hub set itself cannot be opened, the step returns an empty list and logs one warning
  // rather than failing.
  fake.hub_set_error = 8;
  EXPECT_TRUE(device::list_usb_hubs(fake).empty());
  EXPECT_EQ(count_exact(capture, "WARN", "Could not list USB hubs: " + os_error_text(8)), 1u);
}

// The table fixes the fallback order. The bus-reported description wins when it is a non-empty
// string; otherwise the device name is used under the same rule; otherwise there is no name. A
// missing property, or one of another type, falls through silently. A failed read logs one warning
// naming the property number and still falls through.
TEST(UsbHubEnumeration, NameFallsBackFromTheBusDescriptionToTheDeviceName) {
  using device::kBusReportedDeviceDesc;
  using device::kDeviceName;
  using device::kPropTypeString;
  constexpr std::uint32_t kUint32 = 7;
  struct Case {
    const char* name;
    std::vector<FakeProperty> properties;
    std::optional<std::string> expected;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"bus description", {{kBusReportedDeviceDesc, kPropTypeString, string_bytes("USB3.0 Hub")},
                           {kDeviceName, kPropTypeString, string_bytes("Generic USB Hub")}},
       "USB3.0 Hub", ""},
      {"empty bus description", {{kBusReportedDeviceDesc, kPropTypeString, string_bytes("")},
                                 {kDeviceName, kPropTypeString, string_bytes("Generic USB Hub")}},
       "Generic USB Hub", ""},
      {"bus description not a string", {{kBusReportedDeviceDesc, kUint32, {1, 0, 0, 0}},
                                        {kDeviceName, kPropTypeString, string_bytes("Generic USB Hub")}},
       "Generic USB Hub", ""},
      {"device name only", {{kDeviceName, kPropTypeString, string_bytes("Generic USB Hub")}}, "Generic USB Hub", ""},
      {"bus description unreadable",
       {{kBusReportedDeviceDesc, kPropTypeString, string_bytes("USB3.0 Hub"), 13},
        {kDeviceName, kPropTypeString, string_bytes("Generic USB Hub")}},
       "Generic USB Hub", "Could not read device property 4: " + os_error_text(13)},
      {"device name not a string", {{kDeviceName, kUint32, {1, 0, 0, 0}}}, std::nullopt, ""},
      {"device name empty", {{kDeviceName, kPropTypeString, string_bytes("")}}, std::nullopt, ""},
      {"device name unreadable", {{kDeviceName, kPropTypeString, string_bytes("Hub"), 1167}}, std::nullopt,
       "Could not read device property 10: " + os_error_text(1167)},
      {"no name at all", {}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    FakeDeviceFacade fake = one_hub("USB\\VID_0BDA&PID_0411\\x");
    // Replacing the whole list per case means only the properties the case names exist on the hub
    // node.
    fake.node(kHubNode).properties = c.properties;
    const std::vector<UsbHubInfo> hubs = device::list_usb_hubs(fake);
    ASSERT_EQ(hubs.size(), 1u);
    EXPECT_EQ(hubs[0].name, c.expected);
    // No warning is allowed in the cases that expect none, so a missing or mistyped property must
    // never be logged.
    EXPECT_EQ(count_level(capture, "WARN"), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      EXPECT_EQ(count_exact(capture, "WARN", c.warning), 1u);
    }
  }
}

// USB4 devices: node ids from 2000, each a direct member of the enumerator's set.
class Usb4Enumeration : public ::testing::Test {
 protected:
  // Each added device takes the next node id and joins the fake's USB4 set in call order. That
  // order is the one the step returns devices in.
  DevNode add_device(const std::string& id, std::vector<FakeProperty> properties = {}) {
    const DevNode node = next_++;
    fake_.node(node).instance_id = id;
    fake_.node(node).properties = std::move(properties);
    fake_.usb4.push_back(node);
    return node;
  }

  // A chain of `depth` nodes below `top`; the last one has `device_class`.
  void add_chain(DevNode top, int depth, const std::string& device_class) {
    DevNode above = top;
    for (int level = 1; level <= depth; ++level) {
      const DevNode node = next_++;
      // Each new node becomes the child of the one before, so the chain goes straight down from
      // `top`.
      fake_.link(above, node);
      // Only the deepest node carries the class under test; the ones above say "USB". A match
      // therefore proves the walk reached exactly `depth` levels down.
      fake_.node(node).properties.push_back({device::kDeviceClass, device::kPropTypeString,
                                             string_bytes(level == depth ? device_class : "USB")});
      above = node;
    }
  }

  FakeDeviceFacade fake_;
  DevNode next_ = 2000;
};

// Router and virtual power nodes are dropped whatever the case of their id. A node whose id cannot
// be read is dropped with one warning, and the expected text shows the fake reports code 13 for an
// unset id. The kept device has a name but no router properties and no children, so it has no
// Thunderbolt id and is no drive.
TEST_F(Usb4Enumeration, RoutersAndPowerNodesAreSkipped) {
  LogCapture capture;
  add_device("USB4\\ROOT_DEVICE_ROUTER\\4&1");
  add_device("usb4\\root_device_router\\4&2");
  add_device("USB4\\VIRTUAL_POWER_PDO\\4&3");
  add_device("USB4\\Virtual_Power_Pdo\\4&4");
  // The id is reset after add_device, since add_device only takes a string.
  const DevNode unreadable = add_device("");
  fake_.node(unreadable).instance_id.reset();
  add_device("USB4\\{D1A3C9A2-0001}\\7", {{device::kDeviceName, device::kPropTypeString, string_bytes("Dock")}});

  const std::vector<Usb4DeviceInfo> devices = device::list_usb4_devices(fake_);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instance_id, "USB4\\{D1A3C9A2-0001}\\7");
  EXPECT_EQ(devices[0].name, "Dock");
  EXPECT_FALSE(devices[0].thunderbolt_id.has_value());
  EXPECT_FALSE(devices[0].is_drive);
  EXPECT_EQ(count_exact(capture, "WARN", "Could not read a device instance id: " + os_error_text(13)), 1u);
  EXPECT_EQ(count_level(capture, "WARN"), 1u);
  EXPECT_EQ(fake_.open_sets, 0);
}

// "USB4\\" is 5 characters. So 5 + 194 = 199 plus the NUL is 200 and fits, while 5 + 195 = 200
// plus the NUL is 201 and fails with the warning below. The too-long device is added first to show
// that one failure does not end the walk.
TEST_F(Usb4Enumeration, InstanceIdMustFitTwoHundredUnitsWithItsNul) {
  LogCapture capture;
  const std::string fits = "USB4\\" + std::string(194, 'A');
  const std::string too_long = "USB4\\" + std::string(195, 'B');
  add_device(too_long);
  add_device(fits);
  const std::vector<Usb4DeviceInfo> devices = device::list_usb4_devices(fake_);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].instance_id, fits);
  EXPECT_EQ(count_exact(capture, "WARN", "Could not read a device instance id: " + os_error_text(122)), 1u);
}

// Unlike a failed hub set, a failed USB4 set is logged only at debug, and no warning appears.
TEST_F(Usb4Enumeration, SetThatCannotBeOpenedIsLoggedAtDebug) {
  LogCapture capture;
  add_device("USB4\\{D1A3C9A2-0001}\\7");
  fake_.usb4_set_error = 13;
  EXPECT_TRUE(device::list_usb4_devices(fake_).empty());
  EXPECT_EQ(count_exact(capture, "DEBUG", "Could not list USB4 devices: " + os_error_text(13)), 1u);
  EXPECT_EQ(count_level(capture, "WARN"), 0u);
}

// Only 8-byte properties in the router set, of the uint64 or binary type and non-zero, are
// candidates. A single uint64 candidate wins, else a single binary one, else there is no id. So
// two numbers give way to the lone binary 0xB1, a zero number leaves binary 9 as the id, and two
// of each give nothing.
TEST_F(Usb4Enumeration, ThunderboltIdIsTheOneUnambiguousCandidate) {
  using device::kPropTypeBinary;
  using device::kPropTypeUint64;
  constexpr std::uint32_t kUint32 = 7;
  const Guid other_set{0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // Builds a property in the USB4 router property set under the given property id, type and bytes.
  auto router = [](std::uint32_t pid, std::uint32_t type, std::vector<std::uint8_t> bytes) {
    return FakeProperty{{device::kUsb4RouterProperties, pid}, type, std::move(bytes)};
  };
  struct Case {
    const char* name;
    std::vector<FakeProperty> properties;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"one number beside a binary",
       {router(2, kPropTypeBinary, u64_bytes(0xB1)), router(3, kPropTypeUint64, u64_bytes(0x8086A0B1C2D3E4F5))},
       0x8086A0B1C2D3E4F5},
      {"two numbers and one binary",
       {router(2, kPropTypeUint64, u64_bytes(1)), router(3, kPropTypeUint64, u64_bytes(2)),
        router(4, kPropTypeBinary, u64_bytes(0xB1))},
       0xB1},
      {"two of each",
       {router(2, kPropTypeUint64, u64_bytes(1)), router(3, kPropTypeUint64, u64_bytes(2)),
        router(4, kPropTypeBinary, u64_bytes(3)), router(5, kPropTypeBinary, u64_bytes(4))},
       std::nullopt},
      {"zero is never a candidate", {router(2, kPropTypeUint64, u64_bytes(0))}, std::nullopt},
      {"zero number beside a binary",
       {router(2, kPropTypeUint64, u64_bytes(0)), router(3, kPropTypeBinary, u64_bytes(9))},
       9},
      {"other property set", {FakeProperty{{other_set, 2}, kPropTypeUint64, u64_bytes(5)}}, std::nullopt},
      {"other type", {router(2, kUint32, u64_bytes(5))}, std::nullopt},
      {"wrong length", {router(2, kPropTypeBinary, std::vector<std::uint8_t>(16, 1))}, std::nullopt},
      {"unreadable router property",
       {FakeProperty{{device::kUsb4RouterProperties, 2}, kPropTypeUint64, u64_bytes(5), 31},
        router(3, kPropTypeBinary, u64_bytes(6))},
       6},
      {"no properties", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceFacade fresh;
    // The fixture's fake and node counter outlive each loop turn. Resetting both keeps devices of
    // earlier cases out of the set, so the size check of one holds and ids restart at 2000.
    fake_ = std::move(fresh);
    next_ = 2000;
    add_device("USB4\\{D1A3C9A2-0001}\\7", c.properties);
    const std::vector<Usb4DeviceInfo> devices = device::list_usb4_devices(fake_);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].thunderbolt_id, c.id);
  }
}

// Each router property is logged at debug with its pid, type and size. Contents up to 16 bytes
// appear as lower-case hex; longer ones show "(not shown)". With i * 17 the 16 bytes run 00, 11,
// and so on up to 15 * 17 = 255, which prints as ff. The 17-byte and 16-byte binaries are not 8
// bytes long, so the uint64 is the only candidate.
TEST_F(Usb4Enumeration, RouterPropertiesAreLoggedInHexUpToSixteenBytes) {
  LogCapture capture;
  std::vector<std::uint8_t> sixteen(16);
  for (std::size_t i = 0; i < 16; ++i) sixteen[i] = static_cast<std::uint8_t>(i * 17);
  add_device("USB4\\{D1A3C9A2-0001}\\7",
             {{{device::kUsb4RouterProperties, 5}, device::kPropTypeBinary, sixteen},
              {{device::kUsb4RouterProperties, 6}, device::kPropTypeBinary, std::vector<std::uint8_t>(17, 0xFF)},
              {{device::kUsb4RouterProperties, 7}, device::kPropTypeUint64, u64_bytes(0x0102030405060708)}});
  const std::vector<Usb4DeviceInfo> devices = device::list_usb4_devices(fake_);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].thunderbolt_id, 0x0102030405060708u);
  const std::string prefix = "USB4 router property of USB4\\{D1A3C9A2-0001}\\7: ";
  EXPECT_EQ(count_exact(capture, "DEBUG",
                        prefix + "pid 5, type 4099, 16 bytes, 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"),
            1u);
  EXPECT_EQ(count_exact(capture, "DEBUG", prefix + "pid 6, type 4099, 17 bytes, (not shown)"), 1u);
  // The bytes print in the order u64_bytes stored them, lowest byte first, so 0x0102030405060708
  // reads 08 07 06 05 04 03 02 01.
  EXPECT_EQ(count_exact(capture, "DEBUG", prefix + "pid 7, type 9, 8 bytes, 08 07 06 05 04 03 02 01"), 1u);
}

// When the key list cannot be read, no router property is looked at, so even the candidate added
// here yields no id. The device is still listed and a warning is logged.
TEST_F(Usb4Enumeration, PropertyKeysThatCannotBeListedGiveNoId) {
  LogCapture capture;
  const DevNode node =
      add_device("USB4\\{D1A3C9A2-0001}\\7", {{{device::kUsb4RouterProperties, 2}, 9, u64_bytes(5)}});
  fake_.node(node).list_keys_error = 87;
  const std::vector<Usb4DeviceInfo> devices = device::list_usb4_devices(fake_);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_FALSE(devices[0].thunderbolt_id.has_value());
  EXPECT_EQ(count_exact(capture, "WARN", "Could not list device property keys: " + os_error_text(87)), 1u);
}

// DiskDrive, HDC and SCSIAdapter count as drives in any case; Volume does not. A match eight
// levels below the device counts, nine levels does not, and a device with no children is no drive.
TEST_F(Usb4Enumeration, DriveWalkLooksEightLevelsDown) {
  struct Case {
    const char* name;
    int depth;
    std::string device_class;
    bool drive;
  };
  const std::vector<Case> cases = {
      {"disk drive one level down", 1, "DiskDrive", true},
      {"hdc in capitals", 1, "HDC", true},
      {"scsi adapter", 3, "SCSIAdapter", true},
      {"disk drive eight levels down", 8, "DiskDrive", true},
      {"disk drive nine levels down", 9, "DiskDrive", false},
      {"volume", 2, "Volume", false},
      {"no children", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceFacade fresh;
    fake_ = std::move(fresh);
    next_ = 2000;
    const DevNode device = add_device("USB4\\{D1A3C9A2-0001}\\7");
    add_chain(device, c.depth, c.device_class);
    const std::vector<Usb4DeviceInfo> devices = device::list_usb4_devices(fake_);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].is_drive, c.drive);
  }
}

TEST_F(Usb4Enumeration, DriveWalkVisitsSiblingsAndLooksPastUnreadableClasses) {
  const DevNode device = add_device("USB4\\{D1A3C9A2-0001}\\7");
  // The device's own class is never examined.
  fake_.node(device).properties.push_back({device::kDeviceClass, device::kPropTypeString, string_bytes("DiskDrive")});
  // With no children yet, the device's own DiskDrive class gives false: only nodes below it are
  // examined.
  EXPECT_FALSE(device::has_drive_below(fake_, device));

  // First child: a plain USB node; its sibling has an unreadable class and a disk two levels below.
  fake_.link(device, 2100);
  fake_.node(2100).properties.push_back({device::kDeviceClass, device::kPropTypeString, string_bytes("USB")});
  fake_.link(device, 2101);
  fake_.node(2101).properties.push_back({device::kDeviceClass, device::kPropTypeString, string_bytes("USB")});
  // This node's class read fails, yet the walk still descends into its children. It reaches the
  // disk at 2103, two levels below it, after also visiting the sibling 2100.
  fake_.node(2101).class_cr = 37;
  fake_.link(2101, 2102);
  fake_.link(2102, 2103);
  fake_.node(2103).properties.push_back({device::kDeviceClass, device::kPropTypeString, string_bytes("diskdrive")});
  EXPECT_TRUE(device::has_drive_below(fake_, device));

  // A class of another property type is no class.
  fake_.node(2103).properties[0].type = device::kPropTypeBinary;
  // The same bytes under a binary type are not read as a class, so the disk no longer counts.
  EXPECT_FALSE(device::has_drive_below(fake_, device));
}

// A laptop with its panel, a monitor and a Thunderbolt dock (its hub and router), an external
// drive on USB4, and the machine's root hub: the whole snapshot, each list in enumeration order.
TEST(DeviceSnapshotWhole, ListsEachKindInEnumerationOrder) {
  LogCapture capture;
  FakeDeviceFacade fake;
  const std::string panel = "\\\\?\\DISPLAY#BOE0A1F#4&1#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  const std::string external = "\\\\?\\DISPLAY#DEL41A8#5&2#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
  fake.node(10).edid = std::vector<std::uint8_t>(128, 1);
  fake.node(11).edid = std::vector<std::uint8_t>(256, 2);
  fake.monitors = {{panel, 10}, {external, 11}};
  // The first display path holds the panel's path lower-cased and is marked internal. Matching a
  // monitor to its path therefore ignores case and flags the panel as built in. The external
  // monitor's path has another output type, so it stays not built in.
  fake.display_paths = {{1, device::ascii_lower(panel), device::kOutputInternal}, {2, external, 5}};

  fake.node(1).instance_id = "HTREE\\ROOT\\0";
  fake.link(1, 2);
  fake.node(2).instance_id = "USB4\\{D1A3C9A2-0001}\\7";
  fake.link(2, 3);
  fake.node(3).instance_id = "USB\\VID_2109&PID_0817\\000000001";
  fake.node(3).properties = {{device::kBusReportedDeviceDesc, device::kPropTypeString, string_bytes("USB2.0 Hub")}};
  fake.link(1, 4);
  fake.node(4).instance_id = "USB\\ROOT_HUB30\\4&1A2B3C4D&0&0";
  // The root hub node 4 is enumerated first but dropped as a non-VID/PID id. That leaves only the
  // dock's hub, whose ancestors are dock node 2 and then the root.
  fake.hubs = {{"\\\\?\\USB#ROOT_HUB30#x", 4}, {"\\\\?\\USB#VID_2109&PID_0817#y", 3}};

  fake.node(2).properties = {{device::kDeviceName, device::kPropTypeString, string_bytes("TB4 Dock")},
                             {{device::kUsb4RouterProperties, 2}, device::kPropTypeUint64, u64_bytes(0xAB)}};
  fake.link(1, 5);
  fake.node(5).instance_id = "USB4\\{D1A3C9A2-0002}\\8";
  fake.link(5, 6);
  fake.node(6).properties = {{device::kDeviceClass, device::kPropTypeString, string_bytes("DiskDrive")}};
  fake.link(1, 7);
  fake.node(7).instance_id = "USB4\\ROOT_DEVICE_ROUTER\\0";
  // Router node 7 comes first and is skipped, while 2 and 5 keep their set order. Node 2's lone
  // router number 0xAB becomes its id. Node 5 has no properties but a DiskDrive child 6, so it has
  // no name or id and is a drive.
  fake.usb4 = {7, 2, 5};

  const DeviceSnapshot snapshot = device::take_device_snapshot(fake);
  ASSERT_EQ(snapshot.monitors.size(), 2u);
  EXPECT_EQ(snapshot.monitors[0].path, panel);
  EXPECT_TRUE(snapshot.monitors[0].built_in);
  EXPECT_EQ(snapshot.monitors[1].path, external);
  EXPECT_FALSE(snapshot.monitors[1].built_in);
  EXPECT_EQ(snapshot.monitors[1].edid->size(), 256u);

  ASSERT_EQ(snapshot.usb_hubs.size(), 1u);
  const UsbHubInfo& hub = snapshot.usb_hubs[0];
  EXPECT_EQ(hub.instance_id, "USB\\VID_2109&PID_0817\\000000001");
  EXPECT_EQ(hub.serial, "000000001");
  EXPECT_EQ(hub.vid, 0x2109);
  EXPECT_EQ(hub.pid, 0x0817);
  EXPECT_EQ(hub.name, "USB2.0 Hub");
  EXPECT_EQ(hub.ancestor_ids, (std::vector<std::string>{"USB4\\{D1A3C9A2-0001}\\7", "HTREE\\ROOT\\0"}));

  ASSERT_EQ(snapshot.usb4_devices.size(), 2u);
  EXPECT_EQ(snapshot.usb4_devices[0].instance_id, "USB4\\{D1A3C9A2-0001}\\7");
  EXPECT_EQ(snapshot.usb4_devices[0].thunderbolt_id, 0xABu);
  EXPECT_EQ(snapshot.usb4_devices[0].name, "TB4 Dock");
  EXPECT_FALSE(snapshot.usb4_devices[0].is_drive);
  EXPECT_EQ(snapshot.usb4_devices[1].instance_id, "USB4\\{D1A3C9A2-0002}\\8");
  EXPECT_FALSE(snapshot.usb4_devices[1].thunderbolt_id.has_value());
  EXPECT_FALSE(snapshot.usb4_devices[1].name.has_value());
  EXPECT_TRUE(snapshot.usb4_devices[1].is_drive);

  EXPECT_EQ(count_level(capture, "WARN"), 0u);
  // Across the whole snapshot, the fake's open_sets and open_keys counters must both end at zero.
  EXPECT_EQ(fake.open_sets, 0);
  EXPECT_EQ(fake.open_keys, 0);
}

}  // namespace
}  // namespace korvel::testing
