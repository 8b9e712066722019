/*
 * Wires the application together once the loop is ready and handles its later events: setup_app
 * registers the credential store, builds the tray, enables autostart and starts the background
 * tasks under one shutdown token, which on_run_event cancels on an explicit exit. Launch and
 * second-start URLs become deep-link events carrying a one-URL JSON array.
 */
#include "lib/setup.hpp"

#include "enrollment/acquisition.hpp"
#include "config/app_context.hpp"
#include "lib/autostart.hpp"
#include "lib/deep_link.hpp"
#include "lib/scheduler_start.hpp"
#include "log/log.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "runtime/executor.hpp"
#include "runtime/shutdown_token.hpp"
#include "token_store/credential_store.hpp"
#include "tray/tray.hpp"
#include "updater/update_loop.hpp"

#include <nlohmann/json.hpp>

namespace korvel {
namespace {

constexpr std::string_view kTarget = log::kRootTarget;

}  // namespace

Result<void, std::string> setup_app(const AppHandle& app, std::optional<InstallArgs> install_args) {
  log_install_args(install_args);
  log::info(kTarget, "{} v{} starting", kProductName, product_version());

  // Registered before the scheduler task is spawned, since that task throws when it finds no
  // store.
  app->manage(std::make_shared<CredentialStore>(create_credential_store()));

  if (auto tray = build_tray(app); !tray) return tray;

  auto autostart = app->try_state<AutostartManager>();
  auto enabled = autostart ? autostart->enable() : Result<void, std::string>(fail(std::string("no autostart manager")));
  // An autostart failure is only logged; unlike a tray failure, it does not stop start-up.
  if (!enabled) log::error(kTarget, "Failed to enable auto-start: {}", enabled.error());

  auto shutdown = std::make_shared<rt::ShutdownToken>();
  app->runtime().spawn(start_ping_scheduler(app, shutdown->clone(), shutdown->clone()), "start_ping_scheduler");
  app->runtime().spawn(run_update_loop(app, shutdown->clone()), "run_update_loop");
  // Holding only a weak pointer keeps the listener, stored in the app, from keeping the app alive.
  app->listen(kDeepLinkEvent, [weak = std::weak_ptr<App>(app)](const std::string& payload) {
    if (auto app = weak.lock()) on_deep_link_event(app, payload);
  });
  app->manage(shutdown);
  return {};
}

void on_run_event(const AppHandle& app, RunEvent& event) {
  if (event.kind != RunEvent::Kind::ExitRequested || event.exit_request == nullptr) return;
  ExitRequest& request = *event.exit_request;
  // No code means the exit was not asked for explicitly; with a code, the shutdown token
  // registered in setup_app is cancelled.
  if (!request.code()) {
    // A windowless program has no "last window": only an explicit exit ends it.
    request.prevent_exit();
    return;
  }
  if (auto shutdown = app->try_state<rt::ShutdownToken>()) {
    log::info(kTarget, "App exiting, signalling background tasks to shut down");
    shutdown->cancel();
  }
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  for (const auto& arg : args) {
    if (arg.starts_with(kUrlSchemePrefix)) app->emit(kDeepLinkEvent, deep_link_payload(arg));
  }
  auto parsed = parse_install_args(args);
  log_install_args(parsed);
  if (parsed && parsed->values) handle_install_command(app, *parsed->values);
}

std::string deep_link_payload(const std::string& url) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing; "a"
  // dumps as ["a"].
  return nlohmann::json::array({url}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> launch_url(const std::vector<std::string>& args) {
  // Exactly two arguments, the program path and the URL; a URL among other arguments is not taken.
  if (args.size() == 2 && args[1].starts_with(kUrlSchemePrefix)) return args[1];
  return std::nullopt;
}

}  // namespace korvel
