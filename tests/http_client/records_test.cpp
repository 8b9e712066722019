/*
 * Checks the JSON record layer against exact expected text. write_record must produce byte-exact
 * request bodies. read_record must return either a whole response record or one error message
 * carrying a line and column. format_venue_status and format_venue_statuses must produce an
 * escaped, length-limited log line. Most checks are gtest value-parameterised tables: a case
 * struct holds a name, an input and the expected text, one TEST_P runs it, and
 * INSTANTIATE_TEST_SUITE_P lists the cases. Messages are compared whole, so their wording, the
 * order in which missing fields are reported and every line and column are part of what the tests
 * hold fixed.
 */
#include "http_client/records.hpp"

#include "common/text.hpp"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <variant>

namespace korvel {
namespace {

// ---- Writing --------------------------------------------------------------------------------

using AnyRequest = std::variant<PingRequest, SettingsRequest, LegacyTokenExchangeRequest, EnrollRequest>;

// The name becomes the gtest parameter name through the generator lambda, so it must be unique
// within the suite and use only letters, digits and underscores.
struct WriteCase {
  const char* name;
  AnyRequest request;
  std::string expected;
};

class RecordsWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(RecordsWrite, WritesTheExactBody) {
  // std::visit instantiates the generic lambda for each alternative, so each request type reaches
  // its own write_record overload; a new request type has to be added to AnyRequest before a case
  // can use it.
  const std::string body = std::visit([](const auto& r) { return write_record(r); }, GetParam().request);
  // The comparison is byte for byte, so key order, the lack of spaces and the choice of escapes
  // all count.
  EXPECT_EQ(body, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordsWrite,
    testing::Values(
        WriteCase{"PingWithDeviceToken", PingRequest::from_token("dt_1", TokenKind::Device),
                  R"({"deviceToken":"dt_1"})"},
        WriteCase{"PingWithUserToken", PingRequest::from_token("u-1", TokenKind::Legacy),
                  R"({"dataProtectedUserId":"u-1"})"},
        WriteCase{"PingBothInKeyOrder", PingRequest{"u", "d"}, R"({"dataProtectedUserId":"u","deviceToken":"d"})"},
        WriteCase{"PingWithNeither", PingRequest{}, "{}"},
        WriteCase{"PingEmptyTokenKept", PingRequest::from_token("", TokenKind::Device), R"({"deviceToken":""})"},
        WriteCase{"Settings", SettingsRequest{"dt"}, R"({"deviceToken":"dt"})"},
        WriteCase{"Exchange", LegacyTokenExchangeRequest{"user", "did_M1"},
                  R"({"dataProtectedUserId":"user","deviceId":"did_M1"})"},
        WriteCase{"Enroll", EnrollRequest{"K-1", "a@b.c", "did_M1"},
                  R"({"enrollmentKey":"K-1","userEmail":"a@b.c","deviceId":"did_M1"})"},
        WriteCase{"EnrollQuoteInEmail", EnrollRequest{"K", "a\"b@c.d", "d"},
                  R"({"enrollmentKey":"K","userEmail":"a\"b@c.d","deviceId":"d"})"},
        WriteCase{"EnrollNonAsciiUnchanged", EnrollRequest{"K", "j\xC3\xBCrgen@b.c", "d"},
                  "{\"enrollmentKey\":\"K\",\"userEmail\":\"j\xC3\xBCrgen@b.c\",\"deviceId\":\"d\"}"},
        WriteCase{"ValuesNotTrimmed", SettingsRequest{" t "}, R"({"deviceToken":" t "})"},
        WriteCase{"NamedEscapes", SettingsRequest{"\\ \b \f \n \r \t /"}, R"({"deviceToken":"\\ \b \f \n \r \t /"})"},
        WriteCase{"OtherControlsAsLowerHex", SettingsRequest{std::string("\x00\x01\x1f\x7f", 4)},
                  "{\"deviceToken\":\"\\u0000\\u0001\\u001f\x7f\"}"}),
    [](const auto& info) { return info.param.name; });

// Every character below U+0080 and some beyond survive a real JSON parser unchanged.
TEST(RecordsWrite, ParsesBackThroughAnotherParser) {
  std::string value;
  // The loop covers every code from 0 to 0x7F, NUL included; std::string stores NUL like any other
  // byte.
  for (int c = 0; c < 0x80; ++c) value += static_cast<char>(c);
  value += "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80";
  // The test value goes into the first field, enrollmentKey; the other two fields are plain ASCII.
  const auto parsed = nlohmann::json::parse(write_record(EnrollRequest{value, "e", "d"}));
  EXPECT_EQ(parsed.at("enrollmentKey").get<std::string>(), value);
  // Exactly three keys after parsing shows that the escaping neither split nor merged any members.
  EXPECT_EQ(parsed.size(), 3u);
}

// ---- Reading: accepted answers --------------------------------------------------------------

TEST(RecordsReadPing, EmptyObjectHasNoTimeAndNoVenues) {
  const auto read = read_record<PingResponse>("{}");
  // Streaming error() into the assertion prints the reader's message when a read fails
  // unexpectedly.
  ASSERT_TRUE(read.ok()) << read.error();
  // PingResponse{} has no time and an empty venue list, so an empty object reads the same as one
  // whose optional keys are null or empty.
  EXPECT_EQ(*read, PingResponse{});
}

struct PingCase {
  const char* name;
  std::string body;
  PingResponse expected;
};

class RecordsReadPingTable : public testing::TestWithParam<PingCase> {};

// Each row must read successfully; the whole record is then compared, which needs PingResponse
// equality.
TEST_P(RecordsReadPingTable, ReadsTheRecord) {
  const auto read = read_record<PingResponse>(GetParam().body);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, GetParam().expected);
}

// The aggregate order is time, then venues as {venueId, venueName, isOnSite}. Two rows expect this
// record from bodies whose keys are reordered or padded with whitespace, so key order and spacing
// do not change the result.
const PingResponse kTwoVenues{"2024-05-01T08:00:00Z", {{7, "Main", true}, {-3, "Annex", false}}};

// A null time reads as absent, and the time string is kept exactly as sent, with no date check. -0
// reads as 0. Unknown keys are skipped whatever their value. This includes a known field name
// nested inside an unknown object, a repeated unknown key, and a lone surrogate escape that would
// fail inside a known string field. Keys match letter case exactly, so wrongly cased keys holding
// wrong types are simply skipped. Escapes come out as UTF-8 bytes, a surrogate pair becoming one
// four-byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordsReadPingTable,
    testing::Values(
        PingCase{"NullTimeIsAbsent", R"({"mobileBackgroundTaskExecutionTime":null})", {}},
        PingCase{"TimeTakenUnchanged", R"({"mobileBackgroundTaskExecutionTime":" not a date "})", {" not a date ", {}}},
        PingCase{"VenuesInOrder",
                 R"({"venueStatuses":[{"venueId":7,"venueName":"Main","isOnSite":true},)"
                 R"({"isOnSite":false,"venueName":"Annex","venueId":-3}],)"
                 R"("mobileBackgroundTaskExecutionTime":"2024-05-01T08:00:00Z"})",
                 kTwoVenues},
        PingCase{"WhitespaceEverywhere",
                 " \t\r\n{ \"venueStatuses\" :\n[ { \"venueId\" : 7 , \"venueName\" : \"Main\" , \"isOnSite\" : true } ,"
                 "{\"venueId\":-3,\"venueName\":\"Annex\",\"isOnSite\":false}\r\n] , "
                 "\"mobileBackgroundTaskExecutionTime\" : \"2024-05-01T08:00:00Z\" }\r\n ",
                 kTwoVenues},
        PingCase{"EmptyVenueList", R"({"venueStatuses":[]})", {}},
        PingCase{"IdLimits",
                 R"({"venueStatuses":[{"venueId":2147483647,"venueName":"","isOnSite":true},)"
                 R"({"venueId":-2147483648,"venueName":"","isOnSite":false},{"venueId":-0,"venueName":"","isOnSite":false}]})",
                 {std::nullopt, {{2147483647, "", true}, {-2147483647 - 1, "", false}, {0, "", false}}}},
        PingCase{"UnknownKeysOfEveryKindSkipped",
                 R"({"a":{"venueStatuses":null,"b":[1,-2.5e+3,"x",true,false,null,{}]},"c":[[[]]],"d":"\ud800",)"
                 R"("e":0.5E-1,"f":null,"venueStatuses":[{"venueId":1,"venueName":"N","isOnSite":true,"extra":{"k":[]}}],)"
                 R"("g":true,"a":1})",
                 {std::nullopt, {{1, "N", true}}}},
        PingCase{"KeysMatchLetterCase", R"({"VenueStatuses":null,"mobilebackgroundtaskexecutiontime":5})", {}},
        PingCase{"EscapesDecoded",
                 R"({"venueStatuses":[{"venueId":1,"venueName":"\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00","isOnSite":true}]})",
                 {std::nullopt, {{1, "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true}}}},
        PingCase{"RawUtf8Kept",
                 "{\"venueStatuses\":[{\"venueId\":1,\"venueName\":\"Z\xC3\xBCrich \xF0\x9F\x98\x80\",\"isOnSite\":true}]}",
                 {std::nullopt, {{1, "Z\xC3\xBCrich \xF0\x9F\x98\x80", true}}}}),
    [](const auto& info) { return info.param.name; });

TEST(RecordsReadOther, ReadsEachRecord) {
  // operator-> reaches the field without an ok() check here; the rows that follow assert ok()
  // before using the result.
  EXPECT_EQ(read_record<SettingsResponse>(R"({"isDeviceReportingEnabled":true})")->isDeviceReportingEnabled, true);
  EXPECT_EQ(read_record<SettingsResponse>(R"({"x":1,"isDeviceReportingEnabled":false})")->isDeviceReportingEnabled,
            false);
  EXPECT_EQ(read_record<TokenIssuanceResponse>(R"({"deviceToken":"dt_abc"})")->deviceToken, "dt_abc");
  // The empty token is the client's to reject.
  const auto empty = read_record<TokenIssuanceResponse>(R"({"deviceToken":""})");
  // The reader accepts an empty deviceToken; only its type is checked.
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->deviceToken, "");
  // Known codes such as kErrorDeviceRevoked are compared as plain strings against the field.
  EXPECT_EQ(read_record<ErrorCodeResponse>(R"({"error":"device_revoked","message":"gone"})")->error,
            kErrorDeviceRevoked);
  // Codes are compared exactly; the reader keeps the text as sent.
  const auto capital = read_record<ErrorCodeResponse>(R"({"error":"DEVICE_REVOKED"})");
  ASSERT_TRUE(capital.ok());
  EXPECT_EQ(capital->error, "DEVICE_REVOKED");
  EXPECT_NE(capital->error, kErrorDeviceRevoked);
}

// Nesting: the body's object is level 1; 127 levels read, a 128th fails where it opens.
std::string read_fault_of_ping(std::string_view body) {
  // "<read>" stands in for success, so a body that unexpectedly reads shows up as a mismatched
  // message in the comparison.
  const auto read = read_record<PingResponse>(body);
  return read.ok() ? "<read>" : read.error();
}

TEST(RecordsReadNesting, AllowsLevel127AndRejectsLevel128) {
  const auto nested = [](int levels) {  // the body's object plus `levels - 1` arrays inside it
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  // nested(127) is `{"x":` followed by 126 '[', 126 ']' and '}', which is the object plus 126
  // arrays, 127 levels in all.
  EXPECT_TRUE(read_record<PingResponse>(nested(127)).ok());
  const auto deep = read_record<PingResponse>(nested(128));
  ASSERT_FALSE(deep.ok());
  // `{"x":` takes columns 1 to 5, so in nested(128) the 127th '[', which opens level 128, sits at
  // column 5 + 127 = 132.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 132");

  // Known fields count too: object, venue list, venue object.
  std::string venues = R"({"venueStatuses":[{"venueId":1,"venueName":"a","isOnSite":true,"x":)";
  // The outer object, the venue list and the venue object are levels 1 to 3. So 124 arrays reach
  // level 127 and 125 arrays open level 128. Because venues ends just before the first '[', that
  // last bracket falls at column venues.size() + 125.
  EXPECT_TRUE(read_record<PingResponse>(venues + std::string(124, '[') + std::string(124, ']') + "}]}").ok());
  EXPECT_EQ(read_record<PingResponse>(venues + std::string(125, '[') + std::string(125, ']') + "}]}").error(),
            "recursion limit exceeded at line 1 column " + std::to_string(venues.size() + 125));

  // A deep body does not exhaust the stack: reading stops at the limit.
  EXPECT_FALSE(read_record<SettingsResponse>(R"({"x":)" + std::string(1'000'000, '{')).ok());
}

// Found by fuzzing: numbers beyond double's range are still JSON. Skipped, they read; where a
// venueId is wanted they fail like any other number with an exponent.
TEST(RecordsReadFuzzRegression, NumbersBeyondDoubleRange) {
  // "erBror" is not a field name, so its out-of-range number is only skipped, and the later
  // "error" key still fills the record.
  const auto skipped = read_record<ErrorCodeResponse>(R"({"erBror":-21474e58888888888888,"error":"e"})");
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(skipped->error, "e");
  // After `{"venueId":` the number takes columns 30 to 34. The message quotes the number as
  // written, not a converted value.
  EXPECT_EQ(read_fault_of_ping(R"({"venueStatuses":[{"venueId":1e999}]})"),
            "invalid type: floating point `1e999`, expected i32 at line 1 column 34");
}

// ---- Reading: faults and their messages -----------------------------------------------------

enum class Kind { Ping, Settings, Token, Error };

std::string read_fault(Kind kind, std::string_view body) {
  const auto message = [](const auto& result) { return result.ok() ? std::string("<read>") : result.error(); };
  switch (kind) {
    case Kind::Ping: return message(read_record<PingResponse>(body));
    case Kind::Settings: return message(read_record<SettingsResponse>(body));
    case Kind::Token: return message(read_record<TokenIssuanceResponse>(body));
    case Kind::Error: return message(read_record<ErrorCodeResponse>(body));
  }
  // This is reached only when kind holds a value outside the four enumerators; a function
  // returning std::string must still return on that path.
  return {};
}

// kind selects which record type reads the body, and expected is the whole message, position
// included.
struct FaultCase {
  const char* name;
  Kind kind;
  std::string body;
  std::string expected;
};

class RecordsReadFault : public testing::TestWithParam<FaultCase> {};

// A row that reads successfully fails here with "<read>" as the actual text.
TEST_P(RecordsReadFault, FailsWithTheMessage) {
  EXPECT_EQ(read_fault(GetParam().kind, GetParam().body), GetParam().expected);
}

// The venue has venueId and venueName, so the message names isOnSite, the last field in venue
// order.
const char* const kVenueWithoutIsOnSite = R"({"venueStatuses":[{"venueId":1,"venueName":"A"}]})";

INSTANTIATE_TEST_SUITE_P(
    Records, RecordsReadFault,
    testing::Values(
        // Missing and duplicate fields: the position is just past the object, or past the key.
        FaultCase{"SettingsEmptyObject", Kind::Settings, "{}", "missing field `isDeviceReportingEnabled` at line 1 column 2"},
        FaultCase{"TokenMissing", Kind::Token, R"({ "token": "x" } )", "missing field `deviceToken` at line 1 column 16"},
        FaultCase{"ErrorMissing", Kind::Error, "{\n}", "missing field `error` at line 2 column 1"},
        FaultCase{"VenueMissingIsOnSite", Kind::Ping, kVenueWithoutIsOnSite, "missing field `isOnSite` at line 1 column 47"},
        FaultCase{"VenueMissingFirstInOrder", Kind::Ping, R"({"venueStatuses":[{}]})",
                  "missing field `venueId` at line 1 column 20"},
        FaultCase{"DuplicateError", Kind::Error, R"({"error":"a","error":"b"})", "duplicate field `error` at line 1 column 20"},
        FaultCase{"DuplicateAfterWhitespace", Kind::Error, R"({"error":"a","error"  :"b"})",
                  "duplicate field `error` at line 1 column 22"},
        FaultCase{"DuplicateNullTime", Kind::Ping,
                  R"({"mobileBackgroundTaskExecutionTime":null,"mobileBackgroundTaskExecutionTime":null})",
                  "duplicate field `mobileBackgroundTaskExecutionTime` at line 1 column 77"},
        FaultCase{"DuplicateVenueId", Kind::Ping, R"({"venueStatuses":[{"venueId":1,"venueId":1}]})",
                  "duplicate field `venueId` at line 1 column 40"},
        // The body, or a venue, is not an object.
        FaultCase{"PingArray", Kind::Ping, "[]", "invalid type: sequence, expected struct PingResponse at line 1 column 0"},
        FaultCase{"SettingsNull", Kind::Settings, "null", "invalid type: null, expected struct SettingsResponse at line 1 column 4"},
        FaultCase{"TokenString", Kind::Token, R"( "dt")", "invalid type: string \"dt\", expected struct TokenIssuanceResponse at line 1 column 5"},
        FaultCase{"ErrorNumber", Kind::Error, "410", "invalid type: integer `410`, expected struct ErrorCodeResponse at line 1 column 3"},
        FaultCase{"ErrorBoolean", Kind::Error, "true", "invalid type: boolean `true`, expected struct ErrorCodeResponse at line 1 column 4"},
        FaultCase{"VenueNotObject", Kind::Ping, R"({"venueStatuses":[{"venueId":1,"venueName":"A","isOnSite":true},2.5]})",
                  "invalid type: floating point `2.5`, expected struct VenueStatus at line 1 column 67"},
        FaultCase{"VenueArray", Kind::Ping, R"({"venueStatuses":[[]]})", "invalid type: sequence, expected struct VenueStatus at line 1 column 18"},
        // Field types.
        FaultCase{"EnabledAsString", Kind::Settings, R"({"isDeviceReportingEnabled":"true"})",
                  "invalid type: string \"true\", expected a boolean at line 1 column 34"},
        FaultCase{"EnabledNull", Kind::Settings, R"({"isDeviceReportingEnabled":null})",
                  "invalid type: null, expected a boolean at line 1 column 32"},
        FaultCase{"EnabledNumberOnLine2", Kind::Settings, "{\n  \"isDeviceReportingEnabled\": 1\n}",
                  "invalid type: integer `1`, expected a boolean at line 2 column 31"},
        FaultCase{"TokenNull", Kind::Token, R"({"deviceToken":null})", "invalid type: null, expected a string at line 1 column 19"},
        FaultCase{"ErrorObject", Kind::Error, R"({"error":{"code":"x"}})", "invalid type: map, expected a string at line 1 column 9"},
        FaultCase{"TimeNumber", Kind::Ping, R"({"mobileBackgroundTaskExecutionTime":17})",
                  "invalid type: integer `17`, expected a string at line 1 column 39"},
        FaultCase{"VenuesNull", Kind::Ping, R"({"venueStatuses":null})", "invalid type: null, expected a sequence at line 1 column 21"},
        FaultCase{"VenuesObject", Kind::Ping, R"({"venueStatuses":{}})", "invalid type: map, expected a sequence at line 1 column 17"},
        FaultCase{"NameNumber", Kind::Ping, R"({"venueStatuses":[{"venueName":1}]})",
                  "invalid type: integer `1`, expected a string at line 1 column 32"},
        FaultCase{"IsOnSiteNull", Kind::Ping, R"({"venueStatuses":[{"isOnSite":null}]})",
                  "invalid type: null, expected a boolean at line 1 column 34"},
        // venueId: a signed 32-bit integer, nothing else.
        FaultCase{"IdWithFraction", Kind::Ping, R"({"venueStatuses":[{"venueId":1.0}]})",
                  "invalid type: floating point `1.0`, expected i32 at line 1 column 32"},
        FaultCase{"IdWithExponent", Kind::Ping, R"({"venueStatuses":[{"venueId":1e2}]})",
                  "invalid type: floating point `1e2`, expected i32 at line 1 column 32"},
        FaultCase{"IdTooLarge", Kind::Ping, R"({"venueStatuses":[{"venueId":3000000000}]})",
                  "invalid value: integer `3000000000`, expected i32 at line 1 column 39"},
        FaultCase{"IdJustAboveRange", Kind::Ping, R"({"venueStatuses":[{"venueId":2147483648}]})",
                  "invalid value: integer `2147483648`, expected i32 at line 1 column 39"},
        FaultCase{"IdJustBelowRange", Kind::Ping, R"({"venueStatuses":[{"venueId":-2147483649}]})",
                  "invalid value: integer `-2147483649`, expected i32 at line 1 column 40"},
        FaultCase{"IdHuge", Kind::Ping, R"({"venueStatuses":[{"venueId":123456789012345678901234567890}]})",
                  "invalid value: integer `123456789012345678901234567890`, expected i32 at line 1 column 59"},
        FaultCase{"IdString", Kind::Ping, R"({"venueStatuses":[{"venueId":"1"}]})",
                  "invalid type: string \"1\", expected i32 at line 1 column 32"},
        FaultCase{"IdBoolean", Kind::Ping, R"({"venueStatuses":[{"venueId":false}]})",
                  "invalid type: boolean `false`, expected i32 at line 1 column 34"},
        // Whole body.
        FaultCase{"EmptyBody", Kind::Ping, "", "EOF while parsing a value at line 1 column 0"},
        FaultCase{"OnlyWhitespace", Kind::Error, " \r\n\t ", "EOF while parsing a value at line 2 column 2"},
        FaultCase{"TrailingText", Kind::Ping, "{} x", "trailing characters at line 1 column 4"},
        FaultCase{"SecondValue", Kind::Ping, "{}{}", "trailing characters at line 1 column 3"},
        FaultCase{"TrailingOnLaterLine", Kind::Settings, "{\"isDeviceReportingEnabled\":true}\n\n ]",
                  "trailing characters at line 3 column 2"},
        FaultCase{"TrailingNul", Kind::Ping, std::string("{}\0", 3), "trailing characters at line 1 column 3"},
        // Ends early.
        FaultCase{"OpenBrace", Kind::Ping, "{", "EOF while parsing an object at line 1 column 1"},
        FaultCase{"KeyOnly", Kind::Ping, R"({"a")", "EOF while parsing an object at line 1 column 4"},
        FaultCase{"NoValue", Kind::Ping, R"({"a":)", "EOF while parsing a value at line 1 column 5"},
        FaultCase{"AfterComma", Kind::Ping, R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        FaultCase{"AfterValue", Kind::Ping, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
        FaultCase{"OpenList", Kind::Ping, R"({"venueStatuses":[)", "EOF while parsing a list at line 1 column 18"},
        FaultCase{"OpenString", Kind::Error, R"({"error":"device_rev)", "EOF while parsing a string at line 1 column 20"},
        FaultCase{"OpenKey", Kind::Error, R"({"err)", "EOF while parsing a string at line 1 column 5"},
        FaultCase{"CutIdent", Kind::Settings, R"({"isDeviceReportingEnabled":tr)", "EOF while parsing a value at line 1 column 30"},
        FaultCase{"CutFraction", Kind::Ping, R"({"a":1.)", "EOF while parsing a value at line 1 column 7"},
        FaultCase{"CutEscape", Kind::Error, R"({"error":"a\)", "EOF while parsing a string at line 1 column 12"},
        FaultCase{"CutHexEscape", Kind::Error, R"({"error":"\u00)", "EOF while parsing a string at line 1 column 14"},
        // Syntax.
        FaultCase{"TrailingCommaInObject", Kind::Ping, R"({"a":1,})", "trailing comma at line 1 column 8"},
        FaultCase{"TrailingCommaInList", Kind::Ping, R"({"a":[1,]})", "trailing comma at line 1 column 9"},
        FaultCase{"MissingCommaInObject", Kind::Ping, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        FaultCase{"MissingCommaInList", Kind::Ping, R"({"a":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        FaultCase{"LeadingComma", Kind::Ping, R"({,"a":1})", "key must be a string at line 1 column 2"},
        FaultCase{"NumberKey", Kind::Ping, R"({1:2})", "key must be a string at line 1 column 2"},
        FaultCase{"MissingColon", Kind::Ping, R"({"a" 1})", "expected `:` at line 1 column 6"},
        FaultCase{"BareWord", Kind::Ping, R"({"a":x})", "expected value at line 1 column 6"},
        FaultCase{"BareWordAtTop", Kind::Ping, "x", "expected value at line 1 column 1"},
        FaultCase{"SingleQuotes", Kind::Error, R"({"error":'a'})", "expected value at line 1 column 10"},
        FaultCase{"WrongIdent", Kind::Ping, R"({"a":tru})", "expected ident at line 1 column 9"},
        FaultCase{"CapitalIdent", Kind::Settings, R"({"isDeviceReportingEnabled":True})", "expected value at line 1 column 29"},
        FaultCase{"LeadingZero", Kind::Ping, R"({"a":01})", "invalid number at line 1 column 7"},
        FaultCase{"MinusAlone", Kind::Ping, R"({"a":-})", "invalid number at line 1 column 7"},
        FaultCase{"PlusSign", Kind::Ping, R"({"a":+1})", "expected value at line 1 column 6"},
        FaultCase{"NoFractionDigit", Kind::Ping, R"({"a":1.e5})", "invalid number at line 1 column 8"},
        FaultCase{"NoExponentDigit", Kind::Ping, R"({"a":1e+})", "invalid number at line 1 column 9"},
        FaultCase{"BadEscape", Kind::Ping, R"({"a":"\x"})", "invalid escape at line 1 column 8"},
        FaultCase{"BadHexEscape", Kind::Ping, R"({"a":"\u12G4"})", "invalid escape at line 1 column 12"},
        FaultCase{"RawLineFeedInString", Kind::Error, "{\"error\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        FaultCase{"RawTabInKey", Kind::Error, "{\"er\tror\":\"a\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        FaultCase{"LoneHighSurrogate", Kind::Error, R"({"error":"\ud800"})", "unexpected end of hex escape at line 1 column 17"},
        FaultCase{"HighSurrogateThenLetter", Kind::Error, R"({"error":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
        FaultCase{"LoneLowSurrogate", Kind::Error, R"({"error":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
        FaultCase{"InvalidUtf8InValue", Kind::Error, "{\"error\":\"a\xC3(\"}", "invalid unicode code point at line 1 column 12"},
        FaultCase{"NulInsideObject", Kind::Ping, std::string("{\0}", 3), "key must be a string at line 1 column 2"}),
    [](const auto& info) { return info.param.name; });

// A failed read hands out no record: the result holds the message alone.
TEST(RecordsReadFault, NoPartialRecord) {
  // The time and the first venue are valid, yet the result must still be a failure with no record
  // at all.
  const auto read = read_record<PingResponse>(
      R"({"mobileBackgroundTaskExecutionTime":"2024-05-01T08:00:00Z","venueStatuses":[{"venueId":1,"venueName":"A","isOnSite":true},{"venueId":2}]})");
  ASSERT_FALSE(read.ok());
  // The second venue holds only venueId, so venueName, next in field order, is reported at that
  // venue's closing brace, column 136.
  EXPECT_EQ(read.error(), "missing field `venueName` at line 1 column 136");
}

// ---- Log form -------------------------------------------------------------------------------

struct LogCase {
  const char* name;
  std::vector<VenueStatus> venues;
  std::string expected;
};

class RecordsVenueLog : public testing::TestWithParam<LogCase> {};

// The list form wraps the entries in brackets with ", " between them and gives "[]" for an empty
// list.
TEST_P(RecordsVenueLog, WritesTheLogForm) {
  EXPECT_EQ(format_venue_statuses(GetParam().venues), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordsVenueLog,
    testing::Values(
        LogCase{"Empty", {}, "[]"},
        LogCase{"One", {{7, "Main", true}}, R"([VenueStatus { venueId: 7, venueName: "Main", isOnSite: true }])"},
        LogCase{"Two", {{-2147483647 - 1, "", false}, {0, "b", true}},
                R"([VenueStatus { venueId: -2147483648, venueName: "", isOnSite: false }, )"
                R"(VenueStatus { venueId: 0, venueName: "b", isOnSite: true }])"},
        LogCase{"QuotesAndBackslashes", {{1, R"(a "b" \c/)", true}},
                R"([VenueStatus { venueId: 1, venueName: "a \"b\" \\c/", isOnSite: true }])"},
        LogCase{"Controls",
                {{1, std::string("\n\r\t\0\x1b\x7f\b", 7), true}},
                R"([VenueStatus { venueId: 1, venueName: "\n\r\t\u{0}\u{1b}\u{7f}\u{8}", isOnSite: true }])"},
        LogCase{"NonPrintableUnicode",
                {{1, "\xC2\x85|\xC2\xA0|\xE2\x80\x8B|\xE2\x80\xA8|\xE2\x80\xAE|\xEF\xBB\xBF|\xEE\x80\x80", true}},
                R"([VenueStatus { venueId: 1, venueName: "\u{85}|\u{a0}|\u{200b}|\u{2028}|\u{202e}|\u{feff}|\u{e000}", isOnSite: true }])"},
        LogCase{"PrintableUnicodeKept", {{1, "Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80", false}},
                "[VenueStatus { venueId: 1, venueName: \"Z\xC3\xBCrich \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80\", isOnSite: false }]"},
        LogCase{"InvalidUtf8Replaced", {{1, "a\xFF", false}},
                "[VenueStatus { venueId: 1, venueName: \"a\xEF\xBF\xBD\", isOnSite: false }]"}),
    [](const auto& info) { return info.param.name; });

TEST(RecordsVenueLog, SingleStatus) {
  // The single form is the same text that the list form repeats for each venue.
  EXPECT_EQ(format_venue_status({42, "HQ", false}), R"(VenueStatus { venueId: 42, venueName: "HQ", isOnSite: false })");
}

TEST(RecordsVenueLog, LongNameIsCut) {
  // Only the first kLogValueBytes bytes of a long value stay in the log.
  const std::string kept(kLogValueBytes, 'V');
  // After the kept bytes come the closing quote, an ellipsis and the value's full length, 1024 *
  // 1024 = 1048576 bytes.
  EXPECT_EQ(format_venue_status({7, std::string(1024 * 1024, 'V'), true}),
            "VenueStatus { venueId: 7, venueName: \"" + kept +
                "\"\u2026(1048576 bytes), isOnSite: true }");
}

// The reader's messages keep their fixed texts and positions; only the quoted outside value is cut.
TEST(RecordsReadErrors, OutsideValuesInMessagesAreCut) {
  const std::string mib(1024 * 1024, 'A');
  const std::string digits(1024 * 1024, '7');
  const std::string kept_a(kLogValueBytes, 'A');
  const std::string kept_7(kLogValueBytes, '7');
  // A string value is cut inside its quotes, and the count is its content length without the
  // quotes.
  const std::string cut_string = "\"" + kept_a + "\"\u2026(1048576 bytes)";
  // Numbers are shown without quotes, so the ellipsis follows the kept digits directly.
  const std::string cut_digits = kept_7 + "\u2026(1048576 bytes)";
  struct Case {
    const char* name;
    // A captureless lambda converts to this function pointer, which lets one array hold readers
    // for different record types.
    Result<bool, std::string> (*read)(std::string_view);
    std::string body;
    std::string expected;
  };
  // Each adapter drops the record and keeps only whether the read failed and its message, passed
  // on through fail.
  const auto ping = [](std::string_view body) -> Result<bool, std::string> {
    auto read = read_record<PingResponse>(body);
    if (!read) return fail(read.error());
    return true;
  };
  const auto settings = [](std::string_view body) -> Result<bool, std::string> {
    auto read = read_record<SettingsResponse>(body);
    if (!read) return fail(read.error());
    return true;
  };
  const auto token = [](std::string_view body) -> Result<bool, std::string> {
    auto read = read_record<TokenIssuanceResponse>(body);
    if (!read) return fail(read.error());
    return true;
  };
  // Columns point at the last character of the offending value. For example, `{"venueStatuses":"`
  // is 18 characters, so after 1048576 A's the closing quote is at column 1048595. In the
  // deviceToken row, digits + ".5" is 1048578 bytes: the count reads 1048578, the kept prefix is
  // still kLogValueBytes digits, and the value ends at column 15 + 1048578 = 1048593.
  const Case cases[] = {
      {"venueStatuses", ping, R"({"venueStatuses":")" + mib + "\"}",
       "invalid type: string " + cut_string + ", expected a sequence at line 1 column 1048595"},
      {"venueId", ping, R"({"venueStatuses":[{"venueId":")" + mib + "\"}]}",
       "invalid type: string " + cut_string + ", expected i32 at line 1 column 1048607"},
      {"venueId digits", ping, R"({"venueStatuses":[{"venueId":)" + digits + "}]}",
       "invalid value: integer `" + cut_digits + "`, expected i32 at line 1 column 1048605"},
      {"venueName", ping, R"({"venueStatuses":[{"venueName":)" + digits + "}]}",
       "invalid type: integer `" + cut_digits + "`, expected a string at line 1 column 1048607"},
      {"isOnSite", ping, R"({"venueStatuses":[{"isOnSite":")" + mib + "\"}]}",
       "invalid type: string " + cut_string + ", expected a boolean at line 1 column 1048608"},
      {"isDeviceReportingEnabled", settings, R"({"isDeviceReportingEnabled":")" + mib + "\"}",
       "invalid type: string " + cut_string + ", expected a boolean at line 1 column 1048606"},
      {"deviceToken", token, R"({"deviceToken":)" + digits + ".5}",
       "invalid type: floating point `" + cut_digits.substr(0, kLogValueBytes) + "\u2026(1048578 bytes)`, expected a string at line 1 column 1048593"},
      {"whole token answer", token, "\"" + mib + "\"",
       "invalid type: string " + cut_string + ", expected struct TokenIssuanceResponse at line 1 column 1048578"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    auto read = c.read(c.body);
    // An ASSERT inside the loop stops the whole test at the first body that reads, so later cases
    // are not run.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), c.expected);
    // Even with a megabyte of input, the message must stay under 1024 bytes.
    EXPECT_LT(read.error().size(), 1024u);
  }
}

}  // namespace
}  // namespace korvel
