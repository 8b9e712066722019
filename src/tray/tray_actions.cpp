/*
 * Builds the callbacks the tray menu invokes: reading the scheduler's sign-in state, deleting
 * either stored token, starting sign-out, opening a browser and asking the app to exit. The
 * scheduler callbacks read scheduler_slot on every call, so until a scheduler is placed there they
 * yield no state or do nothing. Both token deletions share one helper that picks the entry by
 * member pointer.
 */
#include "tray/tray.hpp"

#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/executor.hpp"
#include "token_store/credential_store.hpp"
#include "tray/tray_platform.hpp"

namespace korvel {
namespace {

// The store is registered before the tray exists; a missing one is reported like a failed delete
// so the sign-out still reaches the scheduler.
ClientResult<void> delete_token(const AppHandle& app, std::shared_ptr<TokenEntry> CredentialStore::*entry) {
  auto store = app->try_state<CredentialStore>();
  // An unregistered store and a null entry fail with the same keychain error.
  if (!store || !((*store).*entry)) return fail(ClientError::keychain("credential store not available"));
  return ((*store).*entry)->remove();
}

}  // namespace

TrayMenuActions tray_menu_actions(const AppHandle& app) {
  TrayMenuActions actions;
  actions.current_auth = []() -> std::optional<AuthState> {
    const auto* scheduler = scheduler_slot.get();
    if (scheduler == nullptr || !*scheduler) return std::nullopt;
    return (*scheduler)->current_state().auth;
  };
  actions.delete_device_token = [app] { return delete_token(app, &CredentialStore::device_token); };
  actions.delete_user_token = [app] { return delete_token(app, &CredentialStore::user_token); };
  actions.start_sign_out = [app] {
    const auto* scheduler = scheduler_slot.get();
    if (scheduler == nullptr || !*scheduler) return;
    // Sign-out runs as a spawned coroutine, so the menu callback returns without waiting for the
    // scheduler.
    app->runtime().spawn(sign_out_task(*scheduler), "sign_out_task");
  };
  actions.open_browser = [](const std::string& url) { return open_in_browser(url); };
  actions.request_exit = [app](int code) { app->request_exit(code); };
  return actions;
}

asio::awaitable<void> sign_out_task(std::shared_ptr<PingScheduler> scheduler) {
  co_await scheduler->set_auth_state(AuthState::SignedOut);
}

}  // namespace korvel
