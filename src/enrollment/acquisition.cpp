#include "enrollment/acquisition.hpp"

#include "install_values/install_value_holder.hpp"

namespace korvel {

// NOT BUILT YET: starting the enrollment run. Until it exists the newest values wait in the
// holder, where the acquisition start will take them.
void handle_install_command(const AppHandle& app, InstallValues values) {
  if (auto holder = app->try_state<InstallValueHolder>()) holder->replace(std::move(values));
}

}  // namespace korvel

namespace korvel {

// NOT BUILT YET: the acquisition decision and the enrollment and exchange runs.
void start_acquisition(const AppHandle&) {}

}  // namespace korvel
