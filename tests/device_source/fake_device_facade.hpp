/*
 * Every overridden call starts with maybe_throw and then answers from the public fields a test
 * filled in, so a test builds a tree by writing fields and runs the real snapshot steps against
 * it. Opened sets and keys are nested objects that keep a reference to the facade; their
 * constructors and destructors move open_sets and open_keys, so both counts are zero again only
 * once every handle is destroyed. Interface and device references carry the list index in their
 * reserved field, and the set uses it to find the fake entry again. The facade must outlive every
 * set and key it hands out.
 */
#pragma once
// An in-memory device tree behind the device face: device nodes with ids, classes, properties and
// registry values, interface sets, the USB4 enumerator and the display configuration. It counts
// the sets and keys left open and can throw from any named operation, to show that an early exit
// leaves nothing open.

#include "common/wide.hpp"
#include "device_source/device_facade.hpp"
#include "device_source/snapshot_steps.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::testing {

using device::DevNode;
using device::Guid;
using device::OsError;
using device::PropertyKey;

// Splits each UTF-16 unit into its low byte and then its high byte, with no terminator added. For
// example, u"A" gives {0x41, 0x00}.
inline std::vector<std::uint8_t> utf16le(std::u16string_view units) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

// A string property's bytes as the system stores them: UTF-16LE with a terminating NUL.
inline std::vector<std::uint8_t> string_bytes(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  units.push_back(u'\0');
  return utf16le(units);
}

