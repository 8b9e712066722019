/*
 * Tests how a base EDID block becomes a monitor identity, plus the text and id helpers that device
 * classification relies on. parse_edid_identity yields an EdidIdentity (key, optional name,
 * optional serial text, has_serial) or an EdidError. edid_descriptor_text reads one tagged
 * descriptor, and is_usable_serial, trim_white_space and lowercase_all judge and normalise serial
 * and id text. dock_hub_ids, usb_hub_key and thunderbolt_key produce the sets and keys that
 * classification compares. Most parse cases patch a copy of known_monitor_edid, so each case
 * isolates one rule.
 */
#include "device_identity/device_identity.hpp"

#include "device_identity/edid_block.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

namespace korvel {

void PrintTo(const EdidIdentity& identity, std::ostream* os) {
  *os << "{key=" << identity.key << ", name=" << identity.name.value_or("<none>")
      << ", serial_text=" << identity.serial_text.value_or("<none>") << ", has_serial=" << identity.has_serial << "}";
}

namespace {

using testing::Edid;
using testing::known_monitor_edid;

// The patched cases below assume this fixture is exactly one 128-byte block with a valid checksum.
TEST(EdidBlock, KnownMonitorIsAWellFormedBlock) {
  const Edid edid = known_monitor_edid();
  ASSERT_EQ(edid.size(), 128u);
  EXPECT_TRUE(testing::checksum_valid(edid));
  EXPECT_EQ(edid[8], 0x10);  // "DEL"
  EXPECT_EQ(edid[9], 0xAC);
}

TEST(EdidIdentityParse, KnownMonitor) {
  const auto parsed = parse_edid_identity(known_monitor_edid());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (EdidIdentity{std::string(testing::kKnownKey), std::string(testing::kKnownName),
                                   std::string(testing::kKnownSerialText), true}));
}

TEST(EdidIdentityParse, ReadsTheThreeByteOrders) {
  // Manufacturer big-endian, product code and serial number little-endian.
  Edid edid = testing::bare_edid(0, 0, 0);
  // These are bytes 8 to 15. 12 34 stays 1234, 78 56 reads as 5678, and 01 02 03 04 reads as
  // 04030201.
  const std::array<std::uint8_t, 8> fields{0x12, 0x34, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04};
  std::copy(fields.begin(), fields.end(), edid.begin() + 8);
  const auto parsed = parse_edid_identity(edid);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->key, "m:1234:5678:04030201");
  EXPECT_TRUE(parsed->has_serial);
}

// patch edits a copy of the known monitor's EDID. error is compared only when expected is nullopt.
struct EdidCase {
  const char* name;
  std::function<void(Edid&)> patch;
  std::optional<EdidIdentity> expected;  // nullopt: the error below
  EdidError error{};
};

EdidIdentity identity(std::string key, std::optional<std::string> name, std::optional<std::string> serial,
                      bool has_serial) {
  return EdidIdentity{std::move(key), std::move(name), std::move(serial), has_serial};
}

const std::string kName(testing::kKnownName);
const std::string kSerialText(testing::kKnownSerialText);

class EdidIdentityPatch : public ::testing::TestWithParam<EdidCase> {};

// On an unexpected outcome, the assertion message shows either the error kind or the key that
// parsed when failure was expected.
TEST_P(EdidIdentityPatch, GivesTheExpectedIdentity) {
  Edid edid = known_monitor_edid();
  GetParam().patch(edid);
  const auto parsed = parse_edid_identity(edid);
  if (GetParam().expected) {
    ASSERT_TRUE(parsed.ok()) << "error kind " << static_cast<int>(parsed.error().kind);
    EXPECT_EQ(*parsed, *GetParam().expected);
  } else {
    ASSERT_FALSE(parsed.ok()) << parsed->key;
    EXPECT_EQ(parsed.error(), GetParam().error);
  }
}

// Writes the numeric serial number that the key prefers over the text serial.
void set_serial(Edid& edid, std::uint32_t serial) { testing::put_serial_number(edid, serial); }

