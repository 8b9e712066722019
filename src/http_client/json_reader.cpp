/*
 * Implements the pull reader declared in json_reader.hpp, plus the quoting used to show service
 * text in log messages. Callers walk a document through begin_object/next_key/expect_colon and
 * begin_array/next_element, reading each value with a scalar reader or skip_value. The reader's
 * only state is pos_, a byte offset into text_ that moves forward, and depth_, which
 * enter_container raises and key_follows or next_element lowers when they consume a closing
 * bracket. Every fault goes through fail_at, which turns the offset into a line and column and
 * throws JsonReadError.
 */
#include "http_client/json_reader.hpp"

#include "common/text.hpp"
#include "common/utf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvel::json {
namespace {

// Only these four bytes count as whitespace, so a form feed between tokens is reported as
// "expected value" or "trailing characters".
constexpr bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Not printable in a log line: control and format characters, separators other than the space,
// private-use code points and noncharacters.
bool is_printable(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Catches U+FFFE, U+FFFF and their copies in every plane: for U+1FFFF, 0x1FFFF & 0xFFFE gives
  // 0xFFFE. U+FFFD gives 0xFFFC, so the replacement character stays printable.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the two noncharacters at the end of every plane
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Accepts either case, e.g. 'b' and 'B' both give 11.
std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Only a lower bound, because escapes make the output longer than the input.
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Invalid UTF-8 becomes U+FFFD, which is printable and is written out as itself.
    const char32_t c = decode_utf8(text, pos).value_or(kReplacementCharacter);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      default:
        if (is_printable(c)) {
          append_utf8(out, c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
  return out;
}

// ---- Positions and faults -----------------------------------------------------------------

void JsonReader::fail_at(std::string_view message, std::size_t offset) const {
  const std::string_view read = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t line_start = read.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
  throw JsonReadError{fmt::format("{} at line {} column {}", message, line, column)};
}

void JsonReader::fail_peeked(std::string_view message) const {
  // Counts the offending byte as read; at the end of the text pos_ already equals size(), so the
  // clamp keeps the offset at the end. Example: in "[1 2]" the '2' at offset 3 is reported at
  // column 4.
  fail_at(message, std::min(pos_ + 1, text_.size()));
}

void JsonReader::fail_read(std::string_view message) const { fail_at(message, pos_); }

void JsonReader::fail_after_whitespace(std::string_view message) {
  skip_whitespace();
  fail_read(message);
}

// A scalar in the wrong place is read whole so the message can show it; an array or object is
// named without being entered.
void JsonReader::fail_invalid_type(std::string_view expected) {
  // The scalar is read to its end, so the reported position falls just after it. A malformed
  // scalar such as "nul" throws its own syntax error from read_ident instead of a type error.
  std::string found;
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  switch (*c) {
    case 'n': read_ident("null"); found = "null"; break;
    case 't': read_ident("true"); found = "boolean `true`"; break;
    case 'f': read_ident("false"); found = "boolean `false`"; break;
    case '"': {
      ++pos_;
      std::string value;
      read_string_body(&value);
      // The value is the service's: a megabyte string must not become a megabyte log line.
      found = "string " + cut_for_log(value, kLogValueBytes, debug_quoted);
      break;
    }
    // A container is named without being entered, so the position stays in front of its bracket.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*c == '-' || is_digit(*c)) {
        bool integral = false;
        const std::string_view number = read_number(integral);
        found = fmt::format("{} `{}`", integral ? "integer" : "floating point", cut_for_log(number));
      } else {
        fail_peeked("expected value");
      }
  }
  // Example: read_i32 on `"abc"` reports `invalid type: string "abc", expected i32`.
  fail_read(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---- Whitespace, nesting, end ---------------------------------------------------------------

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
}

std::optional<char> JsonReader::peek_after_whitespace() {
  skip_whitespace();
  // nullopt means only the end of the text; any other byte is returned for the caller to judge.
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

void JsonReader::enter_container() {
  // The check comes before pos_ moves, so the 128th open bracket in a row fails, and fail_peeked
  // places the fault just past that bracket.
  if (++depth_ > kMaxDepth) fail_peeked("recursion limit exceeded");
  ++pos_;
}

void JsonReader::finish() {
  // Any byte left after whitespace fails, e.g. "{} x".
  if (peek_after_whitespace()) fail_peeked("trailing characters");
}

// ---- Objects and arrays ---------------------------------------------------------------------

void JsonReader::begin_object(std::string_view expected) {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  if (*c != '{') fail_invalid_type(expected);
  enter_container();
}

// `first` is the caller's state for this one object: a comma is required before every key but the
// first. A comma followed by '}' fails, as in `{"a":1,}`. On true, pos_ is just past the key's
// opening quote, so the key body must be read next.
bool JsonReader::key_follows(bool& first) {
  std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing an object");
  if (*c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
  } else if (*c == ',') {
    ++pos_;
    c = peek_after_whitespace();
    if (!c) fail_peeked("EOF while parsing a value");
    if (*c == '}') fail_peeked("trailing comma");
  } else {
    fail_peeked("expected `,` or `}`");
  }
  if (*c != '"') fail_peeked("key must be a string");
  ++pos_;
  return true;
}

std::optional<std::string> JsonReader::next_key(bool& first) {
  if (!key_follows(first)) return std::nullopt;
  std::string key;
  read_string_body(&key);
  return key;
}

void JsonReader::expect_colon() {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing an object");
  if (*c != ':') fail_peeked("expected `:`");
  ++pos_;
}

void JsonReader::begin_array(std::string_view expected) {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  if (*c != '[') fail_invalid_type(expected);
  enter_container();
}

// Unlike key_follows, this leaves pos_ on the element's first byte, and the caller must then read
// or skip exactly one value.
bool JsonReader::next_element(bool& first) {
  std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a list");
  if (*c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
  } else if (*c == ',') {
    ++pos_;
    c = peek_after_whitespace();
    if (!c) fail_peeked("EOF while parsing a value");
    if (*c == ']') fail_peeked("trailing comma");
  } else {
    fail_peeked("expected `,` or `]`");
  }
  return true;
}

// ---- Scalars --------------------------------------------------------------------------------

std::string JsonReader::read_string() {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  if (*c != '"') fail_invalid_type("a string");
  ++pos_;
  std::string value;
  read_string_body(&value);
  return value;
}

bool JsonReader::read_bool() {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  if (*c == 't') {
    read_ident("true");
    return true;
  }
  if (*c == 'f') {
    read_ident("false");
    return false;
  }
  // fail_invalid_type never returns, so no value is needed after it.
  fail_invalid_type("a boolean");
}

std::int32_t JsonReader::read_i32() {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  if (*c != '-' && !is_digit(*c)) fail_invalid_type("i32");
  bool integral = false;
  const std::string_view number = read_number(integral);
  // The check is on the number's text, so "1.0" and "1e2" are rejected although their values are
  // whole.
  if (!integral) fail_read(fmt::format("invalid type: floating point `{}`, expected i32", cut_for_log(number)));
  std::int32_t value = 0;
  // Out-of-range text fails here: "2147483648" makes from_chars report result_out_of_range, which
  // gives "invalid value".
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) {
    fail_read(fmt::format("invalid value: integer `{}`, expected i32", cut_for_log(number)));
  }
  return value;
}

bool JsonReader::read_null_if_present() {
  // Comparing the optional with 'n' is false at the end of the text, so nothing is read there.
  if (peek_after_whitespace() != 'n') return false;
  read_ident("null");
  return true;
}

void JsonReader::read_ident(std::string_view word) {
  // Callers dispatch on the first letter, so only the rest of the word is checked: "tru" at the
  // end fails with EOF, while "trux" fails with "expected ident" just past the 'x'.
  ++pos_;  // the first letter was looked at already
  for (const char expected : word.substr(1)) {
    if (pos_ == text_.size()) fail_read("EOF while parsing a value");
    if (text_[pos_++] != expected) fail_read("expected ident");
  }
}

// Precondition: pos_ is on a '-' or a digit, as every caller checks first, because the first byte
// is indexed without a bounds check. The returned view points into text_ and is valid only while
// that text is.
std::string_view JsonReader::read_number(bool& integral) {
  const std::size_t start = pos_;
  const auto at = [this](auto predicate) { return pos_ < text_.size() && predicate(text_[pos_]); };
  const auto digits = [&] {
    while (at(is_digit)) ++pos_;
  };
  // At least one digit must come next; a missing one is "invalid number", or EOF at the end.
  const auto need_digit = [&] {
    if (pos_ == text_.size()) fail_read("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_peeked("invalid number");
  };

  if (text_[pos_] == '-') {
    ++pos_;
    if (!at(is_digit)) fail_peeked("invalid number");
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero may not be followed by a digit, so "01" and "-01" are invalid numbers.
    if (at(is_digit)) fail_peeked("invalid number");
  } else {
    digits();
  }
  integral = true;
  if (at([](char c) { return c == '.'; })) {
    integral = false;
    ++pos_;
    need_digit();
    digits();
  }
  if (at([](char c) { return c == 'e' || c == 'E'; })) {
    integral = false;
    ++pos_;
    if (at([](char c) { return c == '+' || c == '-'; })) ++pos_;
    // Example: "1e" at the end of the text gives EOF, while "1e+x" gives "invalid number".
    need_digit();
    digits();
  }
  return text_.substr(start, pos_ - start);
}

void JsonReader::read_string_body(std::string* out) {
  for (;;) {
    // Copy the run of plain bytes up to the next quote, backslash or control character at once.
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      // Bytes from 0x80 up are checked as UTF-8 only when the string is decoded. A skipped string
      // passes them through unchecked.
      if (b < 0x80 || !out) {
        ++pos_;
      } else if (!decode_utf8(text_, pos_)) {
        fail_read("invalid unicode code point");
      }
    }
    if (out) out->append(text_.substr(run_start, pos_ - run_start));
    if (pos_ == text_.size()) fail_read("EOF while parsing a string");
    const char c = text_[pos_++];
    if (c == '"') return;
    if (c == '\\') {
      read_escape(out);
    } else {
      // A raw byte below 0x20, such as a literal tab inside the quotes, is rejected; it must be
      // written as an escape.
      fail_read("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }
}

void JsonReader::read_escape(std::string* out) {
  if (pos_ == text_.size()) fail_read("EOF while parsing a string");
  const char c = text_[pos_++];
  // Set only for the single-character escapes; the 'u' case leaves it unused and goes on to the
  // hex path.
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: fail_read("invalid escape");
  }
  if (c != 'u') {
    if (out) *out += plain;
    return;
  }
  const char32_t unit = read_hex4();
  // A skipped string only needs to be well formed; a decoded one must pair its surrogates.
  if (!out) return;
  if (is_low_surrogate(unit)) fail_read("lone leading surrogate in hex escape");
  if (!is_high_surrogate(unit)) {
    append_utf8(*out, unit);
    return;
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == text_.size()) fail_read("EOF while parsing a string");
    if (text_[pos_++] != expected) fail_read("unexpected end of hex escape");
  }
  const char32_t low = read_hex4();
  if (!is_low_surrogate(low)) fail_read("lone leading surrogate in hex escape");
  append_utf8(*out, combine_surrogates(unit, low));
}

std::uint16_t JsonReader::read_hex4() {
  // pos_ never passes size(), so the subtraction cannot wrap. On a short escape, pos_ is moved to
  // the end so that the fault is placed at the end of the text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    fail_read("EOF while parsing a string");
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int i = 0; i < 4; ++i) {
    const std::optional<int> digit = hex_value(text_[pos_++]);
    valid = valid && digit.has_value();
    value = static_cast<std::uint16_t>((value << 4) | digit.value_or(0));
  }
  if (!valid) fail_read("invalid escape");
  return value;
}

// ---- Skipping -------------------------------------------------------------------------------

void JsonReader::skip_value() {
  const std::optional<char> c = peek_after_whitespace();
  if (!c) fail_peeked("EOF while parsing a value");
  switch (*c) {
    case 'n': read_ident("null"); return;
    case 't': read_ident("true"); return;
    case 'f': read_ident("false"); return;
    case '"':
      ++pos_;
      read_string_body(nullptr);
      return;
    case '[': {
      // Nested values are skipped by recursion. enter_container bounds that depth at kMaxDepth, so
      // deeply nested input fails before the stack grows without limit.
      enter_container();
      bool first = true;
      while (next_element(first)) skip_value();
      return;
    }
    case '{': {
      enter_container();
      bool first = true;
      while (key_follows(first)) {
        // Keys are checked for syntax only, because nothing is decoded when the key is skipped.
        read_string_body(nullptr);
        expect_colon();
        skip_value();
      }
      return;
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        bool integral = false;
        read_number(integral);
        return;
      }
      fail_peeked("expected value");
  }
}

}  // namespace korvel::json
