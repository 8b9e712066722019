#include "tray/notification.hpp"

namespace korvel {

// NOT BUILT YET: the balloon on the tray icon.
void show_notification(const AppHandle&, std::string, std::string) {}

}  // namespace korvel
