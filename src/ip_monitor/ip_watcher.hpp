#pragma once
// The network-change watcher: the machine's IP addresses as "Up" and "Down" events, fed by the
// operating system's change notifications on a thread of its own.

#include "common/result.hpp"
#include "runtime/channel.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace korvel {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };

  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(const std::array<std::uint8_t, 4>& b);
  static IpAddress v6(const std::array<std::uint8_t, 16>& b);

  auto operator<=>(const IpAddress&) const = default;
};

// Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, no leading zeros, the longest run of two
// or more zero groups shortened to "::", the first such run on a tie, IPv4-mapped in mixed form).
std::string to_string(const IpAddress& address);

// One address of an interface with its on-link prefix length.
struct InterfaceAddress {
  IpAddress address;
  std::uint8_t prefix_length = 0;

  auto operator<=>(const InterfaceAddress&) const = default;
};

using AddressSet = std::set<InterfaceAddress>;

struct IpChange {
  enum class Kind : std::uint8_t { Up, Down };

  Kind kind = Kind::Up;
  InterfaceAddress address;

  bool operator==(const IpChange&) const = default;
};

// "Up(192.168.1.20/24)", "Down(fe80::1/64)".
std::string to_string(const IpChange& change);

// What went wrong while watching, as the operating system described it.
struct IpWatchError {
  std::string text;

  bool operator==(const IpWatchError&) const = default;
};

using IpWatchItem = std::variant<IpChange, IpWatchError>;

// "Down" for every address that left, then "Up" for every address that came, each in set order.
std::vector<IpChange> diff_address_sets(const AddressSet& before, const AddressSet& after);

class IpWatcher {
 public:
  virtual ~IpWatcher() = default;

  // Items in arrival order. The addresses present at creation are queued as "Up" events before
  // the watcher is handed out, so the first read finds them.
  virtual const rt::Channel<IpWatchItem>& items() const = 0;
};

// Registers for the operating system's notifications; the error is its text. Destroying the
// watcher unregisters and waits for a notification still being delivered.
Result<std::unique_ptr<IpWatcher>, std::string> create_ip_watcher();

}  // namespace korvel
