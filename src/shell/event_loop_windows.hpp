#pragma once
// The Windows message loop's inner part, apart from the loop object so its error path can be
// driven by a stand-in for GetMessageW; and what the program's windows do with the messages that
// end a program from outside.

#include "shell/event_loop.hpp"

#include <windows.h>

#include <functional>
#include <optional>

namespace korvel {

// Reads messages through `get_message` (GetMessageW's contract: > 0 a message, 0 WM_QUIT, -1 an
// error with GetLastError set) and dispatches them, until WM_QUIT or until `quit_code` gives a
// code after a dispatch (a modal loop inside one may have taken the WM_QUIT). Returns that code,
// or 1 when reading fails: the message then holds nothing to take a code from.
int pump_messages(const std::function<BOOL(MSG&)>& get_message, const std::function<std::optional<int>()>& quit_code);

// For the window procedure of each of the program's windows, before DefWindowProcW.
// WM_CLOSE (taskkill without /F, an installer closing the running program, any close-by-window
// tool) ends the program as "Quit" does, through `loop`'s interrupt, and the window stays;
// WM_ENDSESSION flushes the log. True when `message` was one of them: the procedure returns 0.
bool handle_end_message(EventLoop& loop, UINT message);

}  // namespace korvel
