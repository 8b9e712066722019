/*
 * Sorts one DeviceSnapshot into identified devices with keys and skipped devices, each with a
 * label and one of the fixed reason texts, all written into a single ScanResult. classify_devices
 * runs three passes in a fixed order: monitors by EDID, then USB4 devices by Thunderbolt id, then
 * USB hubs. The hub pass needs the dock instance ids that the USB4 pass returns. Monitors whose
 * EDID is not readable yet are also counted, so that the caller can take a new snapshot.
 * format_scan_report turns the result into the multi-line text that the scan loop logs.
 */
#include "device_identity/device_classify.hpp"

#include "common/text.hpp"
#include "device_identity/device_identity.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace korvel {
namespace {

// " — " (U+2014 EM DASH between blanks), spelled in bytes so the source's encoding cannot change it.
constexpr std::string_view kSeparator = " \xE2\x80\x94 ";

// These reason texts appear in parentheses after a skipped device's label in the report.
constexpr std::string_view kBuiltInScreen = "built-in screen";
constexpr std::string_view kNotReadableYet = "identity not readable yet";
constexpr std::string_view kDrive = "drive, not a dock";
constexpr std::string_view kNoThunderboltId = "no Thunderbolt ID, identified through its USB hub";
constexpr std::string_view kInsideThunderboltDock = "inside a Thunderbolt dock";
constexpr std::string_view kNoRealSerial = "no real serial";
constexpr std::string_view kBehindAnotherDock = "behind another dock";

SkippedDevice skipped(std::string label, std::string_view reason) { return {std::move(label), std::string(reason)}; }

// An EDID that fails to parse is handled exactly like a missing one.
void classify_monitors(const std::vector<MonitorInfo>& monitors, ScanResult& result) {
  for (const auto& monitor : monitors) {
    std::optional<EdidIdentity> identity;
    if (monitor.edid) {
      auto parsed = parse_edid_identity(*monitor.edid);
      if (parsed.ok()) identity = std::move(parsed).value();
    }
    if (identity) {
      // A built-in screen is skipped even when its EDID parses; its label prefers the product name
      // and falls back to the path.
      if (monitor.built_in) {
        result.skipped.push_back(
            skipped(fmt::format("monitor {}", identity->name.value_or(monitor.path)), kBuiltInScreen));
      } else {
        // The flags are dock = false and unique = has_serial, so a monitor keyed only by
        // manufacturer and product is reported as "not unique".
        result.identified.push_back({std::move(identity->key), std::move(identity->name),
                                     std::move(identity->serial_text), false, identity->has_serial});
      }
    } else if (monitor.built_in) {
      result.skipped.push_back(skipped(fmt::format("monitor {}", monitor.path), kBuiltInScreen));
    } else {
      // The EDID often appears a moment after the monitor itself: the scan loop retries on these.
      result.skipped.push_back(skipped(fmt::format("monitor {}", monitor.path), kNotReadableYet));
      // Only external monitors without a usable EDID are counted here; a built-in one never causes
      // a retry.
      ++result.unreadable_monitors;
    }
  }
}

// Returns the lower-cased instance ids of the identified Thunderbolt docks.
std::vector<std::string> classify_usb4_devices(const std::vector<Usb4DeviceInfo>& devices, ScanResult& result) {
  std::vector<std::string> dock_ids;
  for (const auto& device : devices) {
    std::string label = fmt::format("Thunderbolt device {}", device.name.value_or(device.instance_id));
    // Drives are tested first, so a drive that has a Thunderbolt id is still skipped.
    if (device.is_drive) {
      result.skipped.push_back(skipped(std::move(label), kDrive));
    } else if (device.thunderbolt_id) {
      // The flags are dock and unique; there is no serial text, because the key carries the id.
      result.identified.push_back({thunderbolt_key(*device.thunderbolt_id), device.name, std::nullopt, true, true});
      // The id is lower-cased so it can be compared with the hubs' ancestor ids, which are
      // lower-cased the same way.
      dock_ids.push_back(ascii_lowercase(device.instance_id));
    } else {
      result.skipped.push_back(skipped(std::move(label), kNoThunderboltId));
    }
  }
  return dock_ids;
}

void classify_usb_hubs(const std::vector<UsbHubInfo>& hubs, const std::vector<std::string>& thunderbolt_dock_ids,
                       ScanResult& result) {
  // The set is built from all hubs, including hubs that this pass skips for other reasons.
  const auto dock_hubs = dock_hub_ids(hubs);
  for (const auto& hub : hubs) {
    // For example, vid 0x2109 and pid 0x817 give "USB hub 2109:0817".
    std::string label = fmt::format("USB hub {:04x}:{:04x}", hub.vid, hub.pid);
    // Both sides of every id comparison below are ASCII lower-cased, so letter case in the
    // reported ids does not matter.
    const auto ancestors = lowercase_all(hub.ancestor_ids);
    const bool inside_thunderbolt = std::any_of(ancestors.begin(), ancestors.end(), [&](const std::string& id) {
      return std::find(thunderbolt_dock_ids.begin(), thunderbolt_dock_ids.end(), id) != thunderbolt_dock_ids.end();
    });
    // The checks run in this order, so a hub inside a Thunderbolt dock gets that reason even when
    // its serial is unusable.
    if (inside_thunderbolt) {
      result.skipped.push_back(skipped(std::move(label), kInsideThunderboltDock));
      continue;
    }
    if (!is_usable_serial(hub.serial)) {
      result.skipped.push_back(skipped(std::move(label), kNoRealSerial));
      continue;
    }
    // A hub's own id is never among its ancestors, so this finds only hubs below a dock hub.
    const bool behind_dock = std::any_of(ancestors.begin(), ancestors.end(),
                                         [&](const std::string& id) { return dock_hubs.contains(id); });
    if (behind_dock) {
      result.skipped.push_back(skipped(std::move(label), kBehindAnotherDock));
      continue;
    }
    // The key and the shown serial both use the trimmed serial, so surrounding white space never
    // changes the key.
    result.identified.push_back({usb_hub_key(hub.vid, hub.pid, hub.serial), hub.name,
                                 std::string(trim_white_space(hub.serial)), true, true});
  }
}

}  // namespace

