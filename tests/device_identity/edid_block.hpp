#pragma once
// A realistic EDID 1.4 base block assembled from its fields, for the identity and classification
// tests. Offsets are those of the EDID layout; the checksum byte is computed last.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

namespace korvel::testing {

using Edid = std::vector<std::uint8_t>;

// The three letters of a PNP manufacturer id, five bits each ('A' = 1), big-endian.
constexpr std::uint16_t pnp_manufacturer(char a, char b, char c) {
  return static_cast<std::uint16_t>(((a - 'A' + 1) << 10) | ((b - 'A' + 1) << 5) | (c - 'A' + 1));
}

inline void put_descriptor(Edid& edid, std::size_t offset, std::uint8_t tag, std::string_view text) {
  // Display descriptor: 00 00 00 tag 00, then 13 bytes of text ended by a line feed and padded
  // with blanks, as monitors write them.
  for (std::size_t i = 0; i < 18; ++i) edid[offset + i] = 0;
  edid[offset + 3] = tag;
  std::size_t i = 0;
  for (; i < text.size() && i < 13; ++i) edid[offset + 5 + i] = static_cast<std::uint8_t>(text[i]);
  if (i < 13) edid[offset + 5 + i++] = 0x0A;
  for (; i < 13; ++i) edid[offset + 5 + i] = 0x20;
}

// Raw bytes into a descriptor's 13-byte text field, exactly as given (no line feed, no padding).
inline void put_descriptor_bytes(Edid& edid, std::size_t offset, std::uint8_t tag,
                                 const std::array<std::uint8_t, 13>& field) {
  for (std::size_t i = 0; i < 18; ++i) edid[offset + i] = 0;
  edid[offset + 3] = tag;
  for (std::size_t i = 0; i < 13; ++i) edid[offset + 5 + i] = field[i];
}

inline void put_serial_number(Edid& edid, std::uint32_t serial) {
  for (std::size_t i = 0; i < 4; ++i) edid[12 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
}

inline void fix_checksum(Edid& edid) {
  const unsigned sum = std::accumulate(edid.begin(), edid.begin() + 127, 0u);
  edid[127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
}

inline bool checksum_valid(const Edid& edid) {
  return edid.size() >= 128 && std::accumulate(edid.begin(), edid.begin() + 128, 0u) % 256 == 0;
}

// The known monitor: manufacturer "DEL" (0x10ac), product code 0xa0c4, serial number 0x34333231,
// a detailed timing first, then serial text "CN0ABC123XYZ", name "DELL U2721DE" and range limits.
inline constexpr std::uint16_t kManufacturer = pnp_manufacturer('D', 'E', 'L');
inline constexpr std::uint16_t kProduct = 0xA0C4;
inline constexpr std::uint32_t kSerialNumber = 0x34333231;
inline constexpr std::string_view kKnownKey = "m:10ac:a0c4:34333231";
inline constexpr std::string_view kKnownName = "DELL U2721DE";
inline constexpr std::string_view kKnownSerialText = "CN0ABC123XYZ";

inline Edid known_monitor_edid() {
  Edid edid(128, 0);
  const std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header.begin(), header.end(), edid.begin());
  edid[8] = static_cast<std::uint8_t>(kManufacturer >> 8);
  edid[9] = static_cast<std::uint8_t>(kManufacturer & 0xFF);
  edid[10] = static_cast<std::uint8_t>(kProduct & 0xFF);
  edid[11] = static_cast<std::uint8_t>(kProduct >> 8);
  put_serial_number(edid, kSerialNumber);
  edid[16] = 12;               // week of manufacture
  edid[17] = 2021 - 1990;      // year of manufacture
  edid[18] = 1;                // EDID version 1.4
  edid[19] = 4;
  edid[20] = 0xA5;             // digital input, 10 bits per colour, DisplayPort
  edid[21] = 60;               // 60 cm x 34 cm
  edid[22] = 34;
  edid[23] = 120;              // gamma 2.2
  edid[24] = 0x3A;             // features: RGB 4:4:4, preferred timing is native
  const std::array<std::uint8_t, 10> chromaticity{0xEE, 0x95, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54};
  std::copy(chromaticity.begin(), chromaticity.end(), edid.begin() + 25);
  edid[35] = 0xA5;             // established timings
  edid[36] = 0x4B;
  edid[37] = 0x00;
  for (std::size_t i = 38; i < 54; i += 2) {  // standard timings: unused
    edid[i] = 0x01;
    edid[i + 1] = 0x01;
  }
  // Detailed timing 3840x2160 at 60 Hz: a non-zero pixel clock marks it as no display descriptor.
  const std::array<std::uint8_t, 18> timing{0x4D, 0xD0, 0x00, 0xA0, 0xF0, 0x70, 0x3E, 0x80, 0x30,
                                            0x20, 0x35, 0x00, 0x54, 0x4F, 0x21, 0x00, 0x00, 0x1A};
  std::copy(timing.begin(), timing.end(), edid.begin() + 54);
  put_descriptor(edid, 72, 0xFF, kKnownSerialText);
  put_descriptor(edid, 90, 0xFC, kKnownName);
  // Range limits (tag 0xFD): binary fields, never text of interest.
  const std::array<std::uint8_t, 18> limits{0x00, 0x00, 0x00, 0xFD, 0x00, 0x31, 0x4C, 0x1E, 0x8C,
                                            0x3C, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
  std::copy(limits.begin(), limits.end(), edid.begin() + 108);
  edid[126] = 0;               // no extension blocks
  fix_checksum(edid);
  return edid;
}

// A block holding only the header and the identity fields, every descriptor blank: for tests that
// place their own descriptors.
inline Edid bare_edid(std::uint16_t manufacturer, std::uint16_t product, std::uint32_t serial) {
  Edid edid(128, 0);
  const std::array<std::uint8_t, 8> header{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header.begin(), header.end(), edid.begin());
  edid[8] = static_cast<std::uint8_t>(manufacturer >> 8);
  edid[9] = static_cast<std::uint8_t>(manufacturer & 0xFF);
  edid[10] = static_cast<std::uint8_t>(product & 0xFF);
  edid[11] = static_cast<std::uint8_t>(product >> 8);
  put_serial_number(edid, serial);
  fix_checksum(edid);
  return edid;
}

}  // namespace korvel::testing
