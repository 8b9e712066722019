// The device face over SetupAPI, Configuration Manager, the display configuration and the registry:
// one system call per operation, the last error taken right after it.

#include "device_source/device_facade.hpp"

#include "common/win32_handle.hpp"
// clang-format off
#include "common/win32_device_api.hpp"
// clang-format on

#include <cstring>
#include <vector>

namespace korvel::device {

namespace {

// Copies field by field into the Win32 GUID; the eight trailing bytes go over raw, so byte order
// within data4 is kept exactly as given.
GUID to_win(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  std::memcpy(out.Data4, g.data4.data(), 8);
  return out;
}

// The inverse of the conversion above, so a Guid that goes to Win32 and back compares equal.
Guid from_win(const GUID& g) {
  Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  std::memcpy(out.data4.data(), g.Data4, 8);
  return out;
}

// Builds the DEVPROPKEY that SetupAPI and Configuration Manager property calls take: the converted
// property set plus the id within it.
DEVPROPKEY to_win(const PropertyKey& key) {
  DEVPROPKEY out{};
  out.fmtid = to_win(key.fmtid);
  out.pid = key.pid;
  return out;
}

// cbSize must be the structure's own size or SetupAPI rejects the call. Reserved is carried back
// unchanged so the set can recognise its own member again.
SP_DEVINFO_DATA to_win(const DeviceRef& device) {
  SP_DEVINFO_DATA out{};
  out.cbSize = sizeof(SP_DEVINFO_DATA);
  out.ClassGuid = to_win(device.class_guid);
  out.DevInst = device.dev_inst;
  out.Reserved = device.reserved;
  return out;
}

// Keeps the class, node and reserved fields so a later call can rebuild the same SP_DEVINFO_DATA.
DeviceRef from_win(const SP_DEVINFO_DATA& device) {
  return {from_win(device.ClassGuid), device.DevInst, device.Reserved};
}

// Same rule as for devices: cbSize filled, and Flags and Reserved carried through so the interface
// entry is recognised by the detail calls.
SP_DEVICE_INTERFACE_DATA to_win(const InterfaceRef& entry) {
  SP_DEVICE_INTERFACE_DATA out{};
  out.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
  out.InterfaceClassGuid = to_win(entry.class_guid);
  out.Flags = entry.flags;
  out.Reserved = entry.reserved;
  return out;
}

// Copies exactly count units, embedded and trailing NULs included, since callers trim themselves.
// wchar_t is 16 bits on Windows, so the byte count matches. With count 0 the pointer is never
// read.
std::u16string units_of(const wchar_t* text, std::size_t count) {
  std::u16string out(count, u'\0');
  if (count != 0) std::memcpy(out.data(), text, count * sizeof(char16_t));
  return out;
}

// The property-key listing is missing on some systems (Wine): a static import would stop the
// process at start, so it is looked up once.
KorvelSetupDiGetDevicePropertyKeys property_keys_function() {
  // A function-local static is initialised once, thread-safely, so the lookup happens on the first
  // call only; the result is null when the export is absent.
  static const auto function = system_function<KorvelSetupDiGetDevicePropertyKeys>(
      GetModuleHandleW(L"setupapi.dll"), "SetupDiGetDevicePropertyKeys");
  return function;
}

class WinRegistryKey final : public RegistryKey {
 public:
  explicit WinRegistryKey(UniqueRegKey key) : key_(std::move(key)) {}

  // With a null data pointer the call only reports the value's type and byte size; the LSTATUS
  // goes back unchanged for the caller to judge. The name is widened unit by unit, which matches
  // because wchar_t holds UTF-16 here.
  ValueInfo query_value_info(const std::u16string& name) override {
    const std::wstring wide(name.begin(), name.end());
    DWORD type = 0;
    DWORD size = 0;
    const LSTATUS status = RegQueryValueExW(key_.get(), wide.c_str(), nullptr, &type, nullptr, &size);
    return {static_cast<std::int32_t>(status), type, size};
  }

  // The buffer is zeroed and returned starts at its capacity, as RegQueryValueExW reads it in and
  // writes the stored size out; returned_size is that output, whatever the status.
  ValueRead query_value(const std::u16string& name, std::uint32_t size) override {
    const std::wstring wide(name.begin(), name.end());
    ValueRead read;
    read.bytes.assign(size, 0);
    DWORD returned = size;
    read.status = static_cast<std::int32_t>(
        RegQueryValueExW(key_.get(), wide.c_str(), nullptr, nullptr, read.bytes.data(), &returned));
    read.returned_size = returned;
    return read;
  }

