#include "device_identity/device_identity.hpp"

#include "common/utf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace korvel {
namespace {

constexpr std::array<std::uint8_t, 8> kEdidHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::array<std::size_t, 4> kDescriptorOffsets{54, 72, 90, 108};
constexpr std::size_t kDescriptorTextOffset = 5;
constexpr std::size_t kDescriptorTextSize = 13;

// Numeric serials that panels ship with when nobody programmed one: they name a model, not a unit.
constexpr std::array<std::uint32_t, 3> kPlaceholderSerials{0x00000000, 0xFFFFFFFF, 0x01010101};

// The characters Unicode gives the White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool all_zero_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '0'; });
}

}  // namespace

std::optional<std::string> edid_descriptor_text(std::span<const std::uint8_t> edid, std::uint8_t tag) {
  // Checked here as well as by the parser: a caller that hands a short buffer gets "absent", never
  // a read past its end.
  if (edid.size() < kEdidBaseBlockSize) return std::nullopt;
  for (const std::size_t offset : kDescriptorOffsets) {
    const auto block = edid.subspan(offset, 18);
    // Bytes 0-2 zero mark a display descriptor; anything else is a detailed timing.
    if (block[0] != 0 || block[1] != 0 || block[2] != 0 || block[3] != tag) continue;
    const auto field = block.subspan(kDescriptorTextOffset, kDescriptorTextSize);
    std::string text;
    for (const std::uint8_t byte : field) {
      if (byte == 0x0A) break;  // the field's end; padding follows
      if (byte >= 0x20 && byte <= 0x7E) text += static_cast<char>(byte);
    }
    // Of the printable ASCII bytes only the blank is white space.
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
  }
  return std::nullopt;
}

Result<EdidIdentity, EdidError> parse_edid_identity(std::span<const std::uint8_t> edid) {
  if (edid.size() < kEdidBaseBlockSize) return fail(EdidError::too_short(edid.size()));
  if (!std::equal(kEdidHeader.begin(), kEdidHeader.end(), edid.begin())) return fail(EdidError::bad_header());

  // The manufacturer id is stored big-endian, the product code and serial number little-endian.
  const unsigned manufacturer = (unsigned{edid[8]} << 8) | edid[9];
  const unsigned product = unsigned{edid[10]} | (unsigned{edid[11]} << 8);
  const std::uint32_t serial = std::uint32_t{edid[12]} | (std::uint32_t{edid[13]} << 8) |
                               (std::uint32_t{edid[14]} << 16) | (std::uint32_t{edid[15]} << 24);

  EdidIdentity identity;
  identity.name = edid_descriptor_text(edid, kEdidTagProductName);
  identity.serial_text = edid_descriptor_text(edid, kEdidTagSerialText);
  if (identity.serial_text && all_zero_digits(*identity.serial_text)) identity.serial_text.reset();

  const bool numeric_usable =
      std::find(kPlaceholderSerials.begin(), kPlaceholderSerials.end(), serial) == kPlaceholderSerials.end();
  if (numeric_usable) {
    identity.key = fmt::format("m:{:04x}:{:04x}:{:08x}", manufacturer, product, serial);
    identity.has_serial = true;
  } else if (identity.serial_text) {
    identity.key = fmt::format("m:{:04x}:{:04x}:{}", manufacturer, product, *identity.serial_text);
    identity.has_serial = true;
  } else {
    identity.key = fmt::format("m:{:04x}:{:04x}", manufacturer, product);
  }
  return identity;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last character that is not white space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = decode_utf8(text, pos);
    if (c && is_white_space(*c)) continue;
    if (!seen) begin = start;
    seen = true;
    end = pos;
  }
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool is_usable_serial(std::string_view serial) {
  const std::string_view trimmed = trim_white_space(serial);
  if (trimmed.empty()) return false;
  // Windows builds a serial containing "&" for a hub that reports none, from its port location.
  if (trimmed.find('&') != std::string_view::npos) return false;
  if (all_zero_digits(trimmed)) return false;
  // Serials beginning with "MSFT" come from Microsoft's generic descriptors, shared by many hubs.
  if (trimmed.size() >= 4 && ascii_lowercase(trimmed.substr(0, 4)) == "msft") return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}

std::vector<std::string> lowercase_all(std::span<const std::string> texts) {
  std::vector<std::string> lowered;
  lowered.reserve(texts.size());
  for (const auto& text : texts) lowered.push_back(ascii_lowercase(text));
  return lowered;
}

std::unordered_set<std::string> dock_hub_ids(std::span<const UsbHubInfo> hubs) {
  std::unordered_set<std::string> ids;
  for (const auto& hub : hubs) {
    if (is_usable_serial(hub.serial)) ids.insert(ascii_lowercase(hub.instance_id));
  }
  return ids;
}

std::string usb_hub_key(std::uint16_t vid, std::uint16_t pid, std::string_view serial) {
  return fmt::format("usb:{:04x}:{:04x}:{}", vid, pid, trim_white_space(serial));
}

std::string thunderbolt_key(std::uint64_t thunderbolt_id) { return fmt::format("tb:{:x}", thunderbolt_id); }

}  // namespace korvel
