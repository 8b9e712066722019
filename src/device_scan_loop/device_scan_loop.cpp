/*
 * Watches device and power events and logs which docks and monitors are attached, but only while
 * the scheduler is signed in with a device token and the settings service says reporting is on.
 * run_device_scan_loop scans once at start, then waits on shutdown, scheduler state changes and
 * the event channel. A sign-in edge triggers a scan. A device event opens a burst that is
 * debounced, then checked with check_device_reporting, then scanned by scan_devices. A scan takes
 * a snapshot on the blocking executor, classifies it and retries while monitors are still
 * unreadable. All calls share one ScanContext, including the last reporting answer that is used
 * when the service cannot be asked.
 */
#include "device_scan_loop/device_scan_loop.hpp"

#include "common/text.hpp"
#include "config/app_context.hpp"
#include "log/log.hpp"
#include "runtime/executor.hpp"
#include "runtime/pending.hpp"
#include "runtime/select.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace korvel {

namespace {

constexpr std::string_view kTarget = kDeviceScanLoopTarget;

// ---- Waits --------------------------------------------------------------------------------------

enum class Wake { Shutdown, StateChanged, StateClosed, Event, EventsClosed, Deadline };

// What woke a select over the shutdown, the follower and the event channel: the select only says
// which branch is ready, so each is read here, after it, and nothing is taken or marked seen.
// Absent when the branch has nothing to give after all (another reader was first).
std::optional<Wake> state_wake(const rt::WatchReceiver<SchedulerState>& follower) {
  // A change is reported before a close, so a state published just before the channel closed is
  // still handled.
  if (follower.has_changed()) return Wake::StateChanged;
  if (follower.is_closed()) return Wake::StateClosed;
  return std::nullopt;
}

std::optional<Wake> event_wake(const DeviceEventChannel& events) {
  // Queued events are reported before the close, so none are dropped.
  if (events.size() > 0) return Wake::Event;
  if (events.is_closed()) return Wake::EventsClosed;
  return std::nullopt;
}

// Whichever of the shutdown, a change of the followed state and the next event comes first.
asio::awaitable<Wake> next_wake(rt::ShutdownToken shutdown, const rt::WatchReceiver<SchedulerState>& follower,
                                DeviceEventChannel events) {
  // Branch indexes follow the vector: 0 shutdown, 1 follower, 2 events; when the branch proves
  // empty on rereading, the select starts over.
  for (;;) {
    std::vector<rt::Ready> branches{shutdown.when_cancelled(), follower.when_changed(), events.when_ready()};
    auto select = rt::select(std::move(branches));
    const std::size_t ready = co_await std::move(select);
    if (ready == 0) co_return Wake::Shutdown;
    if (const auto wake = ready == 1 ? state_wake(follower) : event_wake(events)) co_return *wake;
  }
}

// Whichever of the shutdown, the deadline and the next event comes first.
asio::awaitable<Wake> next_wake_until(rt::ShutdownToken shutdown, rt::Clock& clock, rt::SteadyTime deadline,
                                      DeviceEventChannel events) {
  for (;;) {
    // The deadline branch is trusted without rereading; only the event branch can turn out empty.
    std::vector<rt::Ready> branches{shutdown.when_cancelled(), clock.ready_at(deadline), events.when_ready()};
    auto select = rt::select(std::move(branches));
    const std::size_t ready = co_await std::move(select);
    if (ready == 0) co_return Wake::Shutdown;
    if (ready == 1) co_return Wake::Deadline;
    if (const auto wake = event_wake(events)) co_return *wake;
  }
}

void log_event(DeviceEventKind kind) { log::debug(kTarget, "Device event: {}", debug_text(kind)); }

// ---- The settings check -------------------------------------------------------------------------

// A request that throws ends as a network failure, which the check logs and survives.
asio::awaitable<ClientResult<SettingsResponse>> fetch_settings_as_value(std::shared_ptr<SettingsApi> api,
                                                                        std::string device_token) {
  // The exception text is copied out of the handler and becomes the message of a network
  // ClientError, cut for the log.
  std::string failure;
  try {
    co_return co_await api->fetch_settings(std::move(device_token));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return fail(ClientError::network(cut_for_log(failure)));
}

// The request against the shutdown: absent when the shutdown came first, and the request is then
// abandoned.
asio::awaitable<std::optional<ClientResult<SettingsResponse>>> settings_unless_shutdown(
    std::shared_ptr<SettingsApi> api, std::string device_token, rt::ShutdownToken shutdown) {
  using Fetched = ClientResult<SettingsResponse>;
  // When the shutdown has already happened, no request is started at all.
  if (shutdown.is_cancelled()) co_return std::nullopt;
  auto fetch = fetch_settings_as_value(std::move(api), std::move(device_token));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // The fetch runs as its own task on this coroutine's executor, so it can be raced against the
  // shutdown.
  rt::Pending<Fetched> request(executor, std::move(fetch));
  std::vector<rt::Ready> branches{request.when_done(), shutdown.when_cancelled()};
  auto select = rt::select(std::move(branches));
  // Index 1 is the shutdown branch; index 0 means the request finished, and its result is taken.
  if (co_await std::move(select) == 1) co_return std::nullopt;
  co_return std::optional<Fetched>(request.take());
}

std::string skip_line(ScanTrigger trigger, std::string_view reason) {
  return fmt::format("Device scan (trigger: {}) skipped: {}", scan_trigger_text(trigger), reason);
}

ScanOutcome not_scanned(std::string_view reason) { return ScanOutcome{ScanOutcome::NotScanned{std::string(reason)}}; }

ScanOutcome report_off(ScanTrigger trigger) {
  log::info(kTarget, "{}", skip_line(trigger, kReasonReportingOff));
  return not_scanned(kReasonReportingOff);
}

// When the service could not be asked, the last answer it gave decides.
std::optional<ScanOutcome> use_last_answer(const ScanContext& ctx, ScanTrigger trigger) {
  // The answer is stored only after a successful settings fetch; it stays absent until the first
  // one.
  const auto answer = ctx.last_reporting_answer.get();
  if (!answer) {
    log::info(kTarget, "{} (no answer from Korvel yet)", skip_line(trigger, kReasonReportingOff));
    return not_scanned(kReasonReportingOff);
  }
  // A stored "on" lets the scan go ahead, since the caller reads an absent outcome as permission
  // to scan.
  if (*answer) return std::nullopt;
  return report_off(trigger);
}

}  // namespace

// ---- Bursts -------------------------------------------------------------------------------------

void EventCounts::count(DeviceEventKind kind) {
  // Arrivals and removals are counted, while a resume is only a flag; several resumes in one burst
  // count as one.
  switch (kind) {
    case DeviceEventKind::Arrival: ++arrivals; break;
    case DeviceEventKind::Removal: ++removals; break;
    case DeviceEventKind::Resume: resume = true; break;
  }
}

// A resume wins over the counts; otherwise removals must strictly outnumber arrivals, so 2
// removals and 2 arrivals give PlugIn.
ScanTrigger trigger_for(const EventCounts& burst) {
  if (burst.resume) return ScanTrigger::Wake;
  if (burst.removals > burst.arrivals) return ScanTrigger::Unplug;
  return ScanTrigger::PlugIn;
}

std::optional<std::string> ScanOutcome::not_scanned_reason() const {
  if (const auto* n = std::get_if<NotScanned>(&value)) return n->reason;
  return std::nullopt;
}

// Returns false on shutdown or a closed channel, and true once the burst has calmed down.
asio::awaitable<bool> debounce_device_events(EventCounts& burst, const DeviceEventChannel& events,
                                             rt::ShutdownToken shutdown, rt::Clock& clock) {
  for (;;) {
    // Recomputed on every pass because each event moves last_event, but the deadline never passes
    // first_event + kBurstLongest, so a steady stream of events still ends the wait.
    const rt::SteadyTime deadline = std::min(burst.last_event + kBurstQuiet, burst.first_event + kBurstLongest);
    auto wait = next_wake_until(shutdown, clock, deadline, events);
    const Wake woken = co_await std::move(wait);
    switch (woken) {
      case Wake::Shutdown:
        log::info(kTarget, "Device scan loop shutting down during debounce");
        co_return false;
      case Wake::EventsClosed:
        log::info(kTarget, "Device event channel closed, device scan loop stopped");
        co_return false;
      case Wake::Event:
        // The event may have been taken already; the loop then waits again for the same deadline.
        if (const auto kind = events.try_receive()) {
          log_event(*kind);
          burst.count(*kind);
          burst.last_event = clock.steady_now();
        }
        break;
      // Only Deadline reaches this case, since next_wake_until never yields the state wakes.
      default: co_return true;
    }
  }
}

// Takes only events already queued, without waiting, and reports whether it took any.
bool drain_device_events(EventCounts& burst, const DeviceEventChannel& events, rt::Clock& clock) {
  bool took = false;
  while (const auto kind = events.try_receive()) {
    log_event(*kind);
    burst.count(*kind);
    burst.last_event = clock.steady_now();
    took = true;
  }
  return took;
}

// ---- The check and the scan ---------------------------------------------------------------------

bool is_signed_in(const ScanContext& ctx, rt::WatchReceiver<SchedulerState>& follower) {
  // Only the state is read under the channel's lock; the credential store may be slow.
  const AuthState auth = follower.borrow_and_update().auth;
  // Signed in means both the auth state and a readable token of the Device kind; an unreadable
  // credential counts as signed out.
  if (auth != AuthState::SignedIn) return false;
  const auto token = current_token(ctx.credentials);
  return token && token->kind == TokenKind::Device;
}

ScanOutcome skip_signed_out(ScanTrigger trigger) {
  log::info(kTarget, "{}", skip_line(trigger, kReasonSignedOut));
  return not_scanned(kReasonSignedOut);
}

// Absent means the scan may go ahead; any outcome means it must not, and the outcome says why.
asio::awaitable<std::optional<ScanOutcome>> check_device_reporting(std::shared_ptr<ScanContext> ctx,
                                                                    ScanTrigger trigger, rt::ShutdownToken shutdown) {
  // The newest state, not the loop's follower: a sign-out seen by nobody yet still counts.
  if (ctx->scheduler->current_state().auth != AuthState::SignedIn) co_return skip_signed_out(trigger);

  auto token = current_token(ctx->credentials);
  if (!token) {
    // No token at all means signed out; any other credential error falls back to the last answer.
    if (token.error().kind == ClientError::Kind::NoToken) co_return skip_signed_out(trigger);
    log::warn(kTarget, "Settings check skipped, credential unreadable: {}", token.error().display());
    co_return use_last_answer(*ctx, trigger);
  }
  if (token->kind != TokenKind::Device) {
    log::info(kTarget, "Settings check needs a device token; using the last answer");
    co_return use_last_answer(*ctx, trigger);
  }

  // The token is kept so it can be compared with the current credential once the request returns.
  const std::string device_token = std::move(token->token);
  auto request = settings_unless_shutdown(ctx->settings_api, device_token, shutdown);
  auto fetched = co_await std::move(request);
  if (!fetched) co_return ScanOutcome{ScanOutcome::ShutDown{}};

  // Whatever the answer was, it belongs to a credential that is no longer the one in use.
  if (ctx->scheduler->credential_changed(TokenKind::Device, device_token)) {
    log::info(kTarget, "Credential changed during the settings check; scan skipped");
    co_return ScanOutcome{ScanOutcome::CredentialChanged{}};
  }

  // Only a successful answer is stored, so network failures never overwrite a known answer.
  if (*fetched) {
    const bool on = (*fetched)->isDeviceReportingEnabled;
    ctx->last_reporting_answer.set(on);
    if (on) co_return std::nullopt;
    co_return report_off(trigger);
  }
  const ClientError& failure = fetched->error();
  // A deauthorized answer is not replaced by the last answer; the device is treated as signed out.
  if (failure.kind == ClientError::Kind::Deauthorized) {
    // The same handling as a deauthorized ping: both tokens go and the device waits for setup.
    co_await handle_deauthorization(ctx->scheduler, failure.message);
    co_return skip_signed_out(trigger);
  }
  log::warn(kTarget, "Settings check failed: {}; using the last answer", failure.display());
  co_return use_last_answer(*ctx, trigger);
}

asio::awaitable<ScanOutcome> scan_devices(std::shared_ptr<ScanContext> ctx, ScanTrigger trigger,
                                          std::optional<rt::SteadyTime> last_event) {
  rt::Clock& clock = *ctx->clock;
  std::optional<std::chrono::nanoseconds> elapsed;
  // The time from the burst's last event is measured once, before the first snapshot, so retry
  // delays do not add to it.
  if (last_event) elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.steady_now() - *last_event);