// Little-endian: byte i holds bits 8*i to 8*i+7, so 0x1234 gives {0x34, 0x12, 0, 0, 0, 0, 0, 0}.
inline std::vector<std::uint8_t> u64_bytes(std::uint64_t value) {
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

struct FakeProperty {
  PropertyKey key;
  std::uint32_t type = device::kPropTypeString;
  // Both size queries report this length, and a read given a smaller buffer fails.
  std::vector<std::uint8_t> bytes;
  std::optional<OsError> read_error{};  // the second call fails with this
};

// The map's operator[] creates a node with these defaults on first mention. Such a node has no
// instance id and no parent, and it has an empty EDID of binary type.
struct FakeNode {
  std::optional<std::string> instance_id;  // absent: the SetupAPI read fails
  // The set's instance_id read fails with this code when instance_id is absent.
  OsError instance_id_error = 13;
  std::uint32_t cm_id_error = 0;  // CM_Get_Device_IDW's result when not 0
  DevNode parent = 0;             // 0: none (the root)
  // Kept in link order: child() returns the first entry, and sibling() returns the entry after a
  // node's first place in this list.
  std::vector<DevNode> children;
  std::vector<FakeProperty> properties;
  // When set, only the set's property_keys read fails; property_key_count still answers.
  std::optional<OsError> list_keys_error;
  std::optional<std::uint32_t> class_cr;  // the class read's CONFIGRET when it fails

  // The device's registry key.
  std::optional<OsError> key_error;
  // Returned as the status of the EDID value-info query, together with edid_type and the EDID's
  // size.
  std::int32_t edid_info_status = 0;
  std::uint32_t edid_type = device::kRegBinary;
  std::vector<std::uint8_t> edid;
  // Status of the EDID data read. When it is nonzero the buffer stays zeroed and no size is
  // returned.
  std::int32_t edid_read_status = 0;
};

struct FakeInterface {
  std::string path;
  DevNode node = 0;
  // detail_size_fails makes the size query report size 0 with 1784. detail_fails lets the size
  // query pass but makes the detail read fail with 1784. A required_size is reported with 122.
  bool detail_size_fails = false;
  bool detail_fails = false;
  std::optional<std::uint32_t> required_size{};  // in place of the size the path needs
};

// target_id ties a queried path to its name. technology and name_status come back unchanged from
// target_name, which does not fail on a nonzero name_status by itself.
struct FakeDisplayPath {
  std::uint32_t target_id = 0;
  std::string device_path;
  std::uint32_t technology = 0;
  std::int32_t name_status = 0;
};

class FakeDeviceFacade final : public device::DeviceFacade {
 public:
  std::map<DevNode, FakeNode> nodes;
  std::vector<FakeInterface> monitors;
  std::vector<FakeInterface> hubs;
  std::vector<DevNode> usb4;
  // Any of these being set makes the matching open call return no set together with that code.
  std::optional<OsError> monitor_set_error;
  std::optional<OsError> hub_set_error;
  std::optional<OsError> usb4_set_error;

  // Returned as the status of the sizes query, which always reports one path per display_paths
  // entry and 2 modes.
  std::int32_t sizes_status = 0;
  std::deque<std::int32_t> query_statuses;  // one per QueryDisplayConfig call, then 0
  std::vector<FakeDisplayPath> display_paths;

  // An operation that throws (by name: "instance_id", "property", "device_id", "target_name", ...).
  std::string throw_on;

  int open_sets = 0;
  int open_keys = 0;
  // Counts query_display_config calls, failed ones included. A call that throws is not counted,
  // since the throw comes before the increment.
  int queries = 0;

  // Creates the node with defaults on first use, so tests can fill fields without inserting the
  // node first.
  FakeNode& node(DevNode id) { return nodes[id]; }

  // Links `child` below `parent`.
  void link(DevNode parent, DevNode child) {
    // Appending keeps the children in link order, which child and sibling then follow.
    nodes[parent].children.push_back(child);
    nodes[child].parent = parent;
  }

  // Called first in every overridden operation, so a throw happens before any count moves or any
  // object is opened.
  void maybe_throw(const char* operation) const {
    if (throw_on == operation) throw std::runtime_error(std::string("fake failure in ") + operation);
  }

  // Only the monitor and hub interface classes are known; any other GUID gets no set and code 87.
  // These sets see an interface list and no device list.
  device::OpenedSet open_interface_set(const Guid& interface_class) override {
    maybe_throw("open_interface_set");
    if (interface_class == device::kMonitorInterface) {
      if (monitor_set_error) return {nullptr, *monitor_set_error};
      return {std::make_unique<Set>(*this, &monitors, nullptr), 0};
    }
    if (interface_class == device::kUsbHubInterface) {
      if (hub_set_error) return {nullptr, *hub_set_error};
      return {std::make_unique<Set>(*this, &hubs, nullptr), 0};
    }
    return {nullptr, 87};
  }

  // Only "USB4" opens a set. That set lists devices and no interfaces, so enum_interface on it
  // finds nothing.
  device::OpenedSet open_enumerator_set(const std::u16string& enumerator) override {
    maybe_throw("open_enumerator_set");
    if (enumerator != u"USB4") return {nullptr, 87};
    if (usb4_set_error) return {nullptr, *usb4_set_error};
    return {std::make_unique<Set>(*this, nullptr, &usb4), 0};
  }

  device::DisplayConfigSizes display_config_sizes() override {
    maybe_throw("display_config_sizes");
    return {sizes_status, static_cast<std::uint32_t>(display_paths.size()), 2};
  }

  // Each call takes one queued status, and a nonzero one returns an empty config without paths.
  // Once the queue is empty, calls succeed. Paths are sized to the caller's count but filled only
  // up to the number of fake paths, with fixed values beside the target id. returned_paths is the
  // full fake count, which can exceed the buffer.
  device::DisplayConfig query_display_config(std::uint32_t paths, std::uint32_t) override {
    maybe_throw("query_display_config");
    ++queries;
    device::DisplayConfig config;
    if (!query_statuses.empty()) {
      config.status = query_statuses.front();
      query_statuses.pop_front();
      if (config.status != 0) return config;
    }
    config.paths.resize(paths);
    for (std::size_t i = 0; i < paths && i < display_paths.size(); ++i) {
      config.paths[i] = {7, 0, display_paths[i].target_id};
    }
    config.returned_paths = static_cast<std::uint32_t>(display_paths.size());
    return config;
  }

  // Matches by target id and returns the first match. The path is padded with NULs, or cut, to
  // kTargetPathUnits. An unknown target gets status 1168 and an empty name.
  device::TargetName target_name(const device::DisplayPath& path) override {
    maybe_throw("target_name");
    for (const FakeDisplayPath& display : display_paths) {
      if (display.target_id != path.target_id) continue;
      device::TargetName name;
      name.status = display.name_status;
      name.output_technology = display.technology;
      name.device_path_units = utf8_to_utf16(display.device_path);
      name.device_path_units.resize(device::kTargetPathUnits, u'\0');
      return name;
    }
    return {1168, 0, {}};
  }

  // An unknown node, or a root whose parent is 0, gives code 13 and node 0.
  device::NodeStep parent(DevNode node) override {
    maybe_throw("parent");
    const auto found = nodes.find(node);
    if (found == nodes.end() || found->second.parent == 0) return {13, 0};
    return {0, found->second.parent};
  }

  // Returns the first child. A leaf or an unknown node gives code 13.
  device::NodeStep child(DevNode node) override {
    maybe_throw("child");
    const auto found = nodes.find(node);
    if (found == nodes.end() || found->second.children.empty()) return {13, 0};
    return {0, found->second.children.front()};
  }

  // Looks the node up in its parent's children and returns the next entry. The last child, a root
  // or an unknown node gives code 13.
  device::NodeStep sibling(DevNode node) override {
    maybe_throw("sibling");
    const auto found = nodes.find(node);
    if (found == nodes.end() || found->second.parent == 0) return {13, 0};
    const auto& siblings = nodes[found->second.parent].children;
    for (std::size_t i = 0; i + 1 < siblings.size(); ++i) {
      if (siblings[i] == node) return {0, siblings[i + 1]};
    }
    return {13, 0};
  }

  // cm_id_error takes precedence over the id. Otherwise an absent id is read as empty text. An id
  // that does not fit in units together with its NUL fails with 26, whereas the set's instance_id
  // uses kErrorInsufficientBuffer.
  device::TextRead device_id(DevNode node, std::uint32_t units) override {
    maybe_throw("device_id");
    device::TextRead read;
    const FakeNode& fake = nodes[node];
    if (fake.cm_id_error != 0) {
      read.error = fake.cm_id_error;
      return read;
    }
    return fill(fake.instance_id.value_or(""), units, 26);
  }

  // An absent key reports type 0 and size 0 rather than an error.
  device::PropertySize node_property_size(DevNode node, const PropertyKey& key) override {
    maybe_throw("node_property_size");
    const FakeProperty* property = find(nodes[node], key);
    if (property == nullptr) return {0, 0};
    return {property->type, static_cast<std::uint32_t>(property->bytes.size())};
  }

  // class_cr fails every node property read, whatever the key. A buffer that is too short fails
  // with error 0.
  device::PropertyRead node_property(DevNode node, const PropertyKey& key, std::uint32_t size) override {
    maybe_throw("node_property");
    const FakeNode& fake = nodes[node];
    device::PropertyRead read;
    if (fake.class_cr) {
      read.error = *fake.class_cr;
      return read;
    }
    return copy(*find(fake, key), size, 0);
  }

 private:
  // Linear search; when keys are duplicated, the first property wins.
  static const FakeProperty* find(const FakeNode& node, const PropertyKey& key) {
    for (const FakeProperty& property : node.properties) {
      if (property.key == key) return &property;
    }
    return nullptr;
  }

  // Fails with error_on_short when size is below the stored length. Otherwise the buffer holds
  // size bytes, zero-filled past the data, and returned_size is the true length. For example, 4
  // stored bytes read into 8 give 8 bytes ending in four zeros, with returned_size 4.
  static device::PropertyRead copy(const FakeProperty& property, std::uint32_t size, OsError error_on_short) {
    device::PropertyRead read;
    if (size < property.bytes.size()) {
      read.error = error_on_short;
      return read;
    }
    read.ok = true;
    read.type = property.type;
    read.bytes.assign(size, 0);
    std::copy(property.bytes.begin(), property.bytes.end(), read.bytes.begin());
    read.returned_size = static_cast<std::uint32_t>(property.bytes.size());
    return read;
  }

  // A text in a fixed buffer of `units` units; an id that does not fit (with its NUL) fails.
  static device::TextRead fill(std::string_view text, std::uint32_t units, OsError too_long) {
    device::TextRead read;
    std::u16string wide = utf8_to_utf16(text);
    // For example, "ab" needs 3 units: units 2 fails, and units 4 gives a, b and two NULs.
    if (wide.size() + 1 > units) {
      read.error = too_long;
      return read;
    }
    read.ok = true;
    wide.resize(units, u'\0');
    read.units = std::move(wide);
    return read;
  }

  // Holds a reference into the owner's std::map, whose elements keep their address through later
  // inserts. Reads therefore see the node's fields as they are at read time.
  class Key final : public device::RegistryKey {
   public:
    Key(FakeDeviceFacade& owner, const FakeNode& node) : owner_(owner), node_(node) { ++owner_.open_keys; }
    ~Key() override { --owner_.open_keys; }

    device::ValueInfo query_value_info(const std::u16string& name) override {
      owner_.maybe_throw("query_value_info");
      // Only the value named EDID exists; any other name gets status 2, type 0 and size 0.
      if (name != u"EDID") return {2, 0, 0};
      return {node_.edid_info_status, node_.edid_type, static_cast<std::uint32_t>(node_.edid.size())};
    }

    // The name is ignored, and every read returns the EDID. The buffer always has size bytes. On
    // success the EDID fills its front, and returned_size gives the real length.
    device::ValueRead query_value(const std::u16string&, std::uint32_t size) override {
      owner_.maybe_throw("query_value");
      device::ValueRead read;
      read.status = node_.edid_read_status;
      read.bytes.assign(size, 0);
      if (read.status == 0) {
        std::copy(node_.edid.begin(), node_.edid.end(), read.bytes.begin());
        read.returned_size = static_cast<std::uint32_t>(node_.edid.size());
      }
      return read;
    }

   private:
    FakeDeviceFacade& owner_;
    const FakeNode& node_;
  };

  // Walks either an interface list (monitor and hub sets) or a device list (USB4 set); the other
  // pointer is null.
  class Set final : public device::DeviceSet {
   public:
    Set(FakeDeviceFacade& owner, const std::vector<FakeInterface>* interfaces, const std::vector<DevNode>* devices)
        : owner_(owner), interfaces_(interfaces), devices_(devices) {
      ++owner_.open_sets;
    }
    ~Set() override { --owner_.open_sets; }

    // Returns nullopt past the last entry, and always for the USB4 set. The index is kept in
    // reserved for the detail calls.
    std::optional<device::InterfaceRef> enum_interface(const Guid& interface_class, std::uint32_t index) override {
      owner_.maybe_throw("enum_interface");
      if (interfaces_ == nullptr || index >= interfaces_->size()) return std::nullopt;
      return device::InterfaceRef{interface_class, 0, index};
    }

    // The needed size is 4 bytes plus the UTF-16 path and its NUL. For example, a 10-unit path
    // gives 4 + 2 * 11 = 26, reported with code 122. required_size replaces that number.
    device::DetailSize interface_detail_size(const device::InterfaceRef& entry) override {
      owner_.maybe_throw("interface_detail_size");
      const FakeInterface& fake = (*interfaces_)[entry.reserved];
      if (fake.detail_size_fails) return {0, 1784};
      if (fake.required_size) return {*fake.required_size, 122};
      return {static_cast<std::uint32_t>(4 + 2 * (utf8_to_utf16(fake.path).size() + 1)), 122};
    }

    // The path is padded or cut to (required - 4) / 2 units, so required 4 leaves no units. The
    // device ref carries the interface's node and its index.
    device::InterfaceDetail interface_detail(const device::InterfaceRef& entry, std::uint32_t required) override {
      owner_.maybe_throw("interface_detail");
      const FakeInterface& fake = (*interfaces_)[entry.reserved];
      device::InterfaceDetail detail;
      if (fake.detail_fails) {
        detail.error = 1784;
        return detail;
      }
      detail.ok = true;
      detail.path_units = utf8_to_utf16(fake.path);
      detail.path_units.resize((required - 4) / 2, u'\0');
      detail.device = device_ref(fake.node, static_cast<std::uint32_t>(entry.reserved));
      return detail;
    }

    // Device refs carry the listed node and its index in the USB4 list.
    std::optional<device::DeviceRef> enum_device(std::uint32_t index) override {
      owner_.maybe_throw("enum_device");
      if (devices_ == nullptr || index >= devices_->size()) return std::nullopt;
      return device_ref((*devices_)[index], index);
    }

    device::TextRead instance_id(const device::DeviceRef& device, std::uint32_t units) override {
      owner_.maybe_throw("instance_id");
      const FakeNode& fake = owner_.nodes[device.dev_inst];
      if (!fake.instance_id) return {false, fake.instance_id_error, {}};
      return fill(*fake.instance_id, units, device::kErrorInsufficientBuffer);
    }

    device::PropertySize property_size(const device::DeviceRef& device, const PropertyKey& key) override {
      owner_.maybe_throw("property_size");
      const FakeProperty* property = find(owner_.nodes[device.dev_inst], key);
      if (property == nullptr) return {0, 0};
      return {property->type, static_cast<std::uint32_t>(property->bytes.size())};
    }

    // read_error is checked only here. The size query therefore still succeeds, and the failure
    // comes on the read. A short buffer fails with kErrorInsufficientBuffer.
    device::PropertyRead property(const device::DeviceRef& device, const PropertyKey& key,
                                  std::uint32_t size) override {
      owner_.maybe_throw("property");
      const FakeProperty& property = *find(owner_.nodes[device.dev_inst], key);
      if (property.read_error) {
        device::PropertyRead read;
        read.error = *property.read_error;
        return read;
      }
      return copy(property, size, device::kErrorInsufficientBuffer);
    }

    // Counts every stored property of the node, duplicates included.
    std::uint32_t property_key_count(const device::DeviceRef& device) override {
      owner_.maybe_throw("property_key_count");
      return static_cast<std::uint32_t>(owner_.nodes[device.dev_inst].properties.size());
    }

    // Keys fill a count-sized buffer. returned_count is the node's full count, which exceeds count
    // when the buffer is too small.
    device::PropertyKeysRead property_keys(const device::DeviceRef& device, std::uint32_t count) override {
      owner_.maybe_throw("property_keys");
      const FakeNode& fake = owner_.nodes[device.dev_inst];
      device::PropertyKeysRead read;
      if (fake.list_keys_error) {
        read.error = *fake.list_keys_error;
        return read;
      }
      read.ok = true;
      read.keys.resize(count);
      for (std::size_t i = 0; i < count && i < fake.properties.size(); ++i) read.keys[i] = fake.properties[i].key;
      read.returned_count = static_cast<std::uint32_t>(fake.properties.size());
      return read;
    }

    // key_error stops the open. Otherwise the new Key raises open_keys until it is destroyed.
    device::OpenedKey open_device_key(const device::DeviceRef& device) override {
      owner_.maybe_throw("open_device_key");
      const FakeNode& fake = owner_.nodes[device.dev_inst];
      if (fake.key_error) return {nullptr, *fake.key_error};
      return {std::make_unique<Key>(owner_, fake), 0};
    }

   private:
    static device::DeviceRef device_ref(DevNode node, std::uint32_t index) {
      device::DeviceRef ref;
      ref.dev_inst = node;
      ref.reserved = index;
      return ref;
    }

    FakeDeviceFacade& owner_;
    const std::vector<FakeInterface>* interfaces_;
    const std::vector<DevNode>* devices_;
  };
};

}  // namespace korvel::testing
