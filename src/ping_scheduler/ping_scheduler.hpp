#pragma once
// The presence reporting: the scheduler's shared state, one ping attempt and its back-off, the
// ping loop and the start-up task.

#include "http_client/client_error.hpp"
#include "http_client/http_client.hpp"
#include "http_client/records.hpp"
#include "ping_scheduler/scheduler_state.hpp"
#include "runtime/change_signal.hpp"
#include "runtime/clock.hpp"
#include "runtime/set_once.hpp"
#include "runtime/shutdown_token.hpp"
#include "runtime/watch.hpp"
#include "token_store/credential_store.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline constexpr std::string_view kPingSchedulerTarget = "korvel_companion_lib::ping_scheduler";

// A service-named time must lie more than this ahead of now to be used.
inline constexpr std::chrono::seconds kMinServerLead{60};
// The next ping after a success that named no usable time.
inline constexpr std::chrono::seconds kDefaultPingInterval{14'400};
// The ping loop never sleeps longer than this while a ping is scheduled, so a wall clock that
// jumps is noticed within a minute.
inline constexpr std::chrono::seconds kMaxLoopStep{60};

// Minutes to wait after the n-th failure in a row (index n - 1); 13 and more take the last entry.
inline constexpr std::array<std::int64_t, 13> failure_backoff_minutes{1,    5,    15,   30,    60,    120,   360,
                                                                      720,  1440, 2880, 5760, 10080, 43200};

inline constexpr std::string_view kReasonInPast = "server_schedule_in_past";
inline constexpr std::string_view kReasonInvalid = "invalid_server_schedule";

struct NextPing {
  rt::UtcTime at;
  std::optional<std::string_view> reason;  // set only when the service named a time that was not used
  friend bool operator==(const NextPing&, const NextPing&) = default;
};

// When the next ping is due, given the service's time text (if any, read by parse_rfc3339), the
// failures in a row and now.
NextPing next_ping_time(std::optional<std::string_view> server_time, std::uint32_t consecutive_failures,
                        rt::UtcTime now);

// The names of the venues where the answer saw the user on site, in the answer's order.
std::vector<std::string> on_site_venue_names(const std::vector<VenueStatus>& statuses);

// "07:05": the UTC time of day, hours and minutes.
std::string utc_hh_mm(rt::UtcTime t);

// The scheduler's private plan: when the next ping is due and how many attempts failed in a row.
struct Schedule {
  std::optional<rt::UtcTime> next_ping;  // absent: nothing is scheduled
  std::uint32_t consecutive_failures = 0;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

class PingScheduler : public std::enable_shared_from_this<PingScheduler> {
 public:
  // Use create_scheduler.
  PingScheduler(std::shared_ptr<PingApi> api, CredentialStore store, SchedulerState initial,
                asio::any_io_executor executor, rt::Clock& clock);
  PingScheduler(const PingScheduler&) = delete;
  PingScheduler& operator=(const PingScheduler&) = delete;

  // Replaces the published state and wakes every follower, also when nothing changed.
  void publish_state(SchedulerState state);
  // Publishes the current state with only `auth` replaced, in one step under the channel's lock.
  void update_auth(AuthState auth);
  // Clears the schedule, publishes the reset state with `auth` and wakes the ping loop.
  asio::awaitable<void> set_auth_state(AuthState auth);
  // set_auth_state for callers that must publish while holding a lock of their own; it never
  // suspends.
  void reset_auth(AuthState auth);
  // Whether the token current_token would pick now differs from `kind` and `token`; true also when
  // no token can be read.
  bool credential_changed(TokenKind kind, std::string_view token) const;
  // Starts a one-off ping attempt on the scheduler's executor and returns at once.
  void trigger_ping();

  // A follower that has seen the current state.
  rt::WatchReceiver<SchedulerState> subscribe() const { return state_channel_.subscribe(); }
  // The current state, without following.
  SchedulerState current_state() const { return state_channel_.borrow(); }
  Schedule schedule() const;

  const CredentialStore& store() const { return store_; }
  PingApi& api() const { return *api_; }
  rt::Clock& clock() const { return clock_; }
  const asio::any_io_executor& executor() const { return executor_; }
  const rt::ChangeSignal& schedule_changed() const { return schedule_changed_; }

  // Threads currently blocked on the schedule lock (a diagnostic for tests).
  std::size_t schedule_lock_waiters() const;

 private:
  friend asio::awaitable<ClientResult<void>> run_ping(std::shared_ptr<PingScheduler> scheduler);
  friend asio::awaitable<void> ping_loop(std::shared_ptr<PingScheduler> scheduler, rt::ShutdownToken shutdown);

  // The schedule lock: a plain mutex, only ever held for short synchronous steps, never across a
  // suspension. Counts its blocked takers so tests can see a contender parked on it.
  class ScheduleLock {
   public:
    void lock();
    void unlock() { mutex_.unlock(); }
    std::size_t waiters() const;

   private:
    std::mutex mutex_;
    mutable std::mutex count_mutex_;
    std::size_t waiters_ = 0;
  };

  // With the schedule lock held: empties the schedule and publishes the reset state whose `auth`
  // `choose` picks from the current one.
  void reset_locked(const std::function<AuthState(AuthState)>& choose);
  // With the schedule lock held: publishes the current state marked initialized.
  void publish_kept_locked();
  // With the schedule lock held: counts one more failure and plans the retry on the back-off.
  void plan_retry_locked(rt::UtcTime now);

  const std::shared_ptr<PingApi> api_;
  const CredentialStore store_;
  rt::WatchSender<SchedulerState> state_channel_;
  const rt::ChangeSignal schedule_changed_;
  const asio::any_io_executor executor_;
  rt::Clock& clock_;
  mutable ScheduleLock lock_;
  Schedule schedule_;
};

// A scheduler with the initial schedule, a new state channel holding `initial` and a new change
// signal. One-off pings run on `executor`; every wait and "now" comes from `clock`, which must
// outlive the scheduler's tasks.
std::shared_ptr<PingScheduler> create_scheduler(std::shared_ptr<PingApi> api, CredentialStore store,
                                                SchedulerState initial, asio::any_io_executor executor,
                                                rt::Clock& clock = rt::system_clock());

// The process-wide handle: filled once by the start-up task, never cleared. Readers look, never wait.
inline rt::SetOnce<std::shared_ptr<PingScheduler>> scheduler_slot;

// One ping attempt. Success also when the answer was discarded because the token changed meanwhile.
asio::awaitable<ClientResult<void>> run_ping(std::shared_ptr<PingScheduler> scheduler);

// The service deauthorized the device: both tokens go, and the device waits for a new setup.
asio::awaitable<void> handle_deauthorization(std::shared_ptr<PingScheduler> scheduler, std::string code);

// Sends each ping when it falls due until `shutdown`.
asio::awaitable<void> ping_loop(std::shared_ptr<PingScheduler> scheduler, rt::ShutdownToken shutdown);

// The one-off ping after a sign-in; logs its outcome.
asio::awaitable<void> post_auth_ping(std::shared_ptr<PingScheduler> scheduler);

// What the start-up task starts and calls beyond the scheduler itself.
struct SchedulerStartHooks {
  std::shared_ptr<PingApi> api;
  CredentialStore store;
  asio::any_io_executor executor;
  rt::Clock* clock = nullptr;
  rt::SetOnce<std::shared_ptr<PingScheduler>>* slot = nullptr;
  // Starts a task nobody waits for.
  std::function<void(asio::awaitable<void> task, std::string_view name)> spawn;
  std::function<asio::awaitable<void>(rt::WatchReceiver<SchedulerState>)> tray_view_loop;
  std::function<void(std::string title, std::string body)> show_notification;
  std::function<asio::awaitable<void>(std::shared_ptr<PingScheduler>, rt::ShutdownToken)> ip_monitor;
  std::function<void()> start_acquisition;
  std::function<void(rt::ShutdownToken)> start_device_detection;
};

// The start-up task over the given hooks; ends once device detection has been started.
asio::awaitable<void> start_ping_scheduler_with(SchedulerStartHooks hooks, rt::ShutdownToken loops,
                                                rt::ShutdownToken detection);

}  // namespace korvel
