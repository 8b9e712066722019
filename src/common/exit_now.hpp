#pragma once
// Ending the process at once, without destructors or atexit handlers: tasks may still be running
// on the pools when the program ends, and nothing may wait for them or tear their state down
// under them.

// True in builds that carry LeakSanitizer. std::_Exit skips its check at exit, so exit_now runs
// the check itself there.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KORVEL_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifndef KORVEL_LEAK_CHECK_AT_EXIT
#define KORVEL_LEAK_CHECK_AT_EXIT 0
#endif

namespace korvel {

inline constexpr bool kLeakCheckAtExit = KORVEL_LEAK_CHECK_AT_EXIT != 0;

// LeakSanitizer's own exit code for a run that leaked.
inline constexpr int kLeakExitCode = 23;

// Ends the process with `code`. Where kLeakCheckAtExit holds, memory that nothing reaches any
// more is reported on standard error first, and the process then ends with kLeakExitCode instead:
// a leak would otherwise go unseen in every run of the program, which never returns from main.
// The caller flushes what it has to flush before.
[[noreturn]] void exit_now(int code);

}  // namespace korvel
