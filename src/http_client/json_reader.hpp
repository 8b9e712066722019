#pragma once
// A strict pull reader for the service's JSON answers. The records drive it key by key, so type
// errors can name the record or JSON type that was expected, and every message carries the
// position where reading stopped: " at line {} column {}", the column counting the bytes of that
// line that were read (0 when none).
//
// Faults are thrown as JsonReadError from the reading calls and caught by the record readers,
// which turn them into values; nothing escapes records.cpp. Reading is linear in the input size,
// and arrays and objects nest at most kMaxDepth levels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::json {

struct JsonReadError {
  std::string message;  // complete, position included
};

// `text` in double quotes, with '"' and '\' escaped, line feed, carriage return and tab as "\n",
// "\r" and "\t", and other non-printable characters as "\u{hex}". Invalid UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Object: call begin_object, then next_key until it gives nullopt (the closing brace is read
  // then); after each key call expect_colon and read or skip the value. `first` starts true and
  // belongs to the caller, one per object or array being read.
  // `expected` names the wanted thing in a type error, e.g. "struct PingResponse".
  void begin_object(std::string_view expected);
  std::optional<std::string> next_key(bool& first);
  void expect_colon();

  // Array: begin_array, then next_element before each element until it gives false.
  void begin_array(std::string_view expected);
  bool next_element(bool& first);

  std::string read_string();
  bool read_bool();
  std::int32_t read_i32();
  // True (and the null read) when the next value is null; otherwise nothing is read.
  bool read_null_if_present();
  // Reads past one value of any kind, checking its syntax and nesting.
  void skip_value();

  // Only whitespace may follow the value.
  void finish();

  // Faults found by the record itself, such as a missing or a duplicate field: at the current
  // position, or after the whitespace that follows it.
  [[noreturn]] void fail_here(std::string_view message) const { fail_read(message); }
  [[noreturn]] void fail_after_whitespace(std::string_view message);

 private:
  std::optional<char> peek_after_whitespace();
  void skip_whitespace();
  [[noreturn]] void fail_at(std::string_view message, std::size_t offset) const;
  // The position just past the current byte: for faults in the byte that was looked at.
  [[noreturn]] void fail_peeked(std::string_view message) const;
  // The current position: for faults in bytes already read.
  [[noreturn]] void fail_read(std::string_view message) const;
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  void enter_container();
  // Reads up to a key's opening quote; false when the object ends instead.
  bool key_follows(bool& first);
  void read_ident(std::string_view word);
  // Reads a number and returns its text; sets `integral` when it has no fraction or exponent.
  std::string_view read_number(bool& integral);
  // Reads a string after its opening quote; decodes into `out` unless it is null.
  void read_string_body(std::string* out);
  void read_escape(std::string* out);
  std::uint16_t read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace korvel::json