 private:
  UniqueRegKey key_;
};

class WinDeviceSet final : public DeviceSet {
 public:
  explicit WinDeviceSet(UniqueDevInfo set) : set_(std::move(set)) {}

  // A null device member enumerates every interface of the class in the set; callers raise index
  // from 0 until this yields nothing.
  std::optional<InterfaceRef> enum_interface(const Guid& interface_class, std::uint32_t index) override {
    const GUID guid = to_win(interface_class);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof(data);
    if (!SetupDiEnumDeviceInterfaces(set_.get(), nullptr, &guid, index, &data)) return std::nullopt;
    return InterfaceRef{from_win(data.InterfaceClassGuid), data.Flags, data.Reserved};
  }

  // Asked with no buffer, the call fails by design and reports the size; its result is ignored and
  // GetLastError is read at once, before any other call can replace it, so the caller can check
  // for kErrorInsufficientBuffer.
  DetailSize interface_detail_size(const InterfaceRef& entry) override {
    SP_DEVICE_INTERFACE_DATA data = to_win(entry);
    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set_.get(), &data, nullptr, 0, &required, nullptr);
    const DWORD error = GetLastError();
    return {required, error};
  }

  InterfaceDetail interface_detail(const InterfaceRef& entry, std::uint32_t required) override {
    SP_DEVICE_INTERFACE_DATA data = to_win(entry);
    // The detail starts with a DWORD and must be aligned for its type: whole 8-byte words give both.
    const std::size_t words = (static_cast<std::size_t>(required) + 7) / 8;
    // Zeroed 64-bit words round the size up: required 70 gives 9 words, 72 bytes, enough room and
    // 8-byte alignment for the detail structure.
    std::vector<std::uint64_t> buffer(words, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // cbSize is the fixed structure size the API expects, never the buffer size, which goes in the
    // next call.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    InterfaceDetail out;
    if (!SetupDiGetDeviceInterfaceDetailW(set_.get(), &data, detail, static_cast<DWORD>(words * 8), nullptr,
                                          &device)) {
      out.error = GetLastError();
      return out;
    }
    out.ok = true;
    // The first 4 bytes of the required size are cbSize and the rest is the path in 2-byte units:
    // required 70 gives 33 units, the terminating NUL among them.
    const std::size_t units = (required - 4) / 2;
    out.path_units = units_of(detail->DevicePath, units);
    // The device that owns this interface, usable for property and key reads on the same set.
    out.device = from_win(device);
    return out;
  }

  std::optional<DeviceRef> enum_device(std::uint32_t index) override {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!SetupDiEnumDeviceInfo(set_.get(), index, &device)) return std::nullopt;
    return from_win(device);
  }

  // The buffer is sized by the caller in units; on success all of it is kept, trailing NULs too,
  // so the caller cuts at the first NUL.
  TextRead instance_id(const DeviceRef& device, std::uint32_t units) override {
    SP_DEVINFO_DATA data = to_win(device);
    std::vector<wchar_t> buffer(units, L'\0');
    TextRead read;
    if (!SetupDiGetDeviceInstanceIdW(set_.get(), &data, buffer.data(), units, nullptr)) {
      read.error = GetLastError();
      return read;
    }
    read.ok = true;
    read.units = units_of(buffer.data(), buffer.size());
    return read;
  }

  // A size-only query: the call's result is ignored, and type and size stay 0 if it reports
  // nothing.
  PropertySize property_size(const DeviceRef& device, const PropertyKey& key) override {
    SP_DEVINFO_DATA data = to_win(device);
    const DEVPROPKEY win_key = to_win(key);
    DEVPROPTYPE type = 0;
    DWORD size = 0;
    SetupDiGetDevicePropertyW(set_.get(), &data, &win_key, &type, nullptr, 0, &size, 0);
    return {type, size};
  }

