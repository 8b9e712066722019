#pragma once
// Stable text keys that name a physical monitor, USB dock hub or USB4 (Thunderbolt) device, and the
// test of whether a serial that Windows reports for a USB hub is a real one. Pure functions: no
// input, output, logging or shared state; callable from any thread.
//
// Key forms, all hexadecimal digits lower case and without "0x":
//   "m:" + manufacturer id + ":" + product code [+ ":" + serial]   (from the EDID base block)
//   "usb:" + vendor id + ":" + product id + ":" + trimmed hub serial
//   "tb:" + the 64-bit Thunderbolt id, no leading zeros

#include "common/result.hpp"
#include "device_source/device_snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace korvel {

// Only the 128-byte base block is read; extension blocks are ignored.
inline constexpr std::size_t kEdidBaseBlockSize = 128;
inline constexpr std::uint8_t kEdidTagProductName = 0xFC;
inline constexpr std::uint8_t kEdidTagSerialText = 0xFF;

struct EdidIdentity {
  std::string key;
  std::optional<std::string> name;         // the first product-name descriptor that yields text
  std::optional<std::string> serial_text;  // the first serial descriptor that yields text, unless all "0"
  bool has_serial = false;                 // the key carries a serial, numeric or text

  bool operator==(const EdidIdentity&) const = default;
};

enum class EdidErrorKind : std::uint8_t { TooShort, BadHeader };

struct EdidError {
  EdidErrorKind kind = EdidErrorKind::BadHeader;
  std::size_t received = 0;  // the number of bytes received, for TooShort

  static EdidError too_short(std::size_t received) { return {EdidErrorKind::TooShort, received}; }
  static EdidError bad_header() { return {EdidErrorKind::BadHeader, 0}; }
  bool operator==(const EdidError&) const = default;
};

Result<EdidIdentity, EdidError> parse_edid_identity(std::span<const std::uint8_t> edid);

// The text of the first display descriptor (blocks at 54, 72, 90, 108) with `tag` that yields any:
// the 13-byte field up to its first line feed, printable ASCII only, trimmed. Absent when none
// does, and for fewer than 128 bytes.
std::optional<std::string> edid_descriptor_text(std::span<const std::uint8_t> edid, std::uint8_t tag);

// Whether a hub's serial text names one device: after trimming Unicode white space it is not
// empty, holds no "&" (a serial Windows made up from the port), is not all "0" and does not begin
// with "MSFT" in any letter case.
bool is_usable_serial(std::string_view serial);

// `text` without leading and trailing Unicode white space. Invalid UTF-8 counts as text.
std::string_view trim_white_space(std::string_view text);

// `text` with the ASCII letters "A"-"Z" turned into "a"-"z", every other byte unchanged. Never the
// locale's rules: instance ids must compare the same on every machine.
std::string ascii_lowercase(std::string_view text);

// Each text as by ascii_lowercase, same order.
std::vector<std::string> lowercase_all(std::span<const std::string> texts);

// The lower-cased instance ids of the hubs whose serial passes is_usable_serial.
std::unordered_set<std::string> dock_hub_ids(std::span<const UsbHubInfo> hubs);

// "usb:" + vid + ":" + pid + ":" + the serial trimmed, letter case kept.
std::string usb_hub_key(std::uint16_t vid, std::uint16_t pid, std::string_view serial);

// "tb:" + the id in hexadecimal without leading zeros.
std::string thunderbolt_key(std::uint64_t thunderbolt_id);

}  // namespace korvel