std::string_view scan_trigger_text(ScanTrigger trigger) {
  switch (trigger) {
    case ScanTrigger::PlugIn:
      return "plug-in";
    case ScanTrigger::Unplug:
      return "unplug";
    case ScanTrigger::Wake:
      return "wake";
    case ScanTrigger::Start:
      return "start";
  }
  // Reached only for a value outside the four enumerators, for example one cast from an integer.
  return "start";
}

ScanResult classify_devices(const DeviceSnapshot& snapshot) {
  ScanResult result;
  // Monitors go first only to fix the order of entries in the result; the USB4 pass must run
  // before the hub pass.
  classify_monitors(snapshot.monitors, result);
  const auto thunderbolt_dock_ids = classify_usb4_devices(snapshot.usb4_devices, result);
  classify_usb_hubs(snapshot.usb_hubs, thunderbolt_dock_ids, result);
  return result;
}

std::string format_scan_report(ScanTrigger trigger, std::optional<std::chrono::nanoseconds> since_last_event,
                               const ScanResult& result) {
  // Names, paths, ids and serials come from the devices: each is escaped and cut for the log on
  // its own, so the report keeps its own line breaks and nothing else can add one.
  const auto outside = [](std::string_view text) { return cut_for_log(text); };

  std::string elapsed;
  if (since_last_event) {
    // A negative duration is clamped to zero, so the report never shows a negative time.
    const auto nanoseconds = std::max<std::chrono::nanoseconds::rep>(since_last_event->count(), 0);
    // For example, 2'345'000'000 ns gives 2 s plus 0.345, which prints as "2.3 s".
    const auto seconds = nanoseconds / 1'000'000'000;
    const auto fraction = nanoseconds % 1'000'000'000;
    elapsed = fmt::format(", {:.1f} s after last event",
                          static_cast<double>(seconds) + static_cast<double>(fraction) / 1e9);
  }
  const std::size_t count = result.identified.size();
  // For example: "Device scan (trigger: plug-in, 2.3 s after last event): 1 device"; without a
  // burst, the time part is empty.
  std::string report = fmt::format("Device scan (trigger: {}{}): {}", scan_trigger_text(trigger), elapsed,
                                   count == 1 ? std::string("1 device") : fmt::format("{} devices", count));

  // Each identified device becomes one indented line: its kind, key, optional name, optional
  // "serial …", and its uniqueness, joined by kSeparator.
  for (const auto& device : result.identified) {
    report += "\n  ";
    report += device.dock ? "dock" : "monitor";
    report += kSeparator;
    report += outside(device.key);
    if (device.name) {
      report += kSeparator;
      report += outside(*device.name);
    }
    if (device.serial_text) {
      report += kSeparator;
      report += "serial ";
      report += outside(*device.serial_text);
    }
    report += kSeparator;
    report += device.unique ? "unique" : "not unique";
  }
  for (const auto& device : result.skipped) {
    // Skipped devices follow all identified ones, in the order the passes added them.
    report += fmt::format("\n  skipped: {} ({})", outside(device.label), outside(device.reason));
  }
  return report;
}

}  // namespace korvel
