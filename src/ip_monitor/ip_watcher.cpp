/*
 * Builds IpAddress values from raw bytes, writes addresses and changes as text, and turns two
 * address sets into Down and Up changes. For IPv6 text, it finds the longest run of zero groups to
 * shorten and writes every group out when no run reaches two.
 */
#include "ip_monitor/ip_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace korvel {

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& b) {
  IpAddress a;
  a.family = Family::V4;
  // The other twelve bytes keep their zero, so two equal IPv4 addresses also compare equal.
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& b) {
  IpAddress a;
  a.family = Family::V6;
  a.bytes = b;
  return a;
}

namespace {

std::string v4_text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// Ten zero bytes followed by two 0xff bytes.
bool is_v4_mapped(const std::array<std::uint8_t, 16>& b) {
  return std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; }) && b[10] == 0xff &&
         b[11] == 0xff;
}

}  // namespace

std::string to_string(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::V4) return v4_text(b.data());

  // The mixed form keeps the embedded IPv4 address readable; its six leading groups are fixed.
  if (is_v4_mapped(b)) return "::ffff:" + v4_text(b.data() + 12);

  std::array<unsigned, 8> groups{};
  // Each group is a big-endian pair of bytes.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of zero groups; a strictly longer run is needed to replace the first one.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier run on a tie. For example, 1:0:0:2:0:0:3:4 becomes
    // "1::2:0:0:3:4".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written out, never shortened.
  if (best_len < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // Jumps to the run's last group, so the loop's ++i continues after the run.
      i += best_len - 1;
      continue;
    }
    // Puts a colon between groups, but none at the start or right after "::". All zeros therefore
    // gives just "::".
    if (!out.empty() && !out.ends_with(':')) out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

std::string to_string(const IpChange& change) {
  return fmt::format("{}({}/{})", change.kind == IpChange::Kind::Up ? "Up" : "Down",
                     to_string(change.address.address), change.address.prefix_length);
}

std::vector<IpChange> diff_address_sets(const AddressSet& before, const AddressSet& after) {
  std::vector<InterfaceAddress> gone, came;
  // set_difference needs both ranges sorted, and std::set iterates in its own order.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(came));
  std::vector<IpChange> changes;
  changes.reserve(gone.size() + came.size());
  for (const auto& a : gone) changes.push_back({IpChange::Kind::Down, a});
  for (const auto& a : came) changes.push_back({IpChange::Kind::Up, a});
  return changes;
}

}  // namespace korvel
