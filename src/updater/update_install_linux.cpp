// The Linux stand-in checks, downloads and verifies for real, but has no installer to start.

#include "updater/update_facility.hpp"

namespace korvel {

Result<void, std::string> install_update_package(const std::string&, const UpdateFacilitySettings&) {
  return fail(std::string("installing updates is not supported on this platform"));
}

}  // namespace korvel