  // On failure only the error is set and type and returned_size stay 0; the zeroed buffer is still
  // sized as asked.
  PropertyRead property(const DeviceRef& device, const PropertyKey& key, std::uint32_t size) override {
    SP_DEVINFO_DATA data = to_win(device);
    const DEVPROPKEY win_key = to_win(key);
    PropertyRead read;
    read.bytes.assign(size, 0);
    DEVPROPTYPE type = 0;
    DWORD returned = 0;
    if (!SetupDiGetDevicePropertyW(set_.get(), &data, &win_key, &type, read.bytes.data(), size, &returned, 0)) {
      read.error = GetLastError();
      return read;
    }
    read.ok = true;
    read.type = type;
    read.returned_size = returned;
    return read;
  }

  // 0 means either that the listing function is missing or that the call reported no keys; the
  // no-buffer call's own failure is expected and ignored.
  std::uint32_t property_key_count(const DeviceRef& device) override {
    const auto list_keys = property_keys_function();
    if (list_keys == nullptr) return 0;
    SP_DEVINFO_DATA data = to_win(device);
    DWORD count = 0;
    list_keys(set_.get(), &data, nullptr, 0, &count, 0);
    return count;
  }

  // ERROR_CALL_NOT_IMPLEMENTED stands for the missing function, so the caller can tell it apart
  // from a failing call. Every allocated entry is converted; returned_count says how many the call
  // filled.
  PropertyKeysRead property_keys(const DeviceRef& device, std::uint32_t count) override {
    PropertyKeysRead read;
    const auto list_keys = property_keys_function();
    if (list_keys == nullptr) {
      read.error = ERROR_CALL_NOT_IMPLEMENTED;
      return read;
    }
    SP_DEVINFO_DATA data = to_win(device);
    std::vector<DEVPROPKEY> keys(count, DEVPROPKEY{});
    DWORD returned = 0;
    if (!list_keys(set_.get(), &data, keys.data(), count, &returned, 0)) {
      read.error = GetLastError();
      return read;
    }
    read.ok = true;
    read.keys.reserve(keys.size());
    for (const DEVPROPKEY& key : keys) read.keys.push_back({from_win(key.fmtid), key.pid});
    read.returned_count = returned;
    return read;
  }

