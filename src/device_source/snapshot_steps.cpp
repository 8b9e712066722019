/*
 * Builds a Windows device snapshot through the device facade in three independent passes:
 * monitors, USB hubs and USB4 devices. For monitors, the display configuration is read first into
 * a map of lowercased target paths to a built-in flag. Each monitor interface is then matched
 * against that map and has its EDID read from its registry key. Hubs are parsed from their
 * instance ids and walked up the device tree, while USB4 devices get a router id and a walk down
 * the tree in search of a drive. A failure in one pass empties only that pass's list, and a
 * failure on one device drops only that device or field.
 */
#include "device_source/snapshot_steps.hpp"

#include "common/os_error.hpp"
#include "common/text.hpp"
#include "common/utf.hpp"
#include "log/log.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvel::device {

namespace {

// Ids and paths come from drivers: escape them and keep the line short.
std::string shown(std::string_view text) { return cut_for_log(text); }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

bool built_in_technology(std::uint32_t technology) {
  return technology == kOutputInternal || technology == kOutputDisplayPortEmbedded ||
         technology == kOutputUdiEmbedded;
}

// Each byte becomes two lowercase hex digits joined by spaces, so {0x1f, 0x02} gives "1f 02". This
// text is only used in debug logging.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// A node's children: CM_Get_Child, then the CM_Get_Sibling chain, in the order the system gives.
template <typename Push>
void for_each_child(DeviceFacade& facade, DevNode node, Push&& push) {
  // The walk stops at the first step that does not return success, which also covers a node with
  // no children at all.
  NodeStep step = facade.child(node);
  while (step.cr == kCrSuccess) {
    push(step.node);
    step = facade.sibling(step.node);
  }
}

bool is_drive_class(std::string_view device_class) {
  // The class name is compared case-insensitively, so "DiskDrive" and "diskdrive" both match.
  const std::string lower = ascii_lower(device_class);
  return lower == "hdc" || lower == "diskdrive" || lower == "scsiadapter";
}

std::optional<std::string> node_class(DeviceFacade& facade, DevNode node) {
  const PropertySize size = facade.node_property_size(node, kDeviceClass);
  // A size of 0 is taken to mean the node has no class property.
  if (size.size == 0) return std::nullopt;
  PropertyRead read = facade.node_property(node, kDeviceClass, size.size);
  if (!read.ok || read.error != kCrSuccess || read.type != kPropTypeString) return std::nullopt;
  // The buffer is trimmed to the byte count the call reported, so stale bytes past it never reach
  // the decoder.
  read.bytes.resize(std::min<std::size_t>(read.bytes.size(), read.returned_size));
  return property_text(read.bytes);
}

}  // namespace

std::string text_from_units(std::u16string_view units) {
  const std::size_t nul = units.find(u'\0');
  // Text ends at the first NUL, so fixed-size buffers padded with zeros decode to their real
  // contents only.
  if (nul != std::u16string_view::npos) units = units.substr(0, nul);
  std::string out;
  out.reserve(units.size());
  std::size_t pos = 0;
  while (pos < units.size()) {
    const std::optional<char32_t> c = decode_utf16(units, pos);
    // A unit that fails to decode is replaced rather than dropped, so the rest of the text still
    // comes out.
    append_utf8(out, c.value_or(kReplacementCharacter));
  }
  return out;
}

std::optional<std::string> property_text(const std::vector<std::uint8_t>& bytes) {
  // Units are built low byte first, so bytes 41 00 42 00 give "AB". An odd last byte falls outside
  // size/2 and is ignored.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::string text = text_from_units(units);
  // An empty result, such as a property holding only a NUL, is reported as absent. Callers can
  // then fall back to another property.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::optional<std::uint16_t> hex_after_tag(std::string_view id, std::string_view tag) {
  // The tag is searched for in an uppercased copy, but the digits are read from the original id.
  // This works because ascii_upper keeps the length unchanged, and is_hex_digit accepts both
  // cases.
  const std::size_t at = ascii_upper(id).find(tag);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + tag.size();
  // Exactly four digits must follow the tag. For example, "USB\VID_1234&PID_5678" yields 0x1234
  // for "VID_", while a shorter or non-hex run yields nothing.
  if (id.size() < start + 4) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = start; i < start + 4; ++i) {
    if (!is_hex_digit(id[i])) return std::nullopt;
    value = value * 16 + hex_value(id[i]);
  }
  return static_cast<std::uint16_t>(value);
}

