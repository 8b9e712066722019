#pragma once
// Tells the device scan loop that a monitor or USB hub came or went, or that the computer woke.
// Only the kind of change travels; the loop takes a fresh snapshot to see what changed.

#include "common/result.hpp"
#include "runtime/channel.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

enum class DeviceEventKind : std::uint8_t { Arrival = 0, Removal = 1, Resume = 2 };

// "Arrival", "Removal", "Resume".
std::string_view debug_text(DeviceEventKind kind);

using DeviceEventChannel = rt::Channel<DeviceEventKind>;

// Owns the system registrations; dropping it releases them and closes the event channel's sender.
// A default-constructed watch holds nothing.
class DeviceWatch {
 public:
  struct State;
  DeviceWatch();
  explicit DeviceWatch(std::unique_ptr<State> state);
  DeviceWatch(DeviceWatch&&) noexcept;
  DeviceWatch& operator=(DeviceWatch&&) noexcept;
  ~DeviceWatch();

 private:
  std::unique_ptr<State> state_;
};

// Registers for monitor and USB hub interface changes and for resume; the failure text names the
// registration that failed.
Result<DeviceWatch, std::string> start_device_watch(DeviceEventChannel sender);

}  // namespace korvel