  // DIREG_DEV with DICS_FLAG_GLOBAL opens the hardware key read-only. The API signals failure with
  // INVALID_HANDLE_VALUE, and null is refused too; an opened key is wrapped so dropping it closes
  // it.
  OpenedKey open_device_key(const DeviceRef& device) override {
    SP_DEVINFO_DATA data = to_win(device);
    const HKEY key = SetupDiOpenDevRegKey(set_.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == nullptr || key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {nullptr, GetLastError()};
    return {std::make_unique<WinRegistryKey>(UniqueRegKey(key)), 0};
  }

 private:
  UniqueDevInfo set_;
};

// SetupDiGetClassDevsW fails with INVALID_HANDLE_VALUE; the last error is taken there, and a good
// handle gets an owner that destroys the set when dropped.
OpenedSet opened_set(HDEVINFO raw) {
  if (raw == INVALID_HANDLE_VALUE) return {nullptr, GetLastError()};
  return {std::make_unique<WinDeviceSet>(UniqueDevInfo(raw)), 0};
}

class WinDeviceFacade final : public DeviceFacade {
 public:
  // Only present devices exposing this interface class are listed.
  OpenedSet open_interface_set(const Guid& interface_class) override {
    const GUID guid = to_win(interface_class);
    return opened_set(SetupDiGetClassDevsW(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  }

  // No class GUID with DIGCF_ALLCLASSES lists present devices of every class under the named
  // enumerator.
  OpenedSet open_enumerator_set(const std::u16string& enumerator) override {
    const std::wstring wide(enumerator.begin(), enumerator.end());
    return opened_set(SetupDiGetClassDevsW(nullptr, wide.c_str(), nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES));
  }

  // QDC_ALL_PATHS counts inactive paths too, so the sizes cover every target the query below can
  // return.
  DisplayConfigSizes display_config_sizes() override {
    UINT32 paths = 0;
    UINT32 modes = 0;
    const LONG status = GetDisplayConfigBufferSizes(QDC_ALL_PATHS, &paths, &modes);
    return {static_cast<std::int32_t>(status), paths, modes};
  }

  // The counts are in/out: the query may lower them. All allocated paths are converted and
  // returned_paths marks the valid prefix. The mode array is needed by the call but dropped
  // afterwards. The status is passed on unjudged.
  DisplayConfig query_display_config(std::uint32_t paths, std::uint32_t modes) override {
    std::vector<DISPLAYCONFIG_PATH_INFO> path_array(paths, DISPLAYCONFIG_PATH_INFO{});
    std::vector<DISPLAYCONFIG_MODE_INFO> mode_array(modes, DISPLAYCONFIG_MODE_INFO{});
    UINT32 path_count = paths;
    UINT32 mode_count = modes;
    DisplayConfig config;
    config.status = static_cast<std::int32_t>(
        QueryDisplayConfig(QDC_ALL_PATHS, &path_count, path_array.data(), &mode_count, mode_array.data(), nullptr));
    config.returned_paths = path_count;
    config.paths.reserve(path_array.size());
    for (const DISPLAYCONFIG_PATH_INFO& path : path_array) {
      config.paths.push_back(
          {path.targetInfo.adapterId.LowPart, path.targetInfo.adapterId.HighPart, path.targetInfo.id});
    }
    return config;
  }

  // The header type and size select the target-name request for one adapter and target id. The
  // technology and the full 128-unit path are copied even when the status reports failure, in
  // which case they are the zero-initialised values.
  TargetName target_name(const DisplayPath& path) override {
    DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
    name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    name.header.size = sizeof(name);
    name.header.adapterId.LowPart = path.adapter_low;
    name.header.adapterId.HighPart = path.adapter_high;
    name.header.id = path.target_id;
    TargetName out;
    out.status = static_cast<std::int32_t>(DisplayConfigGetDeviceInfo(&name.header));
    out.output_technology = static_cast<std::uint32_t>(name.outputTechnology);
    out.device_path_units = units_of(name.monitorDevicePath, std::size(name.monitorDevicePath));
    return out;
  }

  // The CONFIGRET goes back raw; the node stays 0 unless the call writes it.
  NodeStep parent(DevNode node) override {
    DEVINST out = 0;
    const CONFIGRET cr = CM_Get_Parent(&out, node, 0);
    return {cr, out};
  }

  NodeStep child(DevNode node) override {
    DEVINST out = 0;
    const CONFIGRET cr = CM_Get_Child(&out, node, 0);
    return {cr, out};
  }

  NodeStep sibling(DevNode node) override {
    DEVINST out = 0;
    const CONFIGRET cr = CM_Get_Sibling(&out, node, 0);
    return {cr, out};
  }

  // The CONFIGRET is the error, and units are kept, full buffer, only on CR_SUCCESS.
  TextRead device_id(DevNode node, std::uint32_t units) override {
    std::vector<wchar_t> buffer(units, L'\0');
    TextRead read;
    read.error = CM_Get_Device_IDW(node, buffer.data(), units, 0);
    read.ok = read.error == CR_SUCCESS;
    if (read.ok) read.units = units_of(buffer.data(), buffer.size());
    return read;
  }

  // The Configuration Manager counterpart of the SetupAPI size query; its result is ignored the
  // same way.
  PropertySize node_property_size(DevNode node, const PropertyKey& key) override {
    const DEVPROPKEY win_key = to_win(key);
    DEVPROPTYPE type = 0;
    ULONG size = 0;
    CM_Get_DevNode_PropertyW(node, &win_key, &type, nullptr, &size, 0);
    return {type, size};
  }

  // Unlike the SetupAPI read, returned starts at the buffer size as the call's in/out length. Type
  // and returned_size are kept even on failure, so a too-small buffer still reports its needed
  // size.
  PropertyRead node_property(DevNode node, const PropertyKey& key, std::uint32_t size) override {
    const DEVPROPKEY win_key = to_win(key);
    PropertyRead read;
    read.bytes.assign(size, 0);
    DEVPROPTYPE type = 0;
    ULONG returned = size;
    read.error = CM_Get_DevNode_PropertyW(node, &win_key, &type, read.bytes.data(), &returned, 0);
    read.ok = read.error == CR_SUCCESS;
    read.type = type;
    read.returned_size = returned;
    return read;
  }
};

}  // namespace

// Each call builds a fresh, stateless facade over the system APIs.
std::unique_ptr<DeviceFacade> make_system_device_facade() { return std::make_unique<WinDeviceFacade>(); }

}  // namespace korvel::device
