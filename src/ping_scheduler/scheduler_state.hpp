#pragma once
// The signed-in state and the on-site venues, as the scheduler publishes them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

enum class AuthState : std::uint8_t { SignedOut = 0, SignedIn = 1, Enrolling = 2, WaitingForInitialization = 3 };

inline std::string_view auth_state_name(AuthState state) {
  switch (state) {
    case AuthState::SignedOut: return "SignedOut";
    case AuthState::SignedIn: return "SignedIn";
    case AuthState::Enrolling: return "Enrolling";
    case AuthState::WaitingForInitialization: return "WaitingForInitialization";
  }
  return "SignedOut";
}

struct SchedulerState {
  std::vector<std::string> venues;  // where the last successful ping saw the user on site
  bool has_successful_ping = false;
  bool initialized = false;  // false only for the start-up value
  AuthState auth = AuthState::SignedOut;
  friend bool operator==(const SchedulerState&, const SchedulerState&) = default;
};

}  // namespace korvel
