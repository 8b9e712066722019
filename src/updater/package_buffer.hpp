#pragma once
// The update package as it arrives, held in memory until its signature is checked. When the answer
// declares its length the block is sized once from it (never past the cap), so a large package is
// never copied into a bigger block while it grows: a 200 MiB package then holds 200 MiB, not the
// package plus the block it outgrew.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

class PackageBuffer {
 public:
  explicit PackageBuffer(std::uint64_t cap) : cap_(cap) {}

  // The body length the answer's head declares, when it declares one.
  void expect(std::optional<std::uint64_t> declared);
  // Whether `length` more bytes stay within the cap.
  bool fits(std::size_t length) const { return length <= cap_ - bytes_.size(); }
  // Appends a chunk that fits.
  void append(std::string_view chunk);

  const std::string& bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }
  std::uint64_t cap() const { return cap_; }

 private:
  std::uint64_t cap_;
  std::string bytes_;
};

}  // namespace korvel
