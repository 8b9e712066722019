#include "updater/update_loop.hpp"

#include "common/text.hpp"
#include "config/app_context.hpp"
#include "log/log.hpp"
#include "runtime/executor.hpp"
#include "runtime/select.hpp"
#include "updater/update_facility.hpp"

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

namespace korvel {
namespace {

constexpr std::string_view kTarget = kUpdaterTarget;

// The manifest with its release notes.
constexpr std::size_t kManifestLogBytes = 16 * 1024;

// True when the time passed, false when the shutdown came first.
asio::awaitable<bool> wait_unless_shutdown(rt::Clock& clock, rt::Duration d, rt::ShutdownToken shutdown) {
  std::vector<rt::Ready> branches{shutdown.when_cancelled(), clock.ready_after(d)};
  auto select = rt::select(std::move(branches));
  co_return co_await std::move(select) == 1;
}

std::string total_text(std::optional<std::uint64_t> total) {
  return total ? "Some(" + std::to_string(*total) + ")" : std::string("None");
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The rule the build's configuration checks KORVEL_AUTHORITY by (cmake/ServiceAuthority.cmake),
// so a build that configured always forms its address: a host of letters, digits, dots and hyphens
// that begins and ends with a letter or digit, then an optional port of one to five digits up to
// 65535.
bool is_service_authority(std::string_view authority) {
  const std::size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty() || !is_letter_or_digit(host.front()) || !is_letter_or_digit(host.back())) return false;
  for (const char c : host) {
    if (!is_letter_or_digit(c) && c != '.' && c != '-') return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Plain steps of one cycle that end it early.
enum class CycleEnd { Wait, Restarted };

// One cycle from the builder to the install; blocking calls go to `blocking`.
asio::awaitable<CycleEnd> run_cycle(UpdaterPlugin& plugin, asio::any_io_executor blocking, const std::string& endpoint) {
  std::unique_ptr<UpdaterBuilder> builder = plugin.builder();
  if (auto set = builder->set_endpoints({endpoint}); !set) {
    log::error(kTarget, "Failed to configure updater endpoints: {}", update_text_for_log(set.error()));
    co_return CycleEnd::Wait;
  }
  auto built = builder->build();
  if (!built) {
    log::error(kTarget, "Failed to build updater: {}", update_text_for_log(built.error()));
    co_return CycleEnd::Wait;
  }
  std::shared_ptr<Updater> updater = std::move(built).value();

  // Every awaited call is built as a named value first: g++ 12 miscompiles a temporary of class type
  // (such as a lambda) passed as an argument inside a co_await expression.
  auto check = [updater] { return updater->check(); };
  auto checking = rt::Runtime::run_blocking_on(blocking, std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) {
    log::error(kTarget, "Update check failed: {}", update_text_for_log(checked.error()));
    co_return CycleEnd::Wait;
  }
  if (!checked->has_value()) {
    log::debug(kTarget, "No update available, current version is latest");
    co_return CycleEnd::Wait;
  }
  auto update = std::make_shared<const UpdateRecord>(std::move(**checked));
  // Everything in the record came from the service: the log writer takes it as it is given.
  const std::string version = update_text_for_log(update->version);
  log::info(kTarget, "Update v{} found, downloading...", version);
  log::info(kTarget, "  current_version: {}", update_text_for_log(update->current_version));
  log::info(kTarget, "  target: {}", update_text_for_log(update->target));
  log::info(kTarget, "  download_url: {}", update_text_for_log(update->download_url));
  log::info(kTarget, "  signature: {}", update_text_for_log(update->signature));
  // The JSON text escapes C0 controls only; the line separators, DEL and C1 controls pass it.
  log::debug(kTarget, "  raw_json: {}",
             cut_for_log(update->raw_json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                         kManifestLogBytes));

  auto install = [updater, update] {
    return updater->download_and_install(
        *update,
        [](std::size_t chunk, std::optional<std::uint64_t> total) {
          log::debug(kTarget, "Downloaded {} bytes of {} total", chunk, total_text(total));
        },
        [] { log::info(kTarget, "Update download complete"); });
  };
  auto installing = rt::Runtime::run_blocking_on(blocking, std::move(install));
  auto installed = co_await std::move(installing);
  if (!installed) {
    log::error(kTarget, "Update v{} install failed: {}", version, update_text_for_log(installed.error()));
    co_return CycleEnd::Wait;
  }
  log::info(kTarget, "Update v{} downloaded and installed successfully, restarting app", version);
  plugin.restart();
  co_return CycleEnd::Restarted;
}

}  // namespace

std::optional<std::string> update_endpoint(std::string_view authority) {
  if (!is_service_authority(authority)) return std::nullopt;
  return "https://app." + std::string(authority) + std::string(kUpdateEndpointPath);
}

asio::awaitable<void> run_update_loop_with(rt::Clock& clock, std::shared_ptr<UpdaterPlugin> plugin,
                                           asio::any_io_executor blocking, std::function<std::string()> authority,
                                           rt::ShutdownToken shutdown) {
  const rt::Duration first_delay = kUpdateFirstDelay;
  if (!co_await wait_unless_shutdown(clock, first_delay, shutdown)) {
    log::info(kTarget, "Update loop cancelled before first check");
    co_return;
  }
  for (;;) {
    log::info(kTarget, "Checking for updates...");
    const std::optional<std::string> endpoint = update_endpoint(authority());
    if (!endpoint) {
      log::error(kTarget, "invalid updater endpoint URL built from KORVEL_AUTHORITY");
      co_return;
    }
    // The cycle runs to its end whatever the token does: only the waits watch it.
    auto cycle = run_cycle(*plugin, blocking, *endpoint);
    if (co_await std::move(cycle) == CycleEnd::Restarted) co_return;
    const rt::Duration period = kUpdatePeriod;
    if (!co_await wait_unless_shutdown(clock, period, shutdown)) {
      log::info(kTarget, "Update loop shutting down gracefully");
      co_return;
    }
  }
}

std::function<void()> shell_cleanup_hook(const AppHandle& app) {
  return [weak = std::weak_ptr<App>(app)] {
    auto held = weak.lock();
    if (!held) return;
    // The exit hooks own windows, which only their thread may destroy: run them on the main thread
    // and wait, but never for long, since the process is about to end anyway.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    held->post([held, done] {
      held->run_exit_hooks();
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(5));
  };
}

asio::awaitable<void> run_update_loop(AppHandle app, rt::ShutdownToken shutdown) {
  std::shared_ptr<UpdaterPlugin> plugin = app->try_state<UpdaterPlugin>();
  // `run` registers the plug-in before the set-up step starts this task.
  if (!plugin) throw std::logic_error("the shell has no updater plug-in");
  auto loop = run_update_loop_with(rt::system_clock(), std::move(plugin), app->runtime().blocking_executor(),
                                   [] { return std::string(service_authority()); }, std::move(shutdown));
  co_await std::move(loop);
}

}  // namespace korvel