  for (std::uint32_t attempt = 1;; ++attempt) {
    std::optional<DeviceSnapshot> snapshot;
    std::string failure;
    try {
      // take_device_snapshot runs on the blocking executor, so this coroutine's executor stays
      // free during enumeration.
      auto snap = rt::Runtime::run_blocking_on(ctx->blocking,
                                               [source = ctx->source] { return source->take_device_snapshot(); });
      snapshot.emplace(co_await std::move(snap));
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // An enumeration failure ends the scan at once; only unreadable monitors lead to another
    // attempt.
    if (!snapshot) {
      log::error(kTarget, "Device enumeration failed: {}", cut_for_log(failure));
      co_return not_scanned(kReasonEnumerationFailed);
    }

    ScanResult result = classify_devices(*snapshot);
    // The final attempt is logged even with monitors still unreadable; with a kMaxSnapshots of 3,
    // attempts 1 and 2 retry and attempt 3 reports.
    if (result.unreadable_monitors > 0 && attempt < kMaxSnapshots) {
      log::debug(kTarget, "{} monitor(s) not readable yet, retry in {} s (attempt {} of {})",
                 result.unreadable_monitors, kUnreadableRetryDelay.count(), attempt, kMaxSnapshots);
      // The old snapshot is released before the sleep, so it is not held during the delay.
      snapshot.reset();
      const rt::Duration delay = kUnreadableRetryDelay;
      co_await clock.sleep(delay);
      continue;
    }
    log::info(kTarget, "{}", format_scan_report(trigger, elapsed, result));
    co_return ScanOutcome{ScanOutcome::Scanned{std::move(result)}};
  }
}

asio::awaitable<ScanOutcome> scan_if_enabled(std::shared_ptr<ScanContext> ctx, ScanTrigger trigger,
                                             std::optional<rt::SteadyTime> last_event, rt::ShutdownToken shutdown) {
  auto check = check_device_reporting(ctx, trigger, std::move(shutdown));
  // A check outcome, whether skipped, shut down or credential changed, is returned instead of
  // scanning.
  if (auto stop = co_await std::move(check)) co_return std::move(*stop);
  auto scan = scan_devices(std::move(ctx), trigger, last_event);
  co_return co_await std::move(scan);
}

// ---- The loop -----------------------------------------------------------------------------------

asio::awaitable<void> run_device_scan_loop(DeviceWatch watch, std::shared_ptr<ScanContext> ctx,
                                           DeviceEventChannel events, rt::ShutdownToken shutdown) {
  rt::Clock& clock = *ctx->clock;
  // Held in an optional so the loop's end can release it first, before the other resources.
  std::optional<rt::WatchReceiver<SchedulerState>> follower(ctx->scheduler->subscribe());
  // The starting sign-in state, so the first StateChanged scans only on a real change into signed
  // in.
  bool was_signed_in = is_signed_in(*ctx, *follower);

  const std::optional<rt::SteadyTime> no_event;
  auto start_scan = scan_if_enabled(ctx, ScanTrigger::Start, no_event, shutdown);
  // Only a shutdown outcome stops the loop; a skipped or failed start scan leaves it running.
  bool running = !(co_await std::move(start_scan)).shut_down();
  if (!running) log::info(kTarget, "Device scan loop shutting down");

  while (running) {
    auto wait = next_wake(shutdown, *follower, events);
    const Wake woken = co_await std::move(wait);

    switch (woken) {
      case Wake::Shutdown:
        log::info(kTarget, "Device scan loop shutting down");
        running = false;
        break;
      case Wake::StateClosed:
        log::info(kTarget, "Scheduler state channel closed, device scan loop stopped");
        running = false;
        break;
      case Wake::EventsClosed:
        log::info(kTarget, "Device event channel closed, device scan loop stopped");
        running = false;
        break;
      case Wake::StateChanged: {
        // Every published state passes here; only the edge into signed in with a device token scans.
        const bool now_signed_in = is_signed_in(*ctx, *follower);
        const bool edge = now_signed_in && !was_signed_in;
        was_signed_in = now_signed_in;
        if (edge) {
          // A sign-in scans with the Start trigger and no burst time.
          auto scan = scan_if_enabled(ctx, ScanTrigger::Start, no_event, shutdown);
          if ((co_await std::move(scan)).shut_down()) {
            log::info(kTarget, "Device scan loop shutting down");
            running = false;
          }
        }
        break;
      }
      case Wake::Event: {
        // The event may already have been taken; the wake is then ignored.
        const auto kind = events.try_receive();
        if (!kind) break;
        log_event(*kind);
        const rt::SteadyTime now = clock.steady_now();
        EventCounts burst{now, now};
        burst.count(*kind);
        // last_event is stamped again after counting, the same way the debounce and drain steps do
        // it.
        burst.last_event = clock.steady_now();

        auto debounce = debounce_device_events(burst, events, shutdown, clock);
        if (!co_await std::move(debounce)) {
          running = false;
          break;
        }
        // The trigger comes from the debounced burst, so events received during the debounce count
        // too.
        auto check = check_device_reporting(ctx, trigger_for(burst), shutdown);
        const auto stop = co_await std::move(check);
        // Any other stop outcome still drains and debounces below, so this burst's events are
        // absorbed rather than starting a new scan.
        if (stop && stop->shut_down()) {
          log::info(kTarget, "Device scan loop shutting down");
          running = false;
          break;
        }
        // Events that came during the check belong to this burst: they neither cause a second
        // check nor get lost, but the burst must calm down again before the scan.
        if (drain_device_events(burst, events, clock)) {
          auto again = debounce_device_events(burst, events, shutdown, clock);
          if (!co_await std::move(again)) {
            running = false;
            break;
          }
        }
        // When the check said not to scan, the absorbed events are dropped here with no scan.
        if (stop) break;
        // The trigger is computed again because the drain may have added events.
        auto scan = scan_devices(ctx, trigger_for(burst), burst.last_event);
        (void)co_await std::move(scan);
        break;
      }
      // next_wake never yields Deadline; the case only keeps the switch complete.
      case Wake::Deadline: break;
    }
  }

  // The watch goes last: its registrations are released once nothing here can use its events.
  follower.reset();
  { const rt::ShutdownToken released = std::move(shutdown); }
  { const DeviceEventChannel released = std::move(events); }
  // The context goes before the watch, keeping the order stated above.
  ctx.reset();
  { const DeviceWatch released = std::move(watch); }
}

// ---- Start --------------------------------------------------------------------------------------

void start_device_detection_with(DeviceDetectionParts parts, rt::ShutdownToken shutdown) {
  // The slot may be missing or hold an empty handle; in either case detection does not start, and
  // no retry happens here.
  const auto* handle = parts.slot != nullptr ? parts.slot->get() : nullptr;
  if (handle == nullptr || !*handle) {
    log::warn(kTarget, "Scheduler not ready; device detection not started");
    return;
  }
  const std::shared_ptr<PingScheduler>& scheduler = *handle;

  auto ctx = std::make_shared<ScanContext>();
  ctx->scheduler = scheduler;
  // The credential store is the scheduler's own, so the checks read the same tokens the scheduler
  // uses.
  ctx->credentials = scheduler->store();
  ctx->settings_api = std::move(parts.settings_api);
  ctx->source = std::move(parts.source);
  ctx->blocking = std::move(parts.blocking);
  ctx->clock = parts.clock;

  DeviceEventChannel events;
  // The watch receives the channel as its sender, while this copy goes to the loop as the
  // receiving side.
  auto watch = parts.start_watch(events);
  // When the watch cannot start, the context and channel are dropped and no loop runs.
  if (!watch) {
    log::error(kTarget, "Device detection not started: {}", watch.error());
    return;
  }
  parts.spawn(run_device_scan_loop(std::move(watch).value(), std::move(ctx), std::move(events), std::move(shutdown)),
              "run_device_scan_loop");
}

// Connects the real HTTP client, device source, watch and runtime; start_device_detection_with
// accepts any parts with the same shape.
void start_device_detection(const AppHandle& app, rt::ShutdownToken shutdown) {
  DeviceDetectionParts parts;
  parts.settings_api = std::make_shared<HttpClient>(service_url(), app->runtime().blocking_executor());
  parts.source = make_device_source();
  parts.start_watch = [](DeviceEventChannel sender) { return start_device_watch(std::move(sender)); };
  parts.blocking = app->runtime().blocking_executor();
  parts.spawn = [app](asio::awaitable<void> task, std::string_view name) {
    app->runtime().spawn(std::move(task), name);
  };
  start_device_detection_with(std::move(parts), std::move(shutdown));
}

}  // namespace korvel
