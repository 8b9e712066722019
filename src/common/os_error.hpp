#pragma once
// The operating system's text for an error code, as log lines show it.

#include <string>

namespace korvel {

// "<system message> (os error N)": on Windows the FormatMessageW text of a Win32 error code
// (without its trailing line break), elsewhere the strerror text of an errno value. WinHTTP's codes
// (12000 to 12999) are looked up in winhttp.dll's table too, and fall back to texts of our own on
// systems whose tables lack them.
std::string os_error_text(unsigned long code);

// The same for the calling thread's last error (GetLastError on Windows, errno elsewhere).
std::string last_os_error_text();

}  // namespace korvel