// The serial numbers 0, all ones and 0x01010101 count as no number, so the text serial fills the
// key's last part. Serial 1 is usable and is printed as eight hex digits. The checksum is not
// checked, and the error for a short block carries the actual length.
INSTANTIATE_TEST_SUITE_P(
    Table, EdidIdentityPatch,
    ::testing::Values(
        EdidCase{"Unchanged", [](Edid&) {}, identity("m:10ac:a0c4:34333231", kName, kSerialText, true)},
        EdidCase{"BadChecksumStillParses", [](Edid& e) { e[127] ^= 0x5A; },
                 identity("m:10ac:a0c4:34333231", kName, kSerialText, true)},
        EdidCase{"ExtensionBlockIgnored",
                 [](Edid& e) {
                   // Announces one extension and appends a second block of filler bytes. Only the
                   // first 128 bytes are parsed.
                   e[126] = 1;
                   e.resize(256, 0xFC);
                 },
                 identity("m:10ac:a0c4:34333231", kName, kSerialText, true)},
        EdidCase{"Bytes127", [](Edid& e) { e.resize(127); }, std::nullopt, EdidError::too_short(127)},
        EdidCase{"Empty", [](Edid& e) { e.clear(); }, std::nullopt, EdidError::too_short(0)},
        EdidCase{"FirstHeaderByteWrong", [](Edid& e) { e[0] = 0x01; }, std::nullopt, EdidError::bad_header()},
        EdidCase{"LastHeaderByteWrong", [](Edid& e) { e[7] = 0xFF; }, std::nullopt, EdidError::bad_header()},
        EdidCase{"HeaderOnly", [](Edid& e) { std::fill(e.begin() + 8, e.end(), 0); },
                 identity("m:0000:0000", std::nullopt, std::nullopt, false)},
        EdidCase{"SerialZeroUsesText", [](Edid& e) { set_serial(e, 0); },
                 identity("m:10ac:a0c4:CN0ABC123XYZ", kName, kSerialText, true)},
        EdidCase{"SerialAllOnesUsesText", [](Edid& e) { set_serial(e, 0xFFFFFFFF); },
                 identity("m:10ac:a0c4:CN0ABC123XYZ", kName, kSerialText, true)},
        EdidCase{"Serial01010101UsesText",
                 [](Edid& e) {
                   // Treated like 0, so the new text serial "XY-42" becomes both the key suffix
                   // and serial_text.
                   set_serial(e, 0x01010101);
                   testing::put_descriptor(e, 72, 0xFF, "XY-42");
                 },
                 identity("m:10ac:a0c4:XY-42", kName, "XY-42", true)},
        EdidCase{"SerialOneIsUsable", [](Edid& e) { set_serial(e, 1); },
                 identity("m:10ac:a0c4:00000001", kName, kSerialText, true)},
        EdidCase{"NoSerialAtAll",
                 [](Edid& e) {
                   // With the number 0 and the serial descriptor retagged, nothing remains: the
                   // key ends at the product code and has_serial is false.
                   set_serial(e, 0);
                   testing::put_descriptor(e, 72, 0xFE, "CN0ABC123XYZ");  // unspecified text: not a serial
                 },
                 identity("m:10ac:a0c4", kName, std::nullopt, false)},
        EdidCase{"AllZeroTextSerialDropped", [](Edid& e) { testing::put_descriptor(e, 72, 0xFF, "0000000000000"); },
                 identity("m:10ac:a0c4:34333231", kName, std::nullopt, true)},
        EdidCase{"AllZeroTextSerialAndSerialZero",
                 [](Edid& e) {
                   // A text serial made only of zeros is dropped. Combined with serial 0, nothing
                   // is left, so the key ends at the product code.
                   set_serial(e, 0);
                   testing::put_descriptor(e, 72, 0xFF, "0000000000000");
                 },
                 identity("m:10ac:a0c4", kName, std::nullopt, false)},
        EdidCase{"TextSerialWithInnerZerosKept",
                 [](Edid& e) {
                   // An inner space means "000 0" is not all zeros, so it is kept verbatim as the
                   // serial.
                   set_serial(e, 0);
                   testing::put_descriptor(e, 72, 0xFF, "000 0");
                 },
                 identity("m:10ac:a0c4:000 0", kName, "000 0", true)},
        EdidCase{"NameOnlyInSecondDescriptor",
                 [](Edid& e) {
                   // In the fixture, the serial descriptor sits at 72 and the name at 90. This
                   // case overwrites both, so the name becomes "Panel 27" and no serial text
                   // remains.
                   testing::put_descriptor(e, 72, 0xFC, "Panel 27");
                   testing::put_descriptor(e, 90, 0xFE, "LG Display");
                 },
                 identity("m:10ac:a0c4:34333231", "Panel 27", std::nullopt, true)},
        EdidCase{"NameInLastDescriptor",
                 [](Edid& e) {
                   // Clears the descriptor at 90 so that the only name left is the one at 108.
                   testing::put_descriptor(e, 90, 0x10, "");
                   testing::put_descriptor(e, 108, 0xFC, "Last");
                 },
                 identity("m:10ac:a0c4:34333231", "Last", kSerialText, true)},
        EdidCase{"FirstNameBlanksOnlyPassedOver",
                 [](Edid& e) {
                   // A name of blanks trims to nothing and is passed over, so "Second" at 108
                   // wins. The serial text is lost because 72 was overwritten.
                   testing::put_descriptor(e, 72, 0xFC, "       ");
                   testing::put_descriptor(e, 90, 0x10, "");
                   testing::put_descriptor(e, 108, 0xFC, "Second");
                 },
                 identity("m:10ac:a0c4:34333231", "Second", std::nullopt, true)},
        EdidCase{"FirstOfTwoNamesWins",
                 [](Edid& e) { testing::put_descriptor(e, 108, 0xFC, "Later"); },
                 identity("m:10ac:a0c4:34333231", kName, kSerialText, true)},
        EdidCase{"ByteTwoNonZeroIsNoDescriptor",
                 [](Edid& e) { e[90 + 2] = 0x01; },
                 identity("m:10ac:a0c4:34333231", std::nullopt, kSerialText, true)},
        EdidCase{"ByteOneNonZeroIsNoDescriptor",
                 [](Edid& e) { e[72 + 1] = 0x01; },
                 identity("m:10ac:a0c4:34333231", kName, std::nullopt, true)},
        EdidCase{"ByteFourIsNotRead", [](Edid& e) { e[90 + 4] = 0x7F; },
                 identity("m:10ac:a0c4:34333231", kName, kSerialText, true)},
        EdidCase{"TextCutAtLineFeed",
                 [](Edid& e) {
                   // The line feed ends the text, so "XYZ " after it is ignored.
                   testing::put_descriptor_bytes(e, 90, 0xFC,
                                                 {'P', 'a', 'n', 'e', 'l', ' ', '2', '7', 0x0A, 'X', 'Y', 'Z', ' '});
                 },
                 identity("m:10ac:a0c4:34333231", "Panel 27", kSerialText, true)},
        EdidCase{"ControlAndHighBytesDropped",
                 [](Edid& e) {
                   // Control bytes, 0x7F and bytes of 0x80 and above are dropped, not treated as
                   // the end; 0x00 and tab vanish too. The space is kept, so the result is "Panel
                   // 7".
                   testing::put_descriptor_bytes(e, 90, 0xFC,
                                                 {0x01, 'P', 0x7F, 'a', 0x80, 'n', 0xFF, 'e', 0x00, 'l', 0x09, ' ', '7'});
                 },
                 identity("m:10ac:a0c4:34333231", "Panel 7", kSerialText, true)},
        EdidCase{"HighBytesInTextSerialDropped",
                 [](Edid& e) {
                   // The high bytes, 0x0D and 0x1B are dropped, the line feed cuts off 'Q', and
                   // trimming leaves "AB12" for both the key and serial_text.
                   set_serial(e, 0);
                   testing::put_descriptor_bytes(e, 72, 0xFF,
                                                 {' ', 0xC3, 0xA9, 'A', 'B', 0x0D, '1', '2', 0x1B, ' ', ' ', 0x0A, 'Q'});
                 },
                 identity("m:10ac:a0c4:AB12", kName, "AB12", true)},
        EdidCase{"FullThirteenCharacterField",
                 [](Edid& e) {
                   // All 13 text bytes are used even though there is no terminating line feed.
                   testing::put_descriptor_bytes(e, 90, 0xFC,
                                                 {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'});
                 },
                 identity("m:10ac:a0c4:34333231", "ABCDEFGHIJKLM", kSerialText, true)}),
    [](const ::testing::TestParamInfo<EdidCase>& info) { return std::string(info.param.name); });

TEST(EdidDescriptorText, AbsentBelowTheBaseBlockAndForMissingTags) {
  Edid edid = known_monitor_edid();
  EXPECT_EQ(edid_descriptor_text(edid, 0xFC), "DELL U2721DE");
  EXPECT_EQ(edid_descriptor_text(edid, 0xFE), std::nullopt);
  // The range-limits block's bytes 5.. are binary; asked for its tag it yields only the printable
  // bytes before its line feed.
  EXPECT_EQ(edid_descriptor_text(edid, 0xFD), "1L<");
  // Below 128 bytes there is no descriptor to read, and an empty input behaves the same.
  edid.resize(127);
  EXPECT_EQ(edid_descriptor_text(edid, 0xFC), std::nullopt);
  EXPECT_EQ(edid_descriptor_text({}, 0xFC), std::nullopt);
}

// One input to is_usable_serial and the verdict expected for it.
struct SerialCase {
  const char* text;
  bool usable;
};

class UsableSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(UsableSerial, Decides) { EXPECT_EQ(is_usable_serial(GetParam().text), GetParam().usable) << GetParam().text; }

// A serial is not usable when it is empty or only white space, when it trims to only zeros, when
// its first letters are "msft" in any case, or when it contains '&'. "0 0", "XMSFT", "MSF" and
// text that is not valid UTF-8 all count as usable.
INSTANTIATE_TEST_SUITE_P(Table, UsableSerial,
                         ::testing::Values(SerialCase{"", false}, SerialCase{"   ", false},
                                           SerialCase{"\t\xC2\xA0\xE3\x80\x80", false},  // tab, NBSP, ideographic
                                           SerialCase{"0", false}, SerialCase{"0000", false},
                                           SerialCase{" 000 ", false}, SerialCase{"MSFT30ABCD", false},
                                           SerialCase{"msft", false}, SerialCase{"mSfT123", false},
                                           SerialCase{"  MSFT1", false}, SerialCase{"5&1A2B3C&0&1", false},
                                           SerialCase{"ABC&", false}, SerialCase{"0A", true},
                                           SerialCase{"MSF", true}, SerialCase{" ABC123 ", true},
                                           SerialCase{"\xE2\x80\x83" "ABC123\xC2\x85", true},
                                           SerialCase{"0 0", true}, SerialCase{"XMSFT", true},
                                           SerialCase{"\xC4\xB0MSFT", true},  // a non-ASCII letter first
                                           SerialCase{"\xFF", true}));        // invalid UTF-8 is text

// White space is removed only at the two ends; the inner space in "A B" and an invalid byte both
// stay.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\xC2\xA0" "A B\xE2\x80\xA8\xE3\x80\x80"), "A B");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "A"), "\xE2\x80\x8B" "A");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("   "), "");
}

// Only ASCII A-Z are folded, so the multi-byte letters stay as they are, and an empty input gives
// an empty vector.
TEST(LowercaseAll, FoldsAsciiLettersOnly) {
  const std::vector<std::string> texts{"USB\\VID_1A2B&PID_0C3D\\ABC", "\xC3\x84\xC3\x96Z", "", "already"};
  const std::vector<std::string> expected{"usb\\vid_1a2b&pid_0c3d\\abc", "\xC3\x84\xC3\x96z", "", "already"};
  EXPECT_EQ(lowercase_all(texts), expected);
  EXPECT_TRUE(lowercase_all({}).empty());
}

// Sets only the instance id and serial, the two fields dock_hub_ids reads here.
UsbHubInfo hub(std::string instance_id, std::string serial) {
  UsbHubInfo info;
  info.instance_id = std::move(instance_id);
  info.serial = std::move(serial);
  return info;
}

// Only the hub with a real serial contributes, and its id is lower-cased so that later ancestor
// lookups ignore case.
TEST(DockHubIds, HoldsLowerCasedIdsOfHubsWithRealSerials) {
  const std::vector<UsbHubInfo> hubs{hub("USB\\VID_1A2B&PID_0C3D\\ABC123", "ABC123"),
                                     hub("USB\\VID_1A2B&PID_0C3E\\5&2&0", "5&2&0"),
                                     hub("USB\\VID_045E&PID_0001\\MSFT30X", "MSFT30X")};
  EXPECT_EQ(dock_hub_ids(hubs), (std::unordered_set<std::string>{"usb\\vid_1a2b&pid_0c3d\\abc123"}));
  EXPECT_TRUE(dock_hub_ids({}).empty());
}

// A USB key is vid and pid as four lower-case hex digits plus the trimmed serial, whose case and
// backslash are kept. A Thunderbolt key is unpadded lower-case hex.
TEST(DeviceKeys, UsbAndThunderboltForms) {
  EXPECT_EQ(usb_hub_key(0x1A2B, 0x0C3D, " ABC123 "), "usb:1a2b:0c3d:ABC123");
  EXPECT_EQ(usb_hub_key(0x0001, 0xFFFF, "\xC2\xA0xY\\z\t"), "usb:0001:ffff:xY\\z");
  EXPECT_EQ(thunderbolt_key(0x1F), "tb:1f");
  EXPECT_EQ(thunderbolt_key(0), "tb:0");
  EXPECT_EQ(thunderbolt_key(0x00ABCDEF01234567), "tb:abcdef01234567");
  EXPECT_EQ(thunderbolt_key(0xFFFFFFFFFFFFFFFF), "tb:ffffffffffffffff");
}

}  // namespace
}  // namespace korvel
