/*
 * Implements the two long-lived tasks that obtain a device token: enrollment with install values,
 * and the exchange of a stored legacy user token. Each loops over token API calls and sorts every
 * answer into store-and-finish, retry after a cancellable jittered sleep, or give up, then pings
 * or publishes the resulting auth state through the scheduler. A CancelSignal marks a run as
 * superseded; when an AcquisitionControl is present it limits publishing to the current run, and
 * FinishOnExit frees the run's slot. A device token counts as stored only after it is read back,
 * and the legacy token is removed only after that.
 */
#include "enrollment/runs.hpp"

#include "common/text.hpp"
#include "log/log.hpp"
#include "runtime/select.hpp"

#include <functional>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace korvel {
namespace {

constexpr std::string_view kTarget = kEnrollmentTarget;

// Frees the slot on every way out of a run, an unexpected exception included, so a failed run can
// never block the acquisitions that follow.
class FinishOnExit {
 public:
  // A null control is allowed; the destructor then does nothing.
  FinishOnExit(std::shared_ptr<AcquisitionControl> control, CancelSignal signal)
      : control_(std::move(control)), signal_(std::move(signal)) {}
  // Also runs when a suspended coroutine's frame is destroyed, so a run dropped mid-wait still
  // frees its slot.
  ~FinishOnExit() {
    if (control_) control_->finish(signal_);
  }
  // Copies are deleted so that each run calls finish once.
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  std::shared_ptr<AcquisitionControl> control_;
  CancelSignal signal_;
};

// A context without its own clock falls back to the system clock for every wait.
rt::Clock& clock_of(const AcquisitionContext& ctx) { return ctx.clock ? *ctx.clock : rt::system_clock(); }

// The nominal wait after the n-th transient failure (counted from 0), or nothing when the
// allowance is spent.
std::optional<rt::Duration> transient_delay(std::uint32_t& counter) {
  // The counter keeps rising after the table is spent. With three entries, failures 0, 1 and 2
  // wait 600 s, 3600 s and 28800 s, and the fourth gets nullopt, which ends the run.
  const std::uint32_t n = counter++;
  if (n < std::size(kEnrollmentTransientDelays)) return kEnrollmentTransientDelays[n];
  return std::nullopt;
}

// Only a 410 carrying one of the two deauthorization codes counts; a 410 without a code, or any
// other status, stays retryable in the exchange loop.
bool is_deauthorizing(const TokenReply::Refused& refused) {
  return refused.status == 410 && refused.error_code &&
         (*refused.error_code == kErrorDeviceRevoked || *refused.error_code == kErrorUserInactive);
}

// Publishes through `publish` unless the run was superseded; the successor then owns the state.
void publish_unless_superseded(const std::shared_ptr<AcquisitionControl>& control, const CancelSignal& signal,
                               const std::function<void()>& publish) {
  // With a control, the publish happens under its current-run check; without one, a cancelled
  // signal alone marks the run as superseded.
  if (control) {
    control->publish_if_current(signal, publish);
  } else if (!signal.is_cancelled()) {
    publish();
  }
}

// The state an enrollment that ended without a device token leaves behind: whichever token the
// device still has keeps it signed in.
AuthState state_after_failed_enrollment(const AcquisitionContext& ctx) {
  // A read error from either store counts as no token here, because only a successful get makes
  // the result true.
  if (ctx.user_token->get()) return AuthState::SignedIn;
  if (ctx.device_token->get_raw()) return AuthState::SignedIn;
  return AuthState::WaitingForInitialization;
}

}  // namespace

// The return after the switch is reached only for a value outside the enumerators, such as one
// cast from an integer, and reports it as Cancelled.
std::string_view outcome_name(EnrollmentOutcome outcome) {
  switch (outcome) {
    case EnrollmentOutcome::Enrolled: return "Enrolled";
    case EnrollmentOutcome::Rejected: return "Rejected";
    case EnrollmentOutcome::GaveUp: return "GaveUp";
    case EnrollmentOutcome::Cancelled: return "Cancelled";
  }
  return "Cancelled";
}

