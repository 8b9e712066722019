/*
 * Schedules the server pings and publishes what they report. next_ping_time picks the next due
 * time from the server's answer or from the failure back-off. PingScheduler keeps a Schedule under
 * lock_ and sends SchedulerState through a watch channel. run_ping reads the credential, sends the
 * ping without holding the lock, then applies the outcome under lock_ and notifies
 * schedule_changed_. ping_loop waits for shutdown, a schedule change or the due time; start-up
 * runs one ping to completion before the loop and the IP monitor are spawned.
 */
#include "ping_scheduler/ping_scheduler.hpp"

#include "common/text.hpp"
#include "common/utc_calendar.hpp"
#include "config/app_context.hpp"
#include "config/product.hpp"
#include "log/log.hpp"
#include "runtime/executor.hpp"
#include "runtime/select.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace korvel {

namespace {

using std::chrono::duration_cast;

constexpr std::string_view kTarget = kPingSchedulerTarget;
constexpr std::string_view kRoot = log::kRootTarget;

constexpr std::string_view kSignInTitle = kProductName;
const std::string kSignInBody =
    fmt::format("Please sign in using the tray menu to enable the {} functions.", kProductName);

// Callers run it inside send_modify, so the logged values are the ones being stored.
void log_state(const SchedulerState& state) {
  log::debug(kTarget, "State update: auth={}, venues={}, has_successful_ping={}, initialized={}",
             auth_state_name(state.auth), state.venues.size(), state.has_successful_ping, state.initialized);
}

// Saturating keeps the counter from wrapping to 0, which would count as no failures and select the
// default interval.
std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

// ---- Time and back-off --------------------------------------------------------------------------

NextPing next_ping_time(std::optional<std::string_view> server_time, std::uint32_t consecutive_failures,
                        rt::UtcTime now) {
  // With a server time, the failure count is ignored. The time must lie more than kMinServerLead
  // after now; otherwise the default interval applies and a reason is returned for logging.
  if (server_time) {
    const auto at = parse_rfc3339(*server_time);
    if (!at) return {now + kDefaultPingInterval, kReasonInvalid};
    if (*at > now + kMinServerLead) return {*at, std::nullopt};
    return {now + kDefaultPingInterval, kReasonInPast};
  }
  if (consecutive_failures >= 1) {
    // Failure counts past the end of the table reuse its last entry. For example, with four
    // entries and seven failures, the index is min(7, 4) - 1 = 3.
    const std::size_t index = std::min<std::size_t>(consecutive_failures, failure_backoff_minutes.size()) - 1;
    return {now + std::chrono::minutes(failure_backoff_minutes[index]), std::nullopt};
  }
  return {now + kDefaultPingInterval, std::nullopt};
}

std::vector<std::string> on_site_venue_names(const std::vector<VenueStatus>& statuses) {
  std::vector<std::string> names;
  for (const auto& status : statuses) {
    if (status.isOnSite) names.push_back(status.venueName);
  }
  return names;
}

std::string utc_hh_mm(rt::UtcTime t) {
  const UtcFields fields = split_utc(t);
  return fmt::format("{:02}:{:02}", fields.hour, fields.minute);
}

// ---- The scheduler ------------------------------------------------------------------------------

void PingScheduler::ScheduleLock::lock() {
  {
    // The waiter count rises before blocking on mutex_ and falls once it is held, so waiters()
    // counts the threads still queued. The separate count_mutex_ keeps waiters() readable while
    // mutex_ is held.
    std::lock_guard count(count_mutex_);
    ++waiters_;
  }
  mutex_.lock();
  std::lock_guard count(count_mutex_);
  --waiters_;
}

std::size_t PingScheduler::ScheduleLock::waiters() const {
  std::lock_guard count(count_mutex_);
  return waiters_;
}

// Only the first element of make_watch's pair is kept.
PingScheduler::PingScheduler(std::shared_ptr<PingApi> api, CredentialStore store, SchedulerState initial,
                             asio::any_io_executor executor, rt::Clock& clock)
    : api_(std::move(api)),
      store_(std::move(store)),
      state_channel_(rt::make_watch(std::move(initial)).first),
      executor_(std::move(executor)),
      clock_(clock) {}

std::shared_ptr<PingScheduler> create_scheduler(std::shared_ptr<PingApi> api, CredentialStore store,
                                                SchedulerState initial, asio::any_io_executor executor,
                                                rt::Clock& clock) {
  return std::make_shared<PingScheduler>(std::move(api), std::move(store), std::move(initial), std::move(executor),
                                         clock);
}

void PingScheduler::publish_state(SchedulerState state) {
  // Replaces the whole state.
  state_channel_.send_modify([&state](SchedulerState& current) {
    log_state(state);
    current = std::move(state);
  });
}

void PingScheduler::update_auth(AuthState auth) {
  // One step under the channel's lock, so a reset published meanwhile is never overwritten with
  // the venues it removed.
  state_channel_.send_modify([auth](SchedulerState& current) {
    current.auth = auth;
    log_state(current);
  });
}

// The caller must hold lock_. The schedule returns to its default; the state loses its venues and
// its success flag but is marked initialized, and choose maps the current auth in the same step.
void PingScheduler::reset_locked(const std::function<AuthState(AuthState)>& choose) {
  schedule_ = Schedule{};
  state_channel_.send_modify([&choose](SchedulerState& current) {
    current = SchedulerState{{}, false, true, choose(current.auth)};
    log_state(current);
  });
}

void PingScheduler::publish_kept_locked() {
  // Venues and auth are kept; this only marks the state initialized after a failed attempt.
  state_channel_.send_modify([](SchedulerState& current) {
    current.initialized = true;
    log_state(current);
  });
}

// For example, a third failure in a row sets the counter to 3 and schedules the third back-off
// step from now.
void PingScheduler::plan_retry_locked(rt::UtcTime now) {
  schedule_.consecutive_failures = saturating_increment(schedule_.consecutive_failures);
  schedule_.next_ping = next_ping_time(std::nullopt, schedule_.consecutive_failures, now).at;
}

asio::awaitable<void> PingScheduler::set_auth_state(AuthState auth) {
  // Completes without suspending.
  reset_auth(auth);
  co_return;
}

void PingScheduler::reset_auth(AuthState auth) {
  {
    // Published under the schedule lock: a ping outcome applied after this reset cannot slip in
    // between the reset of the schedule and that of the state.
    std::lock_guard lock(lock_);
    reset_locked([auth](AuthState) { return auth; });
  }
  // Notified after the lock is released, so the woken loop can take lock_ at once.
  schedule_changed_.notify();
}

bool PingScheduler::credential_changed(TokenKind kind, std::string_view token) const {
  const auto now = current_token(store_);
  // A store that now fails to read, or that holds no token, also counts as a change.
  return !(now && now->kind == kind && now->token == token);
}

Schedule PingScheduler::schedule() const {
  std::lock_guard lock(lock_);
  return schedule_;
}

std::size_t PingScheduler::schedule_lock_waiters() const { return lock_.waiters(); }

namespace {

asio::awaitable<void> ping_dropping_outcome(std::shared_ptr<PingScheduler> scheduler) {
  (void)co_await run_ping(std::move(scheduler));
}

}  // namespace

// shared_from_this keeps the scheduler alive for the whole attempt, so the scheduler must be owned
// by a shared_ptr, as create_scheduler arranges. The outcome is dropped.
void PingScheduler::trigger_ping() { rt::spawn(executor_, ping_dropping_outcome(shared_from_this()), "trigger_ping"); }

// ---- One ping attempt ---------------------------------------------------------------------------

asio::awaitable<void> handle_deauthorization(std::shared_ptr<PingScheduler> scheduler, std::string code) {
  log::warn(kTarget, "Device deauthorized by server ({}), waiting for setup", code);
  // A failed deletion is only logged; the reset below runs either way.
  if (auto removed = scheduler->store().device_token->remove(); !removed)
    log::error(kTarget, "Failed to delete device token after deauthorization: {}", removed.error().display());
  if (auto removed = scheduler->store().user_token->remove(); !removed)
    log::error(kTarget, "Failed to delete legacy token after deauthorization: {}", removed.error().display());
  // This reset clears the schedule, so the loop waits until something sets a new one.
  co_await scheduler->set_auth_state(AuthState::WaitingForInitialization);
}

// The credential is read and the request sent without lock_ held; lock_ is taken only to check the
// credential again and apply the outcome.
asio::awaitable<ClientResult<void>> run_ping(std::shared_ptr<PingScheduler> scheduler) {
  PingScheduler& s = *scheduler;
  auto token = current_token(s.store_);
  if (!token) {
    ClientError failure = std::move(token).error();
    // A missing token leads to the sign-out path; any other store error is retried with back-off,
    // keeping the current state.
    if (failure.kind == ClientError::Kind::NoToken) {
      log::warn(kTarget, "No credential available: {}", failure.message);
      {
        std::lock_guard lock(s.lock_);
        // A token stored since the read (a sign-in racing this attempt) brings its own ping; a
        // reset now would sign out the user who has just signed in.
        // The current auth is read in the same step as the reset, so an enrollment shown meanwhile
        // is kept rather than overwritten.
        if (!current_token(s.store_)) {
          s.reset_locked([](AuthState auth) { return auth == AuthState::SignedIn ? AuthState::SignedOut : auth; });
        }
      }
      s.schedule_changed_.notify();
      co_return fail(std::move(failure));
    }
    log::error(kTarget, "Token retrieval failed: {}", failure.display());
    {
      std::lock_guard lock(s.lock_);
      s.plan_retry_locked(s.clock_.utc_now());
      s.publish_kept_locked();
      s.schedule_changed_.notify();
    }
    co_return fail(std::move(failure));
  }

  const TokenKind kind = token->kind;
  const std::string secret = std::move(token->token);
  log::debug(kTarget, "Retrieved {} token ({} chars, ...{})", token_kind_name(kind), secret.size(),
             token_preview(secret));
  log::info(kTarget, "Sending ping...");

  // No lock is held across this await, so a sign-in or sign-out can happen during the request; the
  // check below catches that.
  auto outcome = co_await s.api_->send_ping(kind, secret);

  bool discarded = false;
  std::optional<std::string> deauthorized;
  {
    // The credential is compared under the schedule lock and the outcome published before it is
    // released: a sign-out that deletes the token either makes this attempt discard its answer or
    // resets the state after it, never before it.
    std::lock_guard lock(s.lock_);
    const rt::UtcTime now = s.clock_.utc_now();
    if (s.credential_changed(kind, secret)) {
      log::info(kTarget, "Credential changed during the ping; discarding the response");
      // Setting next_ping to now makes the loop ping again at once with the new credential; the
      // failure count is left unchanged.
      s.schedule_.next_ping = now;
      discarded = true;
    } else if (outcome) {
      const PingResponse& response = *outcome;
      const bool on_site = std::any_of(response.venueStatuses.begin(), response.venueStatuses.end(),
                                       [](const VenueStatus& v) { return v.isOnSite; });
      log::info(kTarget, "Ping succeeded \u2014 on_site: {}, venues: {}", on_site,
                format_venue_statuses(response.venueStatuses));
      s.schedule_.consecutive_failures = 0;
      const auto server_time = response.mobileBackgroundTaskExecutionTime
                                   ? std::optional<std::string_view>(*response.mobileBackgroundTaskExecutionTime)
                                   : std::nullopt;
      const NextPing next = next_ping_time(server_time, 0, now);
      s.schedule_.next_ping = next.at;
      if (next.reason) log::warn(kTarget, "Schedule error: {}", *next.reason);
      // The venue list is replaced wholesale by the on-site venues from this answer.
      s.publish_state(SchedulerState{on_site_venue_names(response.venueStatuses), true, true, AuthState::SignedIn});
      log::debug(kTarget, "Last ping: {}", utc_hh_mm(now));
      log::debug(kTarget, "Next ping: {}", utc_hh_mm(next.at));
    } else if (outcome.error().kind == ClientError::Kind::Deauthorized) {
      // Handled after the lock is released: handle_deauthorization reaches reset_auth, which takes
      // lock_ again.
      deauthorized = outcome.error().message;
    } else {
      s.plan_retry_locked(now);
      s.publish_kept_locked();
      log::error(kTarget, "Ping failed: {}", outcome.error().display());
      log::debug(kTarget, "Last ping: {} (failed)", utc_hh_mm(now));
      log::debug(kTarget, "Next ping: {}", utc_hh_mm(*s.schedule_.next_ping));
    }
  }

  if (deauthorized) co_await handle_deauthorization(scheduler, *deauthorized);
  // Every path notifies, so the loop re-reads the schedule.
  s.schedule_changed_.notify();
  // A discarded answer counts as success, whatever it was.
  if (!outcome && !discarded) co_return fail(std::move(outcome).error());
  co_return ClientResult<void>{};
}

// ---- The ping loop and the one-off pings --------------------------------------------------------

namespace {

enum class Wake { Shutdown, Changed, Timer };

// Whichever comes first: the shutdown, a generation past `seen` or the timer (when given).
asio::awaitable<Wake> wait_first(rt::ShutdownToken shutdown, rt::Clock& clock, std::optional<rt::Duration> timer,
                                 rt::ChangeSignal signal, std::uint64_t seen) {
  // The index order matters: 0 is shutdown and 1 is the change; the timer, when present, is 2,
  // which the default case maps.
  std::vector<rt::Ready> branches{shutdown.when_cancelled(), signal.when_changed(seen)};
  if (timer) branches.push_back(clock.ready_after(*timer));
  auto select = rt::select(std::move(branches));
  switch (co_await std::move(select)) {
    case 0: co_return Wake::Shutdown;
    case 1: co_return Wake::Changed;
    default: co_return Wake::Timer;
  }
}

}  // namespace

asio::awaitable<void> ping_loop(std::shared_ptr<PingScheduler> scheduler, rt::ShutdownToken shutdown) {
  PingScheduler& s = *scheduler;
  for (;;) {
    if (shutdown.is_cancelled()) break;

    // The next ping and the signal's generation are read together, so a change made after this
    // read ends the coming wait at once even if its wake came before the wait began.
    std::optional<rt::UtcTime> next;
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(s.lock_);
      next = s.schedule_.next_ping;
      seen = s.schedule_changed_.generation();
    }

    // With nothing scheduled, the loop waits without a timer until a change or shutdown.
    if (!next) {
      log::debug(kTarget, "No ping scheduled, waiting for sign-in or shutdown");
      const std::optional<rt::Duration> no_timer;
      if (co_await wait_first(shutdown, s.clock_, no_timer, s.schedule_changed_, seen) == Wake::Shutdown) break;
      log::debug(kTarget, "Schedule changed, recalculating next ping time");
      continue;
    }

    const rt::UtcTime now = s.clock_.utc_now();
    // An overdue time gives zero.
    const auto remaining = *next > now ? *next - now : std::chrono::microseconds::zero();
    // Compared before converting: a due time years ahead does not fit the steady clock's ticks.
    const std::optional<rt::Duration> step =
        remaining > kMaxLoopStep ? duration_cast<rt::Duration>(kMaxLoopStep) : duration_cast<rt::Duration>(remaining);
    const Wake woken = co_await wait_first(shutdown, s.clock_, step, s.schedule_changed_, seen);
    if (woken == Wake::Shutdown) break;
    if (woken == Wake::Changed) {
      log::debug(kTarget, "Schedule changed, recalculating next ping time");
      continue;
    }
    // A timer wake with time still remaining only restarts the loop.
    if (remaining == std::chrono::microseconds::zero()) (void)co_await run_ping(scheduler);
  }
  log::info(kTarget, "Ping scheduler shutting down gracefully");
}

asio::awaitable<void> post_auth_ping(std::shared_ptr<PingScheduler> scheduler) {
  // Logged under the root target rather than the scheduler's own.
  auto outcome = co_await run_ping(std::move(scheduler));
  if (outcome)
    log::info(kRoot, "Post-auth ping completed successfully");
  else
    log::error(kRoot, "Post-auth ping failed: {}", outcome.error().display());
}

// ---- Start-up -----------------------------------------------------------------------------------

asio::awaitable<void> start_ping_scheduler_with(SchedulerStartHooks hooks, rt::ShutdownToken loops,
                                                rt::ShutdownToken detection) {
  log::info(kTarget, "Starting with authority: {}", service_authority());
  log::info(kTarget, "Ping interval: server-directed (default {}h)",
            std::chrono::duration_cast<std::chrono::hours>(kDefaultPingInterval).count());

  // The token read here sets only the initial auth; the first ping reads it again.
  const auto token = current_token(hooks.store);
  AuthState initial = AuthState::SignedOut;
  if (token) {
    log::info(kTarget, "Startup: {} token found ({} chars, {}), initial state = SignedIn", token_kind_name(token->kind),
              token->token.size(), token_preview(token->token));
    initial = AuthState::SignedIn;
  } else if (token.error().kind == ClientError::Kind::NoToken) {
    log::info(kTarget, "Startup: no token found ({}), initial state = SignedOut", token.error().message);
  } else {
    log::warn(kTarget, "Startup: keychain error reading token ({}), treating as SignedOut", token.error().display());
  }

  // The state starts uninitialized, and the first ping outcome or reset marks it initialized.
  auto scheduler = create_scheduler(std::move(hooks.api), hooks.store, SchedulerState{{}, false, false, initial},
                                    hooks.executor, *hooks.clock);
  // The scheduler is made visible through the slot before any task that might look it up is
  // spawned.
  hooks.slot->set(scheduler);
  hooks.spawn(hooks.tray_view_loop(scheduler->subscribe()), "run_tray_view_loop");

  // Without a token, the reset marks the state initialized and SignedOut before the first ping
  // attempt finds no token.
  if (!token) {
    hooks.show_notification(std::string(kSignInTitle), std::string(kSignInBody));
    co_await scheduler->set_auth_state(AuthState::SignedOut);
  }

  // The first ping ends before anything else that pings or reads the state is started.
  (void)co_await run_ping(scheduler);

  hooks.spawn(hooks.ip_monitor(scheduler, loops.clone()), "run_ip_monitor");
  hooks.spawn(ping_loop(scheduler, loops.clone()), "ping_loop");
  // Drops this coroutine's reference; the spawned tasks and the slot keep the scheduler alive.
  scheduler.reset();

  // Started only after the first ping and the loops.
  hooks.start_acquisition();
  hooks.start_device_detection(std::move(detection));
}

}  // namespace korvel
