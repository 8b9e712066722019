#pragma once
// Windows only: starting a program, document or address through the shell, as Explorer would.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace korvel {

enum class ShellErrorUi {
  Shown,       // the shell may tell the user itself (an address the user asked for)
  Suppressed,  // nobody is watching (an installer started from the background)
};

// Opens `target` with the "open" verb and a shown window, `parameters` as its command-line tail.
// Runs on any thread: the call sets up a single-threaded COM apartment around itself for the
// shell extensions that need one, and returns only once the shell has finished the start, so the
// calling thread (or the process) may end right after. The error is the system's text.
Result<void, std::string> shell_launch(std::wstring_view target, std::wstring_view parameters, ShellErrorUi ui);

}  // namespace korvel
