/*
 * Builds the device id as "did_" plus the GUID, and trims raw GUID text.
 */
#include "enrollment/machine_id.hpp"

#include "cli/install_args.hpp"

namespace korvel {

std::string device_id_for(std::string_view machine_guid) { return "did_" + std::string(machine_guid); }

// Yields an empty string when trim_arg returns nothing.
std::string trim_machine_guid(std::string_view raw) { return trim_arg(raw).value_or(std::string()); }

}  // namespace korvel
