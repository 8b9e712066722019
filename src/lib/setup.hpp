#pragma once
// The shell's callbacks: the set-up step, the run-event handler and the second-start hand-over.

#include "cli/install_args.hpp"
#include "common/result.hpp"
#include "config/product.hpp"
#include "shell/app.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvel {

inline const std::string kUrlSchemePrefix = std::string(kUrlScheme) + "://";

// Runs once on the main thread when the event loop is ready; an error ends start-up.
Result<void, std::string> setup_app(const AppHandle& app, std::optional<InstallArgs> install_args);

void on_run_event(const AppHandle& app, RunEvent& event);

// `args` are the second start's arguments, its executable path first.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// The payload of a "deep-link://new-url" event for one URL: a JSON array holding it.
std::string deep_link_payload(const std::string& url);

// The URL a browser started this (first) instance with: exactly one argument after the program
// path that begins with the scheme prefix.
std::optional<std::string> launch_url(const std::vector<std::string>& args);

}  // namespace korvel
