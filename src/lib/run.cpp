#include "lib/run.hpp"

#include "cli/install_args.hpp"
#include "common/big_stack_thread.hpp"
#include "common/exit_now.hpp"
#include "common/process.hpp"
#include "config/app_context.hpp"
#include "install_values/install_value_holder.hpp"
#include "lib/autostart.hpp"
#include "lib/deep_link.hpp"
#include "lib/setup.hpp"
#include "lib/single_instance.hpp"
#include "log/log.hpp"
#include "log/log_dir.hpp"
#include "runtime/executor.hpp"
#include "shell/app.hpp"
#include "shell/event_loop.hpp"
#include "updater/update_facility.hpp"
#include "updater/update_loop.hpp"

#include <cstdio>
#include <exception>

namespace korvel {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// The beginnings of the texts a failed start ends with.
std::string building_failure() { return std::string("error while building ") + kProductName + ": "; }
std::string running_failure() { return std::string("error while running ") + kProductName + ": "; }

[[noreturn]] void fatal(std::string_view message) {
  log::flush();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  exit_now(1);
}

// The description of the exception being handled, for a fatal message.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

[[noreturn]] void end_process(App& app, int code) {
  app.run_exit_hooks();
  log::flush();
  std::fflush(stdout);
  // The tasks are still running on the pools: the process ends without joining them.
  exit_now(code);
}

int run() {
  AppHandle app;
  std::unique_ptr<EventLoop> loop;
  // Building may also fail by throwing (no window for the event loop, no thread for the hand-over
  // listener, none for the runtime): that ends as any other failure to build does.
  try {
    loop = make_event_loop([&app] {
      if (app) app->request_exit(0);
    });

    std::vector<std::string> args = process_arguments();
    std::optional<InstallArgs> install_args = parse_install_args(args);

    std::optional<AppContext> context;
    bool context_failed = false;
    auto started = run_on_thread_with_stack(kContextStackBytes, [&] {
      try {
        context = build_app_context(Assets{});
      } catch (...) {
        context_failed = true;
      }
    });
    if (started == ThreadRun::CannotStart) fatal("unable to create thread with 8MiB stack");
    if (context_failed) {
      std::fprintf(stderr, "the generated context failed during creation\n");
      std::fflush(stderr);
      exit_now(101);
    }

    // The plug-ins, in their order: logging, autostart, single instance, URL scheme, notifications,
    // updater. Only the first three have work to do before the loop runs.
    auto log_dir = log::default_log_dir();
    if (!log_dir) fatal(building_failure() + log_dir.error());
    if (auto error = log::init(*log_dir)) fatal(building_failure() + *error);

    auto executable = current_executable_path();
    if (!executable) {
      fatal(building_failure() + "cannot determine the executable path: " + executable.error());
    }

    // Hand-overs can be dispatched while the main thread is still setting up (inside a SendMessage
    // or a shell call); they wait in the queue until the listeners exist, so none is lost.
    auto handovers = std::make_shared<HandoverQueue>(
        [&app](Handover handover) { on_second_instance(app, handover.args, handover.cwd); });
    auto role =
        claim_single_instance(*loop, args, [handovers](Handover handover) { handovers->push(std::move(handover)); });
    if (!role) fatal(building_failure() + role.error());
    if (*role == InstanceRole::HandedOver) {
      log::flush();
      return 0;
    }

    // Never destroyed: the process ends while tasks still use the pools.
    static rt::Runtime* const runtime = new rt::Runtime();
    app = std::make_shared<App>(*loop, std::shared_ptr<rt::Runtime>(runtime, [](rt::Runtime*) {}));
    app->manage(std::make_shared<InstallValueHolder>(install_args ? install_args->values : std::nullopt));
    app->manage(std::make_shared<AutostartManager>(std::move(*executable)));
    // The updater plug-in: the built-in settings, the running version, the program's own
    // arguments (handed on to the installer) and the shell's clean-up.
    const auto updater_config = context->config.plugin_settings.find("updater");
    auto updater = update_settings_from_config(updater_config != context->config.plugin_settings.end()
                                                   ? *updater_config
                                                   : nlohmann::ordered_json());
    if (!updater) fatal(building_failure() + updater.error());
    updater->current_version = context->product_info.version.to_string();
    updater->program_args = args;
    updater->cleanup = shell_cleanup_hook(app);
    app->manage(make_update_facility(std::move(*updater)));
    app->set_run_event_handler(on_run_event);

    std::optional<std::string> own_url = launch_url(args);

    loop->post([app, handovers, own_url, install_args = std::move(install_args)]() mutable {
      try {
        if (auto setup = setup_app(app, std::move(install_args)); !setup) {
          fatal(running_failure() + setup.error());
        }
        // A browser that starts the program with a sign-in URL would otherwise lose the sign-in.
        if (own_url) {
          app->emit(kDeepLinkEvent, deep_link_payload(*own_url));
        }
        handovers->open();
      } catch (...) {
        fatal(running_failure() + current_exception_text());
      }
      RunEvent ready{RunEvent::Kind::Ready};
      app->dispatch(ready);
    });
  } catch (...) {
    fatal(building_failure() + current_exception_text());
  }

  int code = loop->run();
  RunEvent exit{RunEvent::Kind::Exit};
  app->dispatch(exit);
  end_process(*app, code);
}

}  // namespace korvel
