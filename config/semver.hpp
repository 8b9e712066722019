#pragma once
// Semantic versions (major.minor.patch[-pre][+build]) as the product and its updates carry them.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without the leading "-"
  std::string build;  // without the leading "+"

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;

  // Release order: numbers first, then a pre-release ranks below the release; build breaks ties.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace korvel
