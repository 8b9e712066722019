/*
 * Turns deep-link events into stored user tokens: on_deep_link_event unpacks the JSON payload into
 * URL texts, and handle_deep_link extracts each one's token, stores it in the registered
 * CredentialStore, then spawns a ping when a scheduler is running and starts an acquisition.
 */
#include "lib/deep_link.hpp"

#include "common/text.hpp"
#include "enrollment/acquisition.hpp"
#include "lib/sign_in_url.hpp"
#include "log/log.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/executor.hpp"
#include "token_store/credential_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvel {
namespace {

constexpr std::string_view kTarget = log::kRootTarget;

}  // namespace

void on_deep_link_event(const AppHandle& app, const std::string& payload) {
  // Parsing without exceptions yields a discarded value on bad JSON, which is neither array nor
  // text and so is ignored.
  auto json = nlohmann::json::parse(payload, nullptr, false);
  if (json.is_array()) {
    // One non-text element drops the whole array: ["a", 1] handles neither entry.
    if (!std::all_of(json.begin(), json.end(), [](const auto& item) { return item.is_string(); })) return;
    for (const auto& url : json) handle_deep_link(app, url.get_ref<const std::string&>());
  } else if (json.is_string()) {
    handle_deep_link(app, json.get_ref<const std::string&>());
  }
}

void handle_deep_link(const AppHandle& app, std::string_view url) {
  auto token = sign_in_token(url);
  if (!token) {
    log::warn(kTarget, "{}", token.error());
    return;
  }
  log::info(kTarget, "Deep link token received ({} chars, ...{})", token->size(), token_preview(*token));

  auto store = app->try_state<CredentialStore>();
  auto stored = store ? store->user_token->set(*token)
                      : ClientResult<void>(fail(ClientError::keychain("credential store is not set up")));
  if (!stored) {
    log::error(kTarget, "Failed to store token from deep link: {}", stored.error().display());
    return;
  }
  log::info(kTarget, "Token stored successfully, triggering ping");

  // Before the scheduler has filled its slot no ping is spawned; the acquisition below starts
  // either way.
  if (const auto* scheduler = scheduler_slot.get()) {
    app->runtime().spawn(post_auth_ping(*scheduler), "post_auth_ping");
  }
  start_acquisition(app);
}

}  // namespace korvel