std::string_view outcome_name(MigrationOutcome outcome) {
  switch (outcome) {
    case MigrationOutcome::Migrated: return "Migrated";
    case MigrationOutcome::Deauthorized: return "Deauthorized";
    case MigrationOutcome::NoLegacyToken: return "NoLegacyToken";
    case MigrationOutcome::Cancelled: return "Cancelled";
  }
  return "Cancelled";
}

// Jitter is applied first. A signal that is already raised returns false without starting a timer.
// select yields the index of the first branch that is ready, so 0 means the timer won and 1 means
// the cancellation did.
asio::awaitable<bool> cancellable_sleep(rt::Duration nominal, const AcquisitionContext& ctx, CancelSignal signal) {
  const rt::Duration delay = ctx.jitter ? ctx.jitter(nominal) : nominal;
  if (signal.is_cancelled()) co_return false;
  std::vector<rt::Ready> branches{clock_of(ctx).ready_after(delay), signal.when_cancelled()};
  auto select = rt::select(std::move(branches));
  co_return co_await std::move(select) == 0;
}

// Three cases fail: the write errors, the read-back errors, or the read-back returns other bytes.
// The last two are only warnings, because the write itself reported success.
bool store_device_token(const AcquisitionContext& ctx, std::string_view device_token) {
  if (auto stored = ctx.device_token->set(device_token); !stored) {
    log::error(kTarget, "Failed to store the device token: {}", stored.error().display());
    return false;
  }
  auto read_back = ctx.device_token->get_raw();
  if (!read_back) {
    log::warn(kTarget, "Device token did not persist ({})", read_back.error().display());
    return false;
  }
  if (*read_back != device_token) {
    log::warn(kTarget, "Stored device token differs from the issued one");
    return false;
  }
  return true;
}

// The order matters: the user token goes only after the device token has verifiably persisted, so
// a failed store leaves the legacy token in place. A failed removal is logged but still counts as
// success, since the device token is stored.
bool complete_exchange(const AcquisitionContext& ctx, std::string_view device_token) {
  if (!store_device_token(ctx, device_token)) return false;
  if (auto removed = ctx.user_token->remove(); !removed)
    log::warn(kTarget, "Failed to delete the legacy token: {}", removed.error().display());
  log::info(kTarget, "Legacy token exchanged for a device token ({})", token_preview(device_token));
  return true;
}

// Cancellation is checked before the token, so a superseded run discards its answer even when the
// token is unchanged. An unreadable or removed token counts as changed.
ExchangeReplyCheck exchange_still_current(const AcquisitionContext& ctx, std::string_view sent_user_token,
                                          const CancelSignal& signal) {
  if (signal.is_cancelled()) {
    log::info(kTarget, "Exchange superseded during the request; discarding the response");
    return ExchangeReplyCheck::Superseded;
  }
  auto current = ctx.user_token->get();
  if (current && *current == sent_user_token) return ExchangeReplyCheck::Current;
  log::info(kTarget, "Legacy token changed during the exchange; discarding the response");
  return ExchangeReplyCheck::TokenChanged;
}

