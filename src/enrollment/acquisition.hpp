#pragma once
// Acquisition control: whether a device token is to be obtained by enrollment, by exchanging the
// user token, or not at all, with at most one such run live at a time.

#include "cli/install_args.hpp"
#include "common/result.hpp"
#include "http_client/client_error.hpp"
#include "http_client/http_client.hpp"
#include "ping_scheduler/scheduler_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown_token.hpp"
#include "shell/app.hpp"
#include "token_store/credential_store.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace korvel {

class InstallValueHolder;

inline constexpr std::string_view kEnrollmentTarget = "korvel_companion_lib::enrollment";

// A run's cancellation signal. Copies share one signal; raising it posts the wake-ups of its
// waiters instead of resuming them inline, because it is raised under the acquisition lock, which
// the woken run takes again on its way out.
using CancelSignal = rt::ShutdownToken;

// The randomised spread applied to every retry delay.
using JitterFunction = std::function<rt::Duration(rt::Duration)>;

// Everything one run needs; built by each acquisition start and owned by the run it starts.
struct AcquisitionContext {
  std::string device_id;  // "did_" + machine GUID
  std::shared_ptr<TokenApi> token_api;
  std::shared_ptr<TokenEntry> user_token;
  std::shared_ptr<TokenEntry> device_token;
  JitterFunction jitter;
  rt::Clock* clock = nullptr;  // the waits between attempts; null means the system clock
};

// What the runs need of the ping scheduler. Both publications are synchronous and never suspend,
// so a run can make them under `acquisition_lock`; they take only the scheduler's own locks, and
// nothing that holds one of those takes an acquisition lock.
class RunScheduler {
 public:
  virtual ~RunScheduler() = default;
  // Publishes `auth` in place of the current signed-in state.
  virtual void update_auth(AuthState auth) = 0;
  // Resets the schedule and publishes `auth`.
  virtual void reset_auth(AuthState auth) = 0;
  // One ping attempt, awaited to its end.
  virtual asio::awaitable<ClientResult<void>> run_ping() = 0;
};

// ---- Classification of a token answer and retry spread -------------------------------------

struct IssuanceClass {
  struct Issued {
    std::string device_token;
    friend bool operator==(const Issued&, const Issued&) = default;
  };
  struct RateLimited {
    friend bool operator==(const RateLimited&, const RateLimited&) = default;
  };
  struct Transient {
    std::string message;
    friend bool operator==(const Transient&, const Transient&) = default;
  };
  struct Permanent {
    std::string message;
    friend bool operator==(const Permanent&, const Permanent&) = default;
  };
  std::variant<Issued, RateLimited, Transient, Permanent> kind;
  friend bool operator==(const IssuanceClass&, const IssuanceClass&) = default;
};

IssuanceClass classify_issuance(const ClientResult<TokenReply>& result);

// Whole seconds s of `delay` spread uniformly over s - s/5 .. s + s/5 (integer fifth), so that
// devices refused together do not come back together. Delays under 5 s are returned unchanged.
rt::Duration jitter_delay(rt::Duration delay);
// The same with the draw given: `draw(n)` returns an integer from 0 to n inclusive.
rt::Duration jitter_delay(rt::Duration delay, const std::function<std::int64_t(std::int64_t)>& draw);

// ---- The decision -----------------------------------------------------------------------------

// Where a start gets what it decides on; the process's own comes from the application handle.
struct AcquisitionEnv {
  // The machine GUID, trimmed, or the reason it could not be read.
  std::function<Result<std::string, std::string>()> machine_guid;
  // A new API client for the context.
  std::function<std::shared_ptr<TokenApi>()> token_api;
  std::shared_ptr<CredentialStore> store;
  std::shared_ptr<InstallValueHolder> holder;
  // The scheduler, or null while the start-up task has not set it yet.
  std::function<std::shared_ptr<RunScheduler>()> scheduler;
  // Starts a task that nobody waits for.
  std::function<void(asio::awaitable<void> task, std::string_view name)> spawn;
  JitterFunction jitter;
  rt::Clock* clock = nullptr;
};

// The acquisition locks and the slot of the run in flight. The program has one (`process`); tests
// make their own.
class AcquisitionControl : public std::enable_shared_from_this<AcquisitionControl> {
 public:
  static std::shared_ptr<AcquisitionControl> process();

  // Decides and starts a run; never waits for it. Calls never overlap.
  void start(const AcquisitionEnv& env);
  // Keeps the newest values for the next start, and starts at once when the scheduler exists.
  void handle_install_command(const AcquisitionEnv& env, InstallValues values);

  // Cancels the run in flight, if any, and makes a new signal the one in flight.
  CancelSignal supersede();
  // A run's last step: frees the slot unless the run was superseded (then the slot is a newer run's).
  void finish(const CancelSignal& signal);
  // Calls `publish` under acquisition_lock unless `signal` has been raised, and tells whether it
  // did. `supersede` raises the signal under the same lock and a successor publishes only after
  // that, so a superseded run can never overwrite what its successor showed. `publish` must not
  // wait nor take an acquisition lock.
  bool publish_if_current(const CancelSignal& signal, const std::function<void()>& publish);
  bool run_in_flight() const;

 private:
  std::mutex start_mutex_;  // acquisition_start_lock, outermost
  mutable std::mutex mutex_;  // acquisition_lock
  std::optional<CancelSignal> in_flight_;
};

// The process-wide slot operations.
CancelSignal supersede_acquisition();
void finish_acquisition(const CancelSignal& signal);

// The decision's inputs as the running program has them.
AcquisitionEnv process_acquisition_env(const AppHandle& app);

// Takes complete install values forwarded by a second start.
void handle_install_command(const AppHandle& app, InstallValues values);

// Decides between an enrollment run, a user-token exchange run or nothing, and starts it.
void start_acquisition(const AppHandle& app);

}  // namespace korvel
