#pragma once
// Names the calling thread, so a debugger, a crash dump or /proc shows which part of the program
// a thread belongs to.

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Best effort: a system without thread names (an older Windows, Wine) leaves the thread unnamed.
// Linux keeps at most 15 bytes of the name.
void set_current_thread_name(std::string_view name);

// The calling thread's name, or nothing where the system cannot tell.
std::optional<std::string> current_thread_name();

}  // namespace korvel
