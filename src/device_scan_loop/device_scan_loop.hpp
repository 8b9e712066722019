#pragma once
// Decides when the monitors, USB hubs and docks are scanned: once at start, when the user becomes
// signed in with a device token, and after each burst of device events once it has calmed down,
// each time only when the service has device reporting on for this device. What a scan finds is
// only logged.

#include "device_identity/device_classify.hpp"
#include "device_source/device_snapshot.hpp"
#include "device_watch/device_watch.hpp"
#include "http_client/http_client.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "ping_scheduler/scheduler_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/set_once.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/watch.hpp"
#include "shell/app.hpp"
#include "token_store/credential_store.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

inline constexpr std::string_view kDeviceScanLoopTarget = "korvel_companion_lib::device_scan_loop";

// A burst is over this long after its latest event...
inline constexpr std::chrono::seconds kBurstQuiet{8};
// ...and at the latest this long after its first, so a device that keeps chattering still gets scanned.
inline constexpr std::chrono::seconds kBurstLongest{60};
// Monitors whose EDID is not readable yet (a display still waking) get this many snapshots, this far apart.
inline constexpr std::uint32_t kMaxSnapshots = 3;
inline constexpr std::chrono::seconds kUnreadableRetryDelay{2};

inline constexpr std::string_view kReasonSignedOut = "signed out";
inline constexpr std::string_view kReasonReportingOff = "device reporting is off";
inline constexpr std::string_view kReasonEnumerationFailed = "device enumeration failed";

// The last "isDeviceReportingEnabled" the service gave; absent until it has answered once. Kept
// for the loop's life only.
class ReportingAnswer {
 public:
  std::optional<bool> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(bool on) {
    std::lock_guard lock(mutex_);
    value_ = on;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<bool> value_;
};

struct ScanContext {
  std::shared_ptr<PingScheduler> scheduler;
  CredentialStore credentials;
  std::shared_ptr<SettingsApi> settings_api;
  std::shared_ptr<DeviceSource> source;
  ReportingAnswer last_reporting_answer;
  // Where the snapshot runs: it blocks on system calls, so never a worker of the runtime.
  asio::any_io_executor blocking;
  // The steady time of events and every wait; must outlive the loop.
  rt::Clock* clock = &rt::system_clock();
};

// One burst of device events.
struct EventCounts {
  rt::SteadyTime first_event;
  rt::SteadyTime last_event;
  std::uint32_t arrivals = 0;
  std::uint32_t removals = 0;
  bool resume = false;

  void count(DeviceEventKind kind);
};

// A resume wins over the counts; more removals than arrivals is an unplug, anything else a plug-in.
ScanTrigger trigger_for(const EventCounts& burst);

struct ScanOutcome {
  struct Scanned {
    ScanResult result;
  };
  struct NotScanned {
    std::string reason;
  };
  struct CredentialChanged {};
  // The shutdown came while the settings request was out: the loop ends without waiting for it.
  struct ShutDown {};
  std::variant<Scanned, NotScanned, CredentialChanged, ShutDown> value;

  bool scanned() const { return std::holds_alternative<Scanned>(value); }
  bool shut_down() const { return std::holds_alternative<ShutDown>(value); }
  // The reason of a NotScanned outcome, else nothing.
  std::optional<std::string> not_scanned_reason() const;
};

// True when the followed state is SignedIn and the stored token is a device token; marks the state seen.
bool is_signed_in(const ScanContext& ctx, rt::WatchReceiver<SchedulerState>& follower);

// The settings check, then the scan if the check lets it go on.
asio::awaitable<ScanOutcome> scan_if_enabled(std::shared_ptr<ScanContext> ctx, ScanTrigger trigger,
                                             std::optional<rt::SteadyTime> last_event, rt::ShutdownToken shutdown);

// Nothing: go on and scan. Otherwise the outcome that ends this attempt.
asio::awaitable<std::optional<ScanOutcome>> check_device_reporting(std::shared_ptr<ScanContext> ctx,
                                                                    ScanTrigger trigger, rt::ShutdownToken shutdown);

// Logs the signed-out skip.
ScanOutcome skip_signed_out(ScanTrigger trigger);

// Up to kMaxSnapshots snapshots while monitors are unreadable, then the report at Info.
asio::awaitable<ScanOutcome> scan_devices(std::shared_ptr<ScanContext> ctx, ScanTrigger trigger,
                                          std::optional<rt::SteadyTime> last_event);

// Waits until the burst is over (true) or the loop must end (false), counting the events that come meanwhile.
asio::awaitable<bool> debounce_device_events(EventCounts& burst, const DeviceEventChannel& events,
                                             rt::ShutdownToken shutdown, rt::Clock& clock);

// Counts the events already queued, without waiting; true when there was at least one.
bool drain_device_events(EventCounts& burst, const DeviceEventChannel& events, rt::Clock& clock);

// The loop task; owns the watch, whose registrations go when the loop ends.
asio::awaitable<void> run_device_scan_loop(DeviceWatch watch, std::shared_ptr<ScanContext> ctx,
                                           DeviceEventChannel events, rt::ShutdownToken shutdown);

// What device detection is built from.
struct DeviceDetectionParts {
  const rt::SetOnce<std::shared_ptr<PingScheduler>>* slot = &scheduler_slot;
  std::shared_ptr<SettingsApi> settings_api;
  std::shared_ptr<DeviceSource> source;
  std::function<Result<DeviceWatch, std::string>(DeviceEventChannel)> start_watch;
  asio::any_io_executor blocking;
  rt::Clock* clock = &rt::system_clock();
  // Starts a task nobody waits for.
  std::function<void(asio::awaitable<void> task, std::string_view name)> spawn;
};

void start_device_detection_with(DeviceDetectionParts parts, rt::ShutdownToken shutdown);

// Starts watching monitors, USB hubs and docks when the service enables device reporting.
void start_device_detection(const AppHandle& app, rt::ShutdownToken shutdown);

}  // namespace korvel