asio::awaitable<void> run_enrollment(AcquisitionContext ctx, InstallValues values, CancelSignal signal,
                                     std::shared_ptr<RunScheduler> scheduler,
                                     std::shared_ptr<AcquisitionControl> control) {
  // Constructed first, so the slot is freed however the coroutine ends, including on an exception
  // from the token API or the scheduler.
  FinishOnExit finish(control, signal);
  scheduler->update_auth(AuthState::Enrolling);

  const EnrollRequest request{values.enrollment_key, values.user_email, ctx.device_id};
  // Two separate allowances: rate-limited answers get a fixed delay a limited number of times,
  // while transient failures and failed stores share the escalating table through `transient`.
  std::uint32_t rate_limited = 0;
  std::uint32_t transient = 0;
  log::info(kTarget, "Enrolling as {}", ctx.device_id);

  EnrollmentOutcome outcome = EnrollmentOutcome::Cancelled;
  for (;;) {
    // The request is awaited before cancellation is checked, so a superseded run still finishes
    // the HTTP call; an issued token is then discarded below instead of stored.
    const IssuanceClass answer = classify_issuance(co_await ctx.token_api->enroll(request));
    std::optional<rt::Duration> delay;
    if (const auto* issued = std::get_if<IssuanceClass::Issued>(&answer.kind)) {
      if (signal.is_cancelled()) {
        log::info(kTarget, "Enrollment superseded before the device token was stored");
        outcome = EnrollmentOutcome::Cancelled;
        break;
      }
      if (store_device_token(ctx, issued->device_token)) {
        log::info(kTarget, "Enrolled; device token stored ({})", token_preview(issued->device_token));
        outcome = EnrollmentOutcome::Enrolled;
        break;
      }
      // The store already said why; the next attempt asks the service for a new token.
      delay = transient_delay(transient);
    } else if (std::holds_alternative<IssuanceClass::RateLimited>(answer.kind)) {
      log::warn(kTarget, "Enrollment rate limited");
      // The count is never reset, so the fourth rate-limited answer in one run ends it as GaveUp,
      // even with other answers in between.
      if (rate_limited < kEnrollmentRateLimitRetries) {
        ++rate_limited;
        delay = kEnrollmentRateLimitDelay;
      }
    } else if (const auto* failed = std::get_if<IssuanceClass::Transient>(&answer.kind)) {
      log::warn(kTarget, "Enrollment failed ({})", failed->message);
      delay = transient_delay(transient);
    } else {
      // Every other kind is taken to be Permanent; std::get throws bad_variant_access if the
      // variant holds anything else.
      const auto& refused = std::get<IssuanceClass::Permanent>(answer.kind);
      log::error(kTarget, "Enrollment rejected ({}); not retrying this session", refused.message);
      outcome = EnrollmentOutcome::Rejected;
      break;
    }

    if (!delay) {
      log::error(kTarget, "Enrollment retries exhausted; waiting for a new install command");
      outcome = EnrollmentOutcome::GaveUp;
      break;
    }
    // Whole minutes are cut from the nominal delay before jitter, so the logged figure can differ
    // from the actual wait, and a delay under a minute logs 0.
    log::info(kTarget, "Retrying enrollment in {} minutes",
              std::chrono::duration_cast<std::chrono::minutes>(*delay).count());
    // False means the signal arrived during the wait; the run then ends without publishing any
    // state.
    if (!co_await cancellable_sleep(*delay, ctx, signal)) {
      outcome = EnrollmentOutcome::Cancelled;
      break;
    }
  }

  log::info(kTarget, "Enrollment run finished: {}", outcome_name(outcome));
  switch (outcome) {
    case EnrollmentOutcome::Enrolled:
      // A successful ping publishes SignedIn itself.
      if (auto pinged = co_await scheduler->run_ping(); !pinged)
        log::warn(kTarget, "Post-enrollment ping failed: {}", pinged.error().display());
      break;
    case EnrollmentOutcome::Rejected:
    case EnrollmentOutcome::GaveUp: {
      // Chosen before the lock is taken: reading the credential store may be slow. A run
      // superseded meanwhile leaves the state to its successor, which has published Enrolling.
      const AuthState after = state_after_failed_enrollment(ctx);
      publish_unless_superseded(control, signal, [&] { scheduler->update_auth(after); });
      break;
    }
    case EnrollmentOutcome::Cancelled: break;
  }
}

