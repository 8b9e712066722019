#include "tray/tray.hpp"

namespace korvel {

// NOT BUILT YET: the icon, the menu ("Status: …", "Sign In..." / "Sign Out", "Quit") and the
// status view. Until they exist there is nothing to show and start-up goes on.
Result<void, std::string> build_tray(const AppHandle&) { return {}; }

}  // namespace korvel