std::vector<InterfaceEntry> enumerate_interfaces(DeviceSet& set, const Guid& interface_class) {
  std::vector<InterfaceEntry> entries;
  // Interfaces are enumerated by index until the set reports no entry at that index. A failure on
  // one entry skips only that entry.
  for (std::uint32_t index = 0;; ++index) {
    const std::optional<InterfaceRef> entry = set.enum_interface(interface_class, index);
    if (!entry) break;
    const DetailSize size = set.interface_detail_size(*entry);
    // Below the fixed part of the detail and one NUL there is no path to read.
    if (size.required < 5) {
      log::warn(kLogTarget, "Could not get the interface detail size: {}", os_error_text(size.error));
      continue;
    }
    InterfaceDetail detail = set.interface_detail(*entry, size.required);
    if (!detail.ok) {
      log::warn(kLogTarget, "Could not read the interface detail: {}", os_error_text(detail.error));
      continue;
    }
    // The path length is taken from the size that was asked for, minus the 4-byte fixed part, at
    // two bytes per unit. A required size of 84 allows at most 40 units, and text_from_units then
    // cuts at the first NUL.
    const std::size_t units = (size.required - 4) / 2;
    std::u16string_view path = detail.path_units;
    path = path.substr(0, std::min(path.size(), units));
    entries.push_back({text_from_units(path), detail.device});
  }
  return entries;
}

std::optional<std::string> read_instance_id(DeviceSet& set, const DeviceRef& device) {
  const TextRead read = set.instance_id(device, kInstanceIdUnits);
  if (!read.ok) {
    log::warn(kLogTarget, "Could not read a device instance id: {}", os_error_text(read.error));
    return std::nullopt;
  }
  return text_from_units(read.units);
}

std::optional<PropertyValue> read_device_property(DeviceSet& set, const DeviceRef& device, const PropertyKey& key) {
  const PropertySize size = set.property_size(device, key);
  // A missing property shows as a required size of 0.
  if (size.size == 0) return std::nullopt;
  PropertyRead read = set.property(device, key, size.size);
  if (!read.ok) {
    log::warn(kLogTarget, "Could not read device property {}: {}", key.pid, os_error_text(read.error));
    return std::nullopt;
  }
  // The value is trimmed to the byte count the read reported; the property type is passed on so
  // callers can check it.
  read.bytes.resize(std::min<std::size_t>(read.bytes.size(), read.returned_size));
  return PropertyValue{std::move(read.bytes), read.type};
}

BuiltInPaths query_built_in_paths(DeviceFacade& facade) {
  BuiltInPaths map;
  DisplayConfig config;
  // The size query is repeated on each attempt because an insufficient-buffer status means the
  // sizes from the previous call are no longer valid. Any other failure returns at once.
  for (int attempt = 1;; ++attempt) {
    const DisplayConfigSizes sizes = facade.display_config_sizes();
    if (sizes.status != 0) {
      log::warn(kLogTarget, "Could not get the display configuration sizes: status {}", sizes.status);
      // On any failure the map is returned empty, so every monitor is then marked as not built-in
      // rather than the whole pass failing.
      return map;
    }
    config = facade.query_display_config(sizes.paths, sizes.modes);
    if (config.status == 0) break;
    // The configuration changed between the size query and the read: ask again, a few times.
    if (config.status == static_cast<std::int32_t>(kErrorInsufficientBuffer)) {
      if (attempt < kDisplayConfigAttempts) continue;
      log::warn(kLogTarget, "The display configuration kept changing; built-in monitors are not marked");
      return map;
    }
    log::warn(kLogTarget, "Could not query the display configuration: status {}", config.status);
    return map;
  }
  // Only as many paths as the query reported are used, even if the buffer holds more.
  const std::size_t kept = std::min<std::size_t>(config.paths.size(), config.returned_paths);
  for (std::size_t i = 0; i < kept; ++i) {
    const DisplayPath& path = config.paths[i];
    const TargetName name = facade.target_name(path);
    if (name.status != 0) {
      log::debug(kLogTarget, "No target name for display target {}: status {}", path.target_id, name.status);
      continue;
    }
    std::u16string_view units = name.device_path_units;
    units = units.substr(0, std::min<std::size_t>(units.size(), kTargetPathUnits));
    // The path is lowercased so collect_monitors can match it against interface paths whose letter
    // case differs.
    const std::string device_path = ascii_lower(text_from_units(units));
    if (device_path.empty()) continue;
    // The flag is combined with OR, so a target reached by several display paths counts as
    // built-in once any of those paths is built-in.
    map[device_path] |= built_in_technology(name.output_technology);
  }
  return map;
}

