#pragma once
// The two ways to a device token, each a long-lived task: enrollment with the values of an
// install command, and the exchange of a stored user token.

#include "cli/install_args.hpp"
#include "enrollment/acquisition.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace korvel {

enum class EnrollmentOutcome { Enrolled, Rejected, GaveUp, Cancelled };
enum class MigrationOutcome { Migrated, Deauthorized, NoLegacyToken, Cancelled };
enum class ExchangeReplyCheck { Current, Superseded, TokenChanged };

std::string_view outcome_name(EnrollmentOutcome outcome);
std::string_view outcome_name(MigrationOutcome outcome);

// Nominal waits; each is spread by the context's jitter.
inline constexpr std::chrono::seconds kEnrollmentTransientDelays[] = {std::chrono::seconds(600),
                                                                     std::chrono::seconds(3'600),
                                                                     std::chrono::seconds(28'800)};
inline constexpr std::chrono::seconds kEnrollmentRateLimitDelay{600};
inline constexpr std::uint32_t kEnrollmentRateLimitRetries = 3;
inline constexpr std::chrono::seconds kExchangeRetryDelay{600};

// Publishes `Enrolling`, enrolls with retries, stores the device token, then pings or publishes
// the end state. Frees the acquisition slot (`control->finish`) last, whatever happened.
asio::awaitable<void> run_enrollment(AcquisitionContext ctx, InstallValues values, CancelSignal signal,
                                     std::shared_ptr<RunScheduler> scheduler,
                                     std::shared_ptr<AcquisitionControl> control);

// Exchanges the stored user token for a device token, retrying without limit, then removes the
// user token; a deauthorizing answer signs out instead.
asio::awaitable<void> run_legacy_exchange(AcquisitionContext ctx, CancelSignal signal,
                                          std::shared_ptr<RunScheduler> scheduler,
                                          std::shared_ptr<AcquisitionControl> control);

// Waits the jittered `nominal` delay: true when it passed, false when the signal came first (at
// once when it already had).
asio::awaitable<bool> cancellable_sleep(rt::Duration nominal, const AcquisitionContext& ctx, CancelSignal signal);

// Writes the device token and reads it back past the memory cache; true only when it persisted
// unchanged.
bool store_device_token(const AcquisitionContext& ctx, std::string_view device_token);

// Stores the device token; only once it persisted is the user token removed.
bool complete_exchange(const AcquisitionContext& ctx, std::string_view device_token);

// Whether an exchange answer for `sent_user_token` may still be acted on.
ExchangeReplyCheck exchange_still_current(const AcquisitionContext& ctx, std::string_view sent_user_token,
                                          const CancelSignal& signal);

}  // namespace korvel
