#pragma once
// Starting a helper program (the browser opener, the notifier) directly, never through a shell,
// so no character of an address or a message is ever interpreted.

#include "common/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The first executable `program` in the colon-separated `search_path`; empty entries are skipped.
std::optional<std::string> find_program(std::string_view program, std::string_view search_path);

// Runs `path` with `args` (argument 0 is `path`) and waits for it. An error names a launch
// failure, a failing exit status or a signal.
Result<void, std::string> run_program(const std::string& path, const std::vector<std::string>& args);

// Opens `url` with xdg-open found in `search_path` and waits for it.
Result<void, std::string> open_in_browser_from(const std::string& url, std::string_view search_path);

// The same without waiting: without a desktop, xdg-open may run the browser in the foreground, so
// a thread of its own starts it, waits for it and hands a failure to `on_failure` there. Only a
// missing opener (or no thread to run it) is returned at once.
Result<void, std::string> start_browser_from(const std::string& url, std::string_view search_path,
                                             std::function<void(const std::string& error)> on_failure);

}  // namespace korvel