std::optional<std::vector<std::uint8_t>> read_monitor_edid(DeviceSet& set, const DeviceRef& device,
                                                           std::string_view label) {
  const OpenedKey opened = set.open_device_key(device);
  if (!opened.key) {
    log::warn(kLogTarget, "Could not open the registry key of monitor {}: {}", shown(label),
              os_error_text(opened.error));
    return std::nullopt;
  }
  const std::u16string value_name = u"EDID";
  const ValueInfo info = opened.key->query_value_info(value_name);
  // The value must be binary and non-empty. Any other type, or a missing value, leaves the monitor
  // without an EDID.
  if (info.status != 0 || info.type != kRegBinary || info.size == 0) {
    log::warn(kLogTarget, "Monitor {} has no EDID value (status {}, type {})", shown(label), info.status, info.type);
    return std::nullopt;
  }
  ValueRead read = opened.key->query_value(value_name, info.size);
  if (read.status != 0) {
    log::warn(kLogTarget, "Could not read the EDID of monitor {} (status {})", shown(label), read.status);
    return std::nullopt;
  }
  // The value is trimmed to the byte count the read reported.
  read.bytes.resize(std::min<std::size_t>(read.bytes.size(), read.returned_size));
  return std::move(read.bytes);
}

std::vector<MonitorInfo> collect_monitors(const std::vector<InterfaceEntry>& entries, const BuiltInPaths& built_in,
                                          DeviceSet& set) {
  std::vector<MonitorInfo> monitors;
  monitors.reserve(entries.size());
  for (const InterfaceEntry& entry : entries) {
    // Interface paths are lowercased for the lookup, while the record keeps the path as the system
    // returned it.
    const auto found = built_in.find(ascii_lower(entry.path));
    MonitorInfo monitor;
    monitor.path = entry.path;
    monitor.built_in = found != built_in.end() && found->second;
    // A monitor whose EDID cannot be read is still listed, but with no EDID.
    monitor.edid = read_monitor_edid(set, entry.device, entry.path);
    monitors.push_back(std::move(monitor));
  }
  return monitors;
}

std::vector<MonitorInfo> list_monitors(DeviceFacade& facade) {
  const OpenedSet opened = facade.open_interface_set(kMonitorInterface);
  if (!opened.set) {
    log::warn(kLogTarget, "Could not list monitors: {}", os_error_text(opened.error));
    return {};
  }
  // The built-in map is read before enumerating interfaces, and only once the interface set has
  // opened.
  const BuiltInPaths built_in = query_built_in_paths(facade);
  const std::vector<InterfaceEntry> entries = enumerate_interfaces(*opened.set, kMonitorInterface);
  return collect_monitors(entries, built_in, *opened.set);
}

