#pragma once
// The steps of a device snapshot over the device face: monitors with their EDID and built-in mark,
// USB hubs with their ancestor chains, USB4 devices with their Thunderbolt id and drive check.
// Blocking; every failure is logged and costs one device or one list.

#include "device_source/device_facade.hpp"
#include "device_source/device_snapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel::device {

inline constexpr std::string_view kLogTarget = "korvel_companion_lib::device_source_windows";

// {E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}
inline constexpr Guid kMonitorInterface{0xe6f07b5f, 0xee97, 0x4a90, {0xb0, 0x76, 0x33, 0xf5, 0x7b, 0xf4, 0xea, 0xa7}};
// {F18A0E88-C30C-11D0-8815-00A0C906BED8}
inline constexpr Guid kUsbHubInterface{0xf18a0e88, 0xc30c, 0x11d0, {0x88, 0x15, 0x00, 0xa0, 0xc9, 0x06, 0xbe, 0xd8}};
inline constexpr PropertyKey kBusReportedDeviceDesc{
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};
inline constexpr PropertyKey kDeviceName{{0xb725f130, 0x47ef, 0x101a, {0xa5, 0xf1, 0x02, 0x60, 0x8c, 0x9e, 0xeb, 0xac}},
                                         10};
inline constexpr PropertyKey kDeviceClass{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}},
                                          9};
// The property set a USB4 router publishes its ids in.
inline constexpr Guid kUsb4RouterProperties{0x5df7e321, 0x1c1b, 0x4ce2, {0xb4, 0xfa, 0x55, 0xf4, 0xa5, 0xbc, 0x2c, 0xb6}};

inline constexpr std::uint32_t kPropTypeString = 0x12;
inline constexpr std::uint32_t kPropTypeUint64 = 9;
inline constexpr std::uint32_t kPropTypeBinary = 0x1003;
inline constexpr std::uint32_t kRegBinary = 3;

inline constexpr std::uint32_t kOutputInternal = 0x80000000u;
inline constexpr std::uint32_t kOutputLvds = 6;
inline constexpr std::uint32_t kOutputDisplayPortEmbedded = 11;
inline constexpr std::uint32_t kOutputUdiEmbedded = 13;

inline constexpr std::uint32_t kInstanceIdUnits = 200;
inline constexpr std::uint32_t kTargetPathUnits = 128;
inline constexpr int kDisplayConfigAttempts = 3;
inline constexpr int kAncestorSteps = 32;
inline constexpr int kDriveWalkDepth = 8;

// UTF-16 units up to the first NUL (all of them when there is none), unpaired surrogates replaced.
std::string text_from_units(std::u16string_view units);
// A string property's bytes as text: little-endian units, an odd last byte ignored; absent when
// the text is empty.
std::optional<std::string> property_text(const std::vector<std::uint8_t>& bytes);
// A to Z only, never the locale's rules.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// The four hex digits right after the first `tag` (upper case) in the id, any letter case.
std::optional<std::uint16_t> hex_after_tag(std::string_view id, std::string_view tag);

struct InterfaceEntry {
  std::string path;
  DeviceRef device;
};

std::vector<InterfaceEntry> enumerate_interfaces(DeviceSet& set, const Guid& interface_class);
std::optional<std::string> read_instance_id(DeviceSet& set, const DeviceRef& device);
struct PropertyValue {
  std::vector<std::uint8_t> bytes;
  std::uint32_t type = 0;
};
std::optional<PropertyValue> read_device_property(DeviceSet& set, const DeviceRef& device, const PropertyKey& key);

// Lowercased monitor path -> whether any display path names it with a built-in output.
using BuiltInPaths = std::unordered_map<std::string, bool>;
BuiltInPaths query_built_in_paths(DeviceFacade& facade);
std::optional<std::vector<std::uint8_t>> read_monitor_edid(DeviceSet& set, const DeviceRef& device,
                                                           std::string_view label);
std::vector<MonitorInfo> collect_monitors(const std::vector<InterfaceEntry>& entries, const BuiltInPaths& built_in,
                                          DeviceSet& set);
std::vector<MonitorInfo> list_monitors(DeviceFacade& facade);

std::optional<UsbHubInfo> usb_hub_info(DeviceFacade& facade, DeviceSet& set, const InterfaceEntry& entry);
std::vector<UsbHubInfo> list_usb_hubs(DeviceFacade& facade);

std::optional<std::uint64_t> read_thunderbolt_id(DeviceSet& set, const DeviceRef& device, std::string_view instance_id);
bool has_drive_below(DeviceFacade& facade, DevNode node);
std::vector<Usb4DeviceInfo> list_usb4_devices(DeviceFacade& facade);

DeviceSnapshot take_device_snapshot(DeviceFacade& facade);

}  // namespace korvel::device