asio::awaitable<void> run_legacy_exchange(AcquisitionContext ctx, CancelSignal signal,
                                          std::shared_ptr<RunScheduler> scheduler,
                                          std::shared_ptr<AcquisitionControl> control) {
  // Unlike enrollment, this run publishes no auth state when it starts.
  FinishOnExit finish(control, signal);

  MigrationOutcome outcome = MigrationOutcome::Cancelled;
  for (;;) {
    // The token is read again on every pass, so a token replaced during a wait is the one sent
    // next.
    auto user_token = ctx.user_token->get();
    if (!user_token) {
      // Only a definite NoToken ends the run. Any other store error is retried every
      // kExchangeRetryDelay, without limit.
      if (user_token.error().kind == ClientError::Kind::NoToken) {
        log::info(kTarget, "No legacy token to exchange");
        outcome = MigrationOutcome::NoLegacyToken;
        break;
      }
      log::warn(kTarget, "Legacy token unreadable ({}); exchange deferred", user_token.error().display());
      if (!co_await cancellable_sleep(kExchangeRetryDelay, ctx, signal)) {
        outcome = MigrationOutcome::Cancelled;
        break;
      }
      continue;
    }

    // The exact value sent is kept so it can be compared with the store once the reply arrives.
    const std::string sent = std::move(user_token).value();
    LegacyTokenExchangeRequest request{sent, ctx.device_id};
    log::info(kTarget, "Exchanging legacy token ({}) for a device token", token_preview(sent));
    auto result = co_await ctx.token_api->exchange_legacy_token(std::move(request));

    // Checked before the result is looked at, so even a failed request is ignored when the run was
    // superseded or the token changed. A changed token loops again at once, without waiting.
    const ExchangeReplyCheck check = exchange_still_current(ctx, sent, signal);
    if (check == ExchangeReplyCheck::Superseded) {
      outcome = MigrationOutcome::Cancelled;
      break;
    }
    if (check == ExchangeReplyCheck::TokenChanged) continue;

    // Network, parse and server failures all fall through to the fixed retry delay below.
    if (!result) {
      log::warn(kTarget, "Exchange failed ({})", result.error().display());
    } else if (const auto* issued = std::get_if<TokenReply::Issued>(&result->outcome)) {
      if (complete_exchange(ctx, issued->device_token)) {
        outcome = MigrationOutcome::Migrated;
        break;
      }
      // The failed store has already logged why; the legacy token stays, and the next pass asks
      // again after the delay.
      log::info(kTarget, "Keeping the legacy token until the device token persists");
    } else {
      const auto& refused = std::get<TokenReply::Refused>(result->outcome);
      // A deauthorizing refusal ends the run as Deauthorized even when removing the legacy token
      // fails.
      if (is_deauthorizing(refused)) {
        log::warn(kTarget, "Exchange refused ({}); removing the legacy token", *refused.error_code);
        if (auto removed = ctx.user_token->remove(); !removed)
          log::error(kTarget, "Failed to delete the legacy token: {}", removed.error().display());
        outcome = MigrationOutcome::Deauthorized;
        break;
      }
      // The code is the service's text: escaped so it cannot forge further log lines, and cut.
      log::warn(kTarget, "Exchange rejected (status {}, code {})", refused.status,
                refused.error_code ? cut_for_log(*refused.error_code) : std::string("none"));
    }

    log::info(kTarget, "Retrying exchange in {} minutes",
              std::chrono::duration_cast<std::chrono::minutes>(kExchangeRetryDelay).count());
    if (!co_await cancellable_sleep(kExchangeRetryDelay, ctx, signal)) {
      outcome = MigrationOutcome::Cancelled;
      break;
    }
  }

  log::info(kTarget, "Legacy token exchange finished: {}", outcome_name(outcome));
  switch (outcome) {
    case MigrationOutcome::Deauthorized:
      // A superseded run leaves the state to its successor.
      publish_unless_superseded(control, signal, [&] { scheduler->reset_auth(AuthState::SignedOut); });
      break;
    case MigrationOutcome::Migrated:
      // A failed ping is only logged; the outcome stays Migrated.
      if (auto pinged = co_await scheduler->run_ping(); !pinged)
        log::warn(kTarget, "Post-exchange ping failed: {}", pinged.error().display());
      break;
    // A missing legacy token and a cancelled run publish nothing.
    case MigrationOutcome::NoLegacyToken:
    case MigrationOutcome::Cancelled: break;
  }
}

}  // namespace korvel
