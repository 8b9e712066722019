// The device watch's policy: registrations in a fixed order, a half-built watch torn down like a
// complete one, callbacks that only send the kind of change.

#include "device_watch/device_watch.hpp"

#include "device_watch/device_watch_system.hpp"
#include "log/log.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace korvel {

std::string_view debug_text(DeviceEventKind kind) {
  switch (kind) {
    case DeviceEventKind::Arrival:
      return "Arrival";
    case DeviceEventKind::Removal:
      return "Removal";
    case DeviceEventKind::Resume:
      return "Resume";
  }
  return "Unknown";
}

using device_watch::DeviceWatchSystem;
using device_watch::EventContext;
using device_watch::kLogTarget;
using device_watch::SystemHandle;

namespace {

// Contexts that a registration may still call into because releasing it failed. They stay for the
// rest of the process with an empty sender slot: a late callback finds nothing to send to, and
// never touches freed memory.
void keep_for_process_life(std::unique_ptr<EventContext> context) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<EventContext>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(context));
}

void send_event(EventContext& context, DeviceEventKind kind) {
  log::debug(kLogTarget, "Device watch event: {}", debug_text(kind));
  std::lock_guard lock(context.mutex);
  // A closed channel (receiver gone) drops the event without a word.
  if (context.sender) context.sender->send(kind);
}

}  // namespace

struct DeviceWatch::State {
  std::unique_ptr<DeviceWatchSystem> system;
  // Registration order; released in the same order.
  std::vector<SystemHandle> notifications;
  std::optional<SystemHandle> power_registration;
  std::unique_ptr<EventContext> event_context;

  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(std::unique_ptr<DeviceWatchSystem> sys, std::unique_ptr<EventContext> context)
      : system(std::move(sys)), event_context(std::move(context)) {
    notifications.reserve(2);
  }
  ~State() { stop(); }

  // Releases every registration, then the context (and with it the channel's only sender). The
  // context goes only after the last release has returned: the system waits for callbacks in
  // progress there, so none can still be using it.
  void stop() noexcept {
    bool all_released = true;
    for (SystemHandle handle : std::exchange(notifications, {})) {
      const std::uint32_t rc = system->unregister_interface_notification(handle);
      if (rc != 0) {
        log::error(kLogTarget, "CM_Unregister_Notification failed: CR {}", rc);
        all_released = false;
      }
    }
    if (power_registration) {
      const std::uint32_t rc = system->unregister_suspend_resume(*std::exchange(power_registration, std::nullopt));
      if (rc != 0) {
        log::error(kLogTarget, "PowerUnregisterSuspendResumeNotification failed: error {}", rc);
        all_released = false;
      }
    }
    if (!event_context) return;
    std::optional<DeviceEventChannel> sender;
    {
      std::lock_guard lock(event_context->mutex);
      sender = std::exchange(event_context->sender, std::nullopt);
    }
    if (sender) sender->close();
    if (all_released) {
      event_context.reset();
    } else {
      keep_for_process_life(std::move(event_context));
    }
  }
};

DeviceWatch::DeviceWatch() = default;
DeviceWatch::DeviceWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
DeviceWatch::DeviceWatch(DeviceWatch&&) noexcept = default;
DeviceWatch& DeviceWatch::operator=(DeviceWatch&&) noexcept = default;
DeviceWatch::~DeviceWatch() = default;

Result<DeviceWatch, std::string> start_device_watch(DeviceEventChannel sender) {
  return device_watch::start_device_watch(std::move(sender), device_watch::make_device_watch_system());
}

namespace device_watch {

std::optional<DeviceEventKind> kind_of_device_action(std::uint32_t action) {
  switch (action) {
    case kActionInterfaceArrival:
      return DeviceEventKind::Arrival;
    case kActionInterfaceRemoval:
      return DeviceEventKind::Removal;
    default:
      return std::nullopt;
  }
}

std::optional<DeviceEventKind> kind_of_power_event(std::uint32_t type) {
  if (type == kPowerResumeAutomatic) return DeviceEventKind::Resume;
  return std::nullopt;
}

void on_device_action(EventContext& context, std::uint32_t action) {
  if (const auto kind = kind_of_device_action(action)) send_event(context, *kind);
}

void on_power_event(EventContext& context, std::uint32_t type) {
  if (const auto kind = kind_of_power_event(type)) send_event(context, *kind);
}

Result<DeviceWatch, std::string> start_device_watch(DeviceEventChannel sender,
                                                    std::unique_ptr<DeviceWatchSystem> system) {
  auto state = std::make_unique<DeviceWatch::State>(std::move(system),
                                                    std::make_unique<EventContext>(std::move(sender)));
  // Dropping `state` on a failure releases what was registered before it.
  for (const InterfaceClass interface_class : {InterfaceClass::Monitor, InterfaceClass::UsbHub}) {
    SystemHandle handle = nullptr;
    const std::uint32_t rc =
        state->system->register_interface_notification(interface_class, *state->event_context, handle);
    if (rc != 0) return fail(fmt::format("CM_Register_Notification failed: CR {}", rc));
    state->notifications.push_back(handle);
  }

  SystemHandle power = nullptr;
  const std::uint32_t rc = state->system->register_suspend_resume(*state->event_context, power);
  if (rc != 0) {
    log::error(kLogTarget, "PowerRegisterSuspendResumeNotification failed: error {}; no scan runs on wake", rc);
  } else if (power != nullptr) {
    state->power_registration = power;
  }

  log::info(kLogTarget, "Device watch started (monitor and USB hub interfaces{})",
            state->power_registration ? " and resume" : ", without resume");
  return DeviceWatch(std::move(state));
}

}  // namespace device_watch

}  // namespace korvel
