#pragma once
// The shell launch with its shell call given, so that tests can watch what surrounds the call.

#include "common/shell_launch.hpp"

#include <windows.h>
#include <shellapi.h>

namespace korvel {

using ShellExecuteExFunction = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

Result<void, std::string> shell_launch_through(ShellExecuteExFunction execute, std::wstring_view target,
                                               std::wstring_view parameters, ShellErrorUi ui);

}  // namespace korvel
