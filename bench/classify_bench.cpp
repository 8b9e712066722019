// Classification runs after every burst of device changes on a machine that may sit behind a chain
// of docks: a large snapshot (64 monitors, 256 hubs with 32 ancestors each) must stay cheap, and
// the report is written for every scan.

#include "device_identity/device_classify.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace korvel {
namespace {

std::vector<std::uint8_t> monitor_edid(int index) {
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  edid[8] = 0x10;  // "DEL"
  edid[9] = 0xAC;
  edid[10] = static_cast<std::uint8_t>(index);
  edid[11] = 0xA0;
  // Every fourth monitor has a placeholder serial number and only its serial text.
  const std::uint32_t serial = index % 4 == 0 ? 0x01010101u : 0x30000000u + static_cast<std::uint32_t>(index);
  for (int i = 0; i < 4; ++i) edid[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  edid[54] = 0x4D;  // a detailed timing first
  edid[55] = 0xD0;
  const auto put = [&](std::size_t offset, std::uint8_t tag, const std::string& text) {
    edid[offset + 3] = tag;
    std::size_t i = 0;
    for (; i < text.size() && i < 13; ++i) edid[offset + 5 + i] = static_cast<std::uint8_t>(text[i]);
    if (i < 13) edid[offset + 5 + i++] = 0x0A;
    for (; i < 13; ++i) edid[offset + 5 + i] = 0x20;
  };
  put(72, 0xFF, fmt::format("CN0{:06}XYZ", index));
  put(90, 0xFC, fmt::format("DELL U27{:02}DE", index % 100));
  edid[127] = static_cast<std::uint8_t>(256 - std::accumulate(edid.begin(), edid.begin() + 127, 0u) % 256);
  return edid;
}

// 64 external monitors and 256 hubs in chains of four, each hub with 32 ancestors: the head of
// every eighth chain hangs below a Thunderbolt dock, every other hub has a real serial, so all four
// hub checks run and about a quarter of the hubs are identified.
DeviceSnapshot large_snapshot() {
  DeviceSnapshot snapshot;
  for (int i = 0; i < 64; ++i) {
    snapshot.monitors.push_back(
        {fmt::format("\\\\?\\DISPLAY#DEL{:04X}#5&2a0b1c3&0&UID{}#{{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}}", i, i),
         monitor_edid(i), false});
  }
  for (int i = 0; i < 8; ++i) {
    snapshot.usb4_devices.push_back({0x8086000000000000u + static_cast<std::uint64_t>(i),
                                     fmt::format("USB4\\VID_8087&PID_0B26\\6&1F2E3D{:02X}&0&0", i),
                                     fmt::format("TB Dock {}", i), i == 7});
  }
  for (int i = 0; i < 256; ++i) {
    UsbHubInfo hub;
    hub.vid = 0x2109;
    hub.pid = static_cast<std::uint16_t>(0x0800 + i);
    hub.serial = i % 2 == 0 ? fmt::format("HUB{:05}", i) : fmt::format("6&{:X}&0&{}", i * 7919, i % 4);
    hub.instance_id = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", hub.vid, hub.pid, hub.serial);
    hub.name = "Generic USB Hub";
    // A chain up through the hubs before it, padded with ports and controllers to 32.
    for (int depth = 1; depth <= 32; ++depth) {
      const int above = i - depth;
      if (depth <= 3 && above >= 0 && above / 4 == i / 4) {
        hub.ancestor_ids.push_back(snapshot.usb_hubs[static_cast<std::size_t>(above)].instance_id);
      } else if (depth == 4 && i % 32 == 0) {
        hub.ancestor_ids.push_back(fmt::format("usb4\\vid_8087&pid_0b26\\6&1f2e3d{:02x}&0&0", i / 32));
      } else {
        hub.ancestor_ids.push_back(fmt::format("PCI\\VEN_8086&DEV_A36D&SUBSYS_{:08X}\\3&11583659&0&{:02X}", depth, i));
      }
    }
    snapshot.usb_hubs.push_back(std::move(hub));
  }
  return snapshot;
}

void BM_ClassifyDevices(benchmark::State& state) {
  const DeviceSnapshot snapshot = large_snapshot();
  for (auto _ : state) {
    ScanResult result = classify_devices(snapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(snapshot.monitors.size() + snapshot.usb_hubs.size() +
                                                    snapshot.usb4_devices.size()));
}
BENCHMARK(BM_ClassifyDevices)->Unit(benchmark::kMicrosecond);

void BM_FormatScanReport(benchmark::State& state) {
  const ScanResult result = classify_devices(large_snapshot());
  if (result.identified.empty() || result.skipped.empty()) state.SkipWithError("snapshot classified unexpectedly");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string report = format_scan_report(ScanTrigger::PlugIn, std::chrono::nanoseconds(8'400'000'000), result);
    bytes = report.size();
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["identified"] = static_cast<double>(result.identified.size());
  state.counters["skipped"] = static_cast<double>(result.skipped.size());
}
BENCHMARK(BM_FormatScanReport)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel
