#pragma once
// The machine's identity, as the device id the service knows this computer by.

#include "common/result.hpp"

#include <string>
#include <string_view>

namespace korvel {

// The operating system's GUID of this installation, white space trimmed, or why it could not be
// read. Windows: the value "MachineGuid" of HKLM\SOFTWARE\Microsoft\Cryptography; Linux (stand-in):
// /etc/machine-id.
Result<std::string, std::string> read_machine_guid();

// "did_" followed by the GUID.
std::string device_id_for(std::string_view machine_guid);

// `raw` without leading and trailing Unicode white space.
std::string trim_machine_guid(std::string_view raw);

}  // namespace korvel