std::optional<UsbHubInfo> usb_hub_info(DeviceFacade& facade, DeviceSet& set, const InterfaceEntry& entry) {
  std::optional<std::string> id = read_instance_id(set, entry.device);
  if (!id) return std::nullopt;
  // Root hubs and other ids that are not a USB device's end here, quietly.
  if (id->size() < 8 || ascii_lower(std::string_view(*id).substr(0, 8)) != "usb\\vid_") return std::nullopt;

  const std::optional<std::uint16_t> vid = hex_after_tag(*id, "VID_");
  const std::optional<std::uint16_t> pid = hex_after_tag(*id, "PID_");
  // The serial is everything after the second backslash, so "USB\VID_1234&PID_5678\ABC" gives
  // "ABC". An id with fewer than two backslashes is rejected.
  const std::size_t first = id->find('\\');
  const std::size_t second = first == std::string::npos ? std::string::npos : id->find('\\', first + 1);
  if (second == std::string::npos || !vid || !pid) {
    log::warn(kLogTarget, "Could not parse the USB hub id {}", shown(*id));
    return std::nullopt;
  }

  UsbHubInfo hub;
  hub.serial = id->substr(second + 1);
  hub.vid = *vid;
  hub.pid = *pid;

  DevNode node = entry.device.dev_inst;
  // The walk climbs at most kAncestorSteps parents and stops at the first one that cannot be
  // reached. A parent whose id cannot be read is skipped, but the walk still climbs past it, so
  // the chain can miss a level.
  for (int step = 0; step < kAncestorSteps; ++step) {
    const NodeStep parent = facade.parent(node);
    if (parent.cr != kCrSuccess) break;
    const TextRead parent_id = facade.device_id(parent.node, kInstanceIdUnits);
    if (parent_id.error != kCrSuccess) {
      log::warn(kLogTarget, "Could not read the instance id of devnode {}: CONFIGRET {}", parent.node,
                parent_id.error);
    } else {
      hub.ancestor_ids.push_back(text_from_units(parent_id.units));
    }
    node = parent.node;
  }

  // The bus-reported description comes first. If it is missing, is not a string, or decodes to
  // empty text, the device name is tried instead.
  if (const auto described = read_device_property(set, entry.device, kBusReportedDeviceDesc);
      described && described->type == kPropTypeString) {
    hub.name = property_text(described->bytes);
  }
  if (!hub.name) {
    if (const auto named = read_device_property(set, entry.device, kDeviceName);
        named && named->type == kPropTypeString) {
      hub.name = property_text(named->bytes);
    }
  }
  // The id is moved only at the end because the parsing and logging above still read it.
  hub.instance_id = std::move(*id);
  return hub;
}

std::vector<UsbHubInfo> list_usb_hubs(DeviceFacade& facade) {
  const OpenedSet opened = facade.open_interface_set(kUsbHubInterface);
  if (!opened.set) {
    log::warn(kLogTarget, "Could not list USB hubs: {}", os_error_text(opened.error));
    return {};
  }
  std::vector<UsbHubInfo> hubs;
  for (const InterfaceEntry& entry : enumerate_interfaces(*opened.set, kUsbHubInterface)) {
    if (auto hub = usb_hub_info(facade, *opened.set, entry)) hubs.push_back(std::move(*hub));
  }
  return hubs;
}

