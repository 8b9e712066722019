// Feeds arbitrary bytes, of any length, to the EDID reader. Besides the sanitizers it checks what
// every caller relies on: the error matches the length and header, a key has one of the three
// forms and agrees with `has_serial`, descriptor texts are non-empty trimmed printable ASCII of at
// most 13 characters, and the parse reports the same texts as edid_descriptor_text. The input also
// goes through classification and the report as a monitor's EDID, whose lines must stay lines.

#include "device_identity/device_classify.hpp"
#include "device_identity/device_identity.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void check_text(const std::optional<std::string>& text) {
  if (!text) return;
  check(!text->empty() && text->size() <= 13, "a descriptor text holds 1 to 13 characters");
  check(text->front() != ' ' && text->back() != ' ', "a descriptor text is trimmed");
  check(std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c <= 0x7E; }),
        "a descriptor text is printable ASCII");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> edid(data, size);
  constexpr std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

  // Every tag, not only the two the parser asks for: the reader must stay inside any buffer.
  const auto name = korvel::edid_descriptor_text(edid, korvel::kEdidTagProductName);
  const auto serial = korvel::edid_descriptor_text(edid, korvel::kEdidTagSerialText);
  for (unsigned tag = 0; tag < 256; tag += 17) check_text(korvel::edid_descriptor_text(edid, static_cast<std::uint8_t>(tag)));
  check_text(name);
  check_text(serial);

  const auto parsed = korvel::parse_edid_identity(edid);
  if (size < korvel::kEdidBaseBlockSize) {
    check(!name && !serial, "no descriptor text below the base block");
    check(!parsed.ok() && parsed.error() == korvel::EdidError::too_short(size), "short input is TooShort with its length");
  } else if (!std::equal(header.begin(), header.end(), data)) {
    check(!parsed.ok() && parsed.error() == korvel::EdidError::bad_header(), "a wrong header is BadHeader");
  } else {
    check(parsed.ok(), "a block with the header parses");
    const auto& identity = *parsed;
    check(identity.name == name, "the name is the first product-name text");
    const bool all_zero = serial && std::all_of(serial->begin(), serial->end(), [](char c) { return c == '0'; });
    check(identity.serial_text == (all_zero ? std::nullopt : serial), "the serial text is the first serial text");
    const std::string_view key = identity.key;
    check(key.starts_with("m:") && key.size() >= 11 && key[6] == ':' && is_lower_hex(key.substr(2, 4)) &&
              is_lower_hex(key.substr(7, 4)),
          "the key starts m:xxxx:xxxx");
    if (!identity.has_serial) {
      check(key.size() == 11, "a key without serial is the short form");
    } else {
      check(key.size() > 12 && key[11] == ':', "a key with serial has a third part");
      const std::string_view tail = key.substr(12);
      check((tail.size() == 8 && is_lower_hex(tail)) || (identity.serial_text && tail == *identity.serial_text),
            "the serial part is 8 hex digits or the serial text");
    }
  }

  korvel::DeviceSnapshot snapshot;
  snapshot.monitors.push_back({"PATH", std::vector<std::uint8_t>(data, data + size), size % 2 == 1});
  const auto result = korvel::classify_devices(snapshot);
  check(result.identified.size() + result.skipped.size() == 1, "one monitor, one entry");
  const std::string report = korvel::format_scan_report(korvel::ScanTrigger::PlugIn, std::nullopt, result);
  check(std::count(report.begin(), report.end(), '\n') == 1, "one line per device after the header");
  return 0;
}
