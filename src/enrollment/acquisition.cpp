/*
 * Decides how the device token is obtained and keeps at most one acquisition run live. start
 * gathers the machine GUID, credential store, install values and scheduler from an AcquisitionEnv.
 * Taken install values always cancel any run in flight and spawn an enrollment run. A legacy
 * exchange starts only when no run is in flight, the user token is not known to be absent, and the
 * device token is definitely missing. The in_flight_ slot holds the current run's signal, which
 * supersede, finish and publish_if_current all read or change under mutex_.
 */
#include "enrollment/acquisition.hpp"

#include "common/text.hpp"
#include "config/app_context.hpp"
#include "enrollment/machine_id.hpp"
#include "enrollment/runs.hpp"
#include "install_values/install_value_holder.hpp"
#include "log/log.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/executor.hpp"

#include <fmt/format.h>

#include <random>
#include <utility>

namespace korvel {
namespace {

constexpr std::string_view kTarget = kEnrollmentTarget;

// The runs' view of the program's ping scheduler.
class PingSchedulerPort final : public RunScheduler {
 public:
  explicit PingSchedulerPort(std::shared_ptr<PingScheduler> scheduler) : scheduler_(std::move(scheduler)) {}

  void update_auth(AuthState auth) override { scheduler_->update_auth(auth); }
  void reset_auth(AuthState auth) override { scheduler_->reset_auth(auth); }
  asio::awaitable<ClientResult<void>> run_ping() override { return korvel::run_ping(scheduler_); }

 private:
  std::shared_ptr<PingScheduler> scheduler_;
};

// Each thread seeds its own 64-bit generator once from four random_device draws. It returns an
// integer from 0 to max inclusive, as jitter_delay's draw contract requires.
std::int64_t draw_uniform(std::int64_t max) {
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  return std::uniform_int_distribution<std::int64_t>(0, max)(generator);
}

}  // namespace

// A client error or a refusal of 500 or more is transient, 429 is rate-limited, any other refusal
// is permanent, and an issued reply carries its token. For example, 503 gives Transient "status
// 503", and 404 without a code gives Permanent "status 404, code none".
IssuanceClass classify_issuance(const ClientResult<TokenReply>& result) {
  if (!result) return {IssuanceClass::Transient{result.error().display()}};
  if (const auto* issued = std::get_if<TokenReply::Issued>(&result->outcome))
    return {IssuanceClass::Issued{issued->device_token}};
  const auto& refused = std::get<TokenReply::Refused>(result->outcome);
  // Tested before the below-500 branch, so a 429 never becomes permanent.
  if (refused.status == 429) return {IssuanceClass::RateLimited{}};
  if (refused.status < 500) {
    // The code is the service's text and ends up in a log line: escaped so it cannot forge one, and
    // cut so it cannot flood the file.
    return {IssuanceClass::Permanent{fmt::format("status {}, code {}", refused.status,
                                                 refused.error_code ? cut_for_log(*refused.error_code)
                                                                    : std::string("none"))}};
  }
  return {IssuanceClass::Transient{fmt::format("status {}", refused.status)}};
}

rt::Duration jitter_delay(rt::Duration delay, const std::function<std::int64_t(std::int64_t)>& draw) {
  const std::int64_t s = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  // s * 20 < 100, written so that it cannot overflow.
  if (s < 5) return delay;
  // With s = 30, d = 6 and the draw covers 0..12, so the result lies in 24..36 s. Any fraction of
  // a second in delay is dropped.
  const std::int64_t d = s / 5;
  const std::int64_t r = draw(2 * d);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::seconds(s - d + r));
}

// Binds the thread-local generator as the draw.
rt::Duration jitter_delay(rt::Duration delay) { return jitter_delay(delay, draw_uniform); }

// ---- The slot -------------------------------------------------------------------------------

std::shared_ptr<AcquisitionControl> AcquisitionControl::process() {
  // Never destroyed: runs may still end while the process exits.
  static auto* const control = new std::shared_ptr<AcquisitionControl>(std::make_shared<AcquisitionControl>());
  return *control;
}

// Clearing the old signal and installing the new one happen in one lock hold, so no caller sees an
// empty slot in between. The slot keeps a clone so that a later supersede can raise this run's
// signal.
CancelSignal AcquisitionControl::supersede() {
  std::lock_guard lock(mutex_);
  if (auto old = std::exchange(in_flight_, std::nullopt)) {
    log::info(kTarget, "Superseding the acquisition run in progress");
    // Posts the old run's wake-up: that run takes this lock again in `finish`.
    old->cancel();
  }
  CancelSignal signal;
  in_flight_ = signal.clone();
  return signal;
}

void AcquisitionControl::finish(const CancelSignal& signal) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that `supersede` raises it under: a superseded run never clears the
  // slot of the run that replaced it.
  if (!signal.is_cancelled()) in_flight_.reset();
}

bool AcquisitionControl::publish_if_current(const CancelSignal& signal, const std::function<void()>& publish) {
  // Lock order: acquisition_lock, then the scheduler's locks inside `publish`.
  std::lock_guard lock(mutex_);
  // Once superseded, publish is never called; while it runs, mutex_ is held, so supersede cannot
  // slip in between the check and the publication.
  if (signal.is_cancelled()) return false;
  publish();
  return true;
}

// Only a snapshot: a run calling finish can empty the slot as soon as the lock drops.
bool AcquisitionControl::run_in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_.has_value();
}

CancelSignal supersede_acquisition() { return AcquisitionControl::process()->supersede(); }

void finish_acquisition(const CancelSignal& signal) { AcquisitionControl::process()->finish(signal); }

// ---- The decision ---------------------------------------------------------------------------

void AcquisitionControl::start(const AcquisitionEnv& env) {
  // Serialises whole starts, so two starts cannot both see no run in flight and each spawn a
  // legacy exchange.
  std::lock_guard start_lock(start_mutex_);

  auto guid = env.machine_guid();
  if (!guid) {
    log::error(kTarget, "Machine id lookup failed: {}", guid.error());
    return;
  }
  if (!env.store) return;

  AcquisitionContext ctx{device_id_for(*guid), env.token_api(), env.store->user_token, env.store->device_token,
                         env.jitter, env.clock};

  // Checked before the holder is emptied, so install values survive for the start that runs once
  // the scheduler exists.
  auto scheduler = env.scheduler ? env.scheduler() : nullptr;
  if (!scheduler) {
    log::warn(kTarget, "Scheduler not ready; acquisition skipped");
    return;
  }
  const auto user_token = env.store->user_token;
  const auto device_token = env.store->device_token;

  std::optional<InstallValues> values = env.holder ? env.holder->take() : std::nullopt;
  // Read before any supersede; only the legacy path below uses it.
  const bool in_flight = run_in_flight();

  // Install values take priority over a run in flight: the old run is cancelled and enrollment
  // replaces it.
  if (values) {
    auto signal = supersede();
    env.spawn(run_enrollment(std::move(ctx), std::move(*values), std::move(signal), std::move(scheduler),
                             shared_from_this()),
              "run_enrollment");
    return;
  }
  if (in_flight) {
    log::info(kTarget, "An acquisition run is already in flight; skipping the legacy exchange");
    return;
  }
  // Only a definite NoToken stops here; any other read error on the user token falls through to
  // the device-token checks.
  if (auto user = user_token->get(); !user && user.error().kind == ClientError::Kind::NoToken) {
    log::info(kTarget, "No install values and no legacy token; nothing to acquire");
    return;
  }
  auto device = device_token->get();
  if (device) {
    log::info(kTarget, "Device token already present; skipping the legacy exchange");
    return;
  }
  // A device token that is present or unreadable both rule out the exchange; only NoToken lets it
  // proceed.
  if (device.error().kind != ClientError::Kind::NoToken) {
    log::warn(kTarget, "Device token unreadable ({}); skipping the legacy exchange", device.error().display());
    return;
  }
  auto signal = supersede();
  env.spawn(run_legacy_exchange(std::move(ctx), std::move(signal), std::move(scheduler), shared_from_this()),
            "run_legacy_exchange");
}

void AcquisitionControl::handle_install_command(const AcquisitionEnv& env, InstallValues values) {
  // Stored first, replacing earlier values, so a start deferred until the scheduler exists picks
  // up the newest ones.
  if (env.holder) env.holder->replace(std::move(values));
  if (!env.scheduler || !env.scheduler()) {
    log::info(kTarget, "Install command received before startup completed; enrolling afterwards");
    return;
  }
  start(env);
}

AcquisitionEnv process_acquisition_env(const AppHandle& app) {
  AcquisitionEnv env;
  env.machine_guid = read_machine_guid;
  // The lambdas hold a raw pointer, so they stay usable only as long as the application's runtime
  // does.
  rt::Runtime* runtime = &app->runtime();
  env.token_api = [runtime]() -> std::shared_ptr<TokenApi> {
    return std::make_shared<HttpClient>(service_url(), runtime->blocking_executor());
  };
  env.store = app->try_state<CredentialStore>();
  env.holder = app->try_state<InstallValueHolder>();
  // Reads scheduler_slot on each call, so it yields null until start-up fills the slot.
  env.scheduler = []() -> std::shared_ptr<RunScheduler> {
    const auto* scheduler = scheduler_slot.get();
    if (!scheduler || !*scheduler) return nullptr;
    return std::make_shared<PingSchedulerPort>(*scheduler);
  };
  env.spawn = [runtime](asio::awaitable<void> task, std::string_view name) { runtime->spawn(std::move(task), name); };
  // Wrapped in a lambda because the overloaded name cannot be stored in a std::function directly.
  env.jitter = [](rt::Duration d) { return jitter_delay(d); };
  env.clock = &rt::system_clock();
  return env;
}

void handle_install_command(const AppHandle& app, InstallValues values) {
  AcquisitionControl::process()->handle_install_command(process_acquisition_env(app), std::move(values));
}

void start_acquisition(const AppHandle& app) { AcquisitionControl::process()->start(process_acquisition_env(app)); }

}  // namespace korvel