std::optional<std::uint64_t> read_thunderbolt_id(DeviceSet& set, const DeviceRef& device, std::string_view instance_id) {
  // A key count of 0 means there are no properties to list, so no id is read.
  const std::uint32_t count = set.property_key_count(device);
  if (count == 0) return std::nullopt;
  const PropertyKeysRead listed = set.property_keys(device, count);
  if (!listed.ok) {
    log::warn(kLogTarget, "Could not list device property keys: {}", os_error_text(listed.error));
    return std::nullopt;
  }
  // The router publishes several 8-byte values; only a single unambiguous one of a kind is the id.
  std::vector<std::uint64_t> numbers;
  std::vector<std::uint64_t> binaries;
  const std::size_t kept = std::min<std::size_t>(listed.keys.size(), listed.returned_count);
  for (std::size_t i = 0; i < kept; ++i) {
    const PropertyKey& key = listed.keys[i];
    // Only keys in the router property set are read; all other properties are skipped.
    if (!(key.fmtid == kUsb4RouterProperties)) continue;
    const std::optional<PropertyValue> value = read_device_property(set, device, key);
    if (!value) continue;
    log::debug(kLogTarget, "USB4 router property of {}: pid {}, type {}, {} bytes, {}", shown(instance_id), key.pid,
               value->type, value->bytes.size(), value->bytes.size() > 16 ? "(not shown)" : hex_bytes(value->bytes));
    if (value->bytes.size() != 8) continue;
    std::uint64_t number = 0;
    // Eight bytes are assembled low byte first, so 01 00 00 00 00 00 00 00 gives 1. A zero value
    // is skipped.
    for (std::size_t b = 0; b < 8; ++b) number |= static_cast<std::uint64_t>(value->bytes[b]) << (8 * b);
    if (number == 0) continue;
    if (value->type == kPropTypeUint64) {
      numbers.push_back(number);
    } else if (value->type == kPropTypeBinary) {
      binaries.push_back(number);
    }
  }
  // A single value typed as a 64-bit integer wins. Otherwise a single binary value is used; two or
  // more of the same kind give no id.
  if (numbers.size() == 1) return numbers.front();
  if (binaries.size() == 1) return binaries.front();
  return std::nullopt;
}

bool has_drive_below(DeviceFacade& facade, DevNode node) {
  struct Entry {
    DevNode node;
    int depth;
  };
  std::vector<Entry> stack;
  // The start node itself is not checked, only its descendants.
  for_each_child(facade, node, [&](DevNode child) { stack.push_back({child, 1}); });
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (const auto device_class = node_class(facade, entry.node); device_class && is_drive_class(*device_class)) {
      return true;
    }
    // The search is depth-first through an explicit stack and goes at most kDriveWalkDepth levels
    // down. It returns as soon as any node's class is a drive class.
    if (entry.depth < kDriveWalkDepth) {
      for_each_child(facade, entry.node, [&](DevNode child) { stack.push_back({child, entry.depth + 1}); });
    }
  }
  return false;
}

std::vector<Usb4DeviceInfo> list_usb4_devices(DeviceFacade& facade) {
  const OpenedSet opened = facade.open_enumerator_set(u"USB4");
  if (!opened.set) {
    log::debug(kLogTarget, "Could not list USB4 devices: {}", os_error_text(opened.error));
    return {};
  }
  DeviceSet& set = *opened.set;
  std::vector<Usb4DeviceInfo> devices;
  // Devices are enumerated by index until none is returned; a device whose id cannot be read is
  // skipped.
  for (std::uint32_t index = 0;; ++index) {
    const std::optional<DeviceRef> device = set.enum_device(index);
    if (!device) break;
    std::optional<std::string> id = read_instance_id(set, *device);
    if (!id) continue;
    const std::string upper = ascii_upper(*id);
    // The host router and its power node are part of the computer, not something plugged in.
    if (upper.find("ROOT_DEVICE_ROUTER") != std::string::npos || upper.find("VIRTUAL_POWER_PDO") != std::string::npos) {
      continue;
    }
    Usb4DeviceInfo info;
    info.thunderbolt_id = read_thunderbolt_id(set, *device, *id);
    if (const auto named = read_device_property(set, *device, kDeviceName); named && named->type == kPropTypeString) {
      info.name = property_text(named->bytes);
    }
    info.is_drive = has_drive_below(facade, device->dev_inst);
    info.instance_id = std::move(*id);
    devices.push_back(std::move(info));
  }
  return devices;
}

// The three lists are filled one after another and do not depend on each other, so an empty
// monitor list does not stop the hub or USB4 passes.
DeviceSnapshot take_device_snapshot(DeviceFacade& facade) {
  DeviceSnapshot snapshot;
  snapshot.monitors = list_monitors(facade);
  snapshot.usb_hubs = list_usb_hubs(facade);
  snapshot.usb4_devices = list_usb4_devices(facade);
  return snapshot;
}

}  // namespace korvel::device
