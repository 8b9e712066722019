#pragma once
// A thin, portable face of the Windows device APIs the snapshot reads: SetupAPI device information
// sets, Configuration Manager device nodes, the display configuration and a device's registry key.
// Each operation is one system call; the Windows binding does the buffer sizing, alignment and
// cbSize filling, and captures the last error at once. Everything the snapshot decides lives in
// portable code over this face, so it runs (and is tested) over an in-memory device tree too.
//
// Sets and keys are owned objects: dropping one destroys the set or closes the key, so a step that
// ends early, on any path, leaves nothing open.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel::device {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool operator==(const Guid&) const = default;
};

// DEVPROPKEY: a property set and a property id within it.
struct PropertyKey {
  Guid fmtid;
  std::uint32_t pid = 0;

  bool operator==(const PropertyKey&) const = default;
};

// A Configuration Manager device node (DEVINST).
using DevNode = std::uint32_t;

// The contents of an SP_DEVINFO_DATA: which member of its set a device is. Valid only while the
// set it came from is open.
struct DeviceRef {
  Guid class_guid;
  DevNode dev_inst = 0;
  std::uintptr_t reserved = 0;
};

// The contents of an SP_DEVICE_INTERFACE_DATA.
struct InterfaceRef {
  Guid class_guid;
  std::uint32_t flags = 0;
  std::uintptr_t reserved = 0;
};

// Win32 error codes (GetLastError), CONFIGRET values and registry statuses.
using OsError = std::uint32_t;
inline constexpr OsError kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kCrSuccess = 0;

// SetupDiGetDeviceInterfaceDetailW without a buffer: the size it asks for and the last error.
struct DetailSize {
  std::uint32_t required = 0;
  OsError error = 0;
};

// SetupDiGetDeviceInterfaceDetailW with a buffer of the asked size.
struct InterfaceDetail {
  bool ok = false;
  OsError error = 0;
  // DevicePath as the buffer holds it: (required size - 4) / 2 units, not cut at a NUL.
  std::u16string path_units;
  DeviceRef device;
};

// A text read into a fixed buffer (an instance id): the whole buffer, not cut at a NUL.
struct TextRead {
  bool ok = false;
  OsError error = 0;
  std::u16string units;
};

// A property's type and size asked with no buffer.
struct PropertySize {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};

// A property read into a zeroed buffer of the asked size.
struct PropertyRead {
  bool ok = false;
  OsError error = 0;  // GetLastError for SetupAPI, the CONFIGRET for Configuration Manager
  std::uint32_t type = 0;
  std::vector<std::uint8_t> bytes;  // the allocated buffer
  std::uint32_t returned_size = 0;
};

struct PropertyKeysRead {
  bool ok = false;
  OsError error = 0;
  std::vector<PropertyKey> keys;  // the allocated entries
  std::uint32_t returned_count = 0;
};

// RegQueryValueExW.
struct ValueInfo {
  std::int32_t status = 0;
  std::uint32_t type = 0;
  std::uint32_t size = 0;
};
struct ValueRead {
  std::int32_t status = 0;
  std::vector<std::uint8_t> bytes;  // the allocated buffer
  std::uint32_t returned_size = 0;
};

// One element of QueryDisplayConfig's path array, as far as the snapshot reads it.
struct DisplayPath {
  std::uint32_t adapter_low = 0;
  std::int32_t adapter_high = 0;
  std::uint32_t target_id = 0;
};

struct DisplayConfigSizes {
  std::int32_t status = 0;
  std::uint32_t paths = 0;
  std::uint32_t modes = 0;
};

struct DisplayConfig {
  std::int32_t status = 0;
  std::vector<DisplayPath> paths;  // the allocated elements
  std::uint32_t returned_paths = 0;
};

// DisplayConfigGetDeviceInfo for a target's name.
struct TargetName {
  std::int32_t status = 0;
  std::uint32_t output_technology = 0;
  std::u16string device_path_units;  // monitorDevicePath: its 128 units, not cut at a NUL
};

// CM_Get_Parent, CM_Get_Child, CM_Get_Sibling.
struct NodeStep {
  std::uint32_t cr = 0;
  DevNode node = 0;
};

// An open registry key; dropping it closes the key.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual ValueInfo query_value_info(const std::u16string& name) = 0;
  virtual ValueRead query_value(const std::u16string& name, std::uint32_t size) = 0;
};

struct OpenedKey {
  std::unique_ptr<RegistryKey> key;  // null when it could not be opened
  OsError error = 0;
};

// An open device information set; dropping it destroys the set.
class DeviceSet {
 public:
  virtual ~DeviceSet() = default;

  // SetupDiEnumDeviceInterfaces: absent at the end of the list or on any failure.
  virtual std::optional<InterfaceRef> enum_interface(const Guid& interface_class, std::uint32_t index) = 0;
  virtual DetailSize interface_detail_size(const InterfaceRef& entry) = 0;
  virtual InterfaceDetail interface_detail(const InterfaceRef& entry, std::uint32_t required) = 0;
  // SetupDiEnumDeviceInfo: absent at the end of the list or on any failure.
  virtual std::optional<DeviceRef> enum_device(std::uint32_t index) = 0;
  // SetupDiGetDeviceInstanceIdW into a buffer of `units` UTF-16 units.
  virtual TextRead instance_id(const DeviceRef& device, std::uint32_t units) = 0;
  virtual PropertySize property_size(const DeviceRef& device, const PropertyKey& key) = 0;
  virtual PropertyRead property(const DeviceRef& device, const PropertyKey& key, std::uint32_t size) = 0;
  // SetupDiGetDevicePropertyKeys without a buffer: the count it reports (0 when the system lacks
  // the function).
  virtual std::uint32_t property_key_count(const DeviceRef& device) = 0;
  virtual PropertyKeysRead property_keys(const DeviceRef& device, std::uint32_t count) = 0;
  // SetupDiOpenDevRegKey of the device's hardware key for reading.
  virtual OpenedKey open_device_key(const DeviceRef& device) = 0;
};

struct OpenedSet {
  std::unique_ptr<DeviceSet> set;  // null when it could not be opened
  OsError error = 0;
};

class DeviceFacade {
 public:
  virtual ~DeviceFacade() = default;

  // SetupDiGetClassDevsW of the present interfaces of one class.
  virtual OpenedSet open_interface_set(const Guid& interface_class) = 0;
  // SetupDiGetClassDevsW of the present devices of every class below one enumerator.
  virtual OpenedSet open_enumerator_set(const std::u16string& enumerator) = 0;

  // GetDisplayConfigBufferSizes and QueryDisplayConfig with QDC_ALL_PATHS; the query allocates
  // zeroed arrays of the given sizes.
  virtual DisplayConfigSizes display_config_sizes() = 0;
  virtual DisplayConfig query_display_config(std::uint32_t paths, std::uint32_t modes) = 0;
  virtual TargetName target_name(const DisplayPath& path) = 0;

  virtual NodeStep parent(DevNode node) = 0;
  virtual NodeStep child(DevNode node) = 0;
  virtual NodeStep sibling(DevNode node) = 0;
  // CM_Get_Device_IDW into a buffer of `units` units; `error` is the CONFIGRET.
  virtual TextRead device_id(DevNode node, std::uint32_t units) = 0;
  virtual PropertySize node_property_size(DevNode node, const PropertyKey& key) = 0;
  virtual PropertyRead node_property(DevNode node, const PropertyKey& key, std::uint32_t size) = 0;
};

// The system's device APIs (Windows only).
std::unique_ptr<DeviceFacade> make_system_device_facade();

}  // namespace korvel::device
