#include "device_scan_loop/device_scan_loop.hpp"

namespace korvel {

// NOT BUILT YET: the device watch, snapshot, classification and scan loop.
void start_device_detection(const AppHandle&, rt::ShutdownToken) {}

}  // namespace korvel
