#pragma once
// The Windows message loop's inner part, apart from the loop object so its error path can be
// driven by a stand-in for GetMessageW.

#include <windows.h>

#include <functional>

namespace korvel {

// Reads messages through `get_message` (GetMessageW's contract: > 0 a message, 0 WM_QUIT, -1 an
// error with GetLastError set) and dispatches them. Returns the quit code, or 1 when reading
// fails: the message then holds nothing to take a code from.
int pump_messages(const std::function<BOOL(MSG&)>& get_message);

}  // namespace korvel
