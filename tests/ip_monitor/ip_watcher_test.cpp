#include "ip_monitor/ip_watcher.hpp"

#include "ip_monitor/print.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace korvel {
namespace {

IpAddress v6(std::array<std::uint16_t, 8> groups) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 8; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    b[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return IpAddress::v6(b);
}

TEST(IpMonitorAddressText, Ipv6FollowsRfc5952) {
  struct Case {
    std::array<std::uint16_t, 8> groups;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0xfe80, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
      {{0x2001, 0x0db8, 0, 0, 0, 0xff00, 0x0042, 0x8329}, "2001:db8::ff00:42:8329"},
      // Upper-case input digits come out lower case; leading zeros of a group are dropped.
      {{0x2001, 0x0DB8, 0x000A, 0x00BC, 0x0DEF, 0xABCD, 0x0001, 0x0010}, "2001:db8:a:bc:def:abcd:1:10"},
      // A single zero group is never shortened.
      {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
      // Equal runs: the first one is shortened.
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      // The longer run wins even when it comes later.
      {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{1, 0, 0, 2, 0, 0, 0, 0}, "1:0:0:2::"},
      {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
      {{0, 1, 0, 1, 0, 1, 0, 1}, "0:1:0:1:0:1:0:1"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
      {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // IPv4-mapped addresses keep the embedded IPv4 address in dotted form.
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
      // Other embeddings are plain IPv6.
      {{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::c000:201"},
      {{0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0201}, "64:ff9b::c000:201"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(v6(c.groups)), c.text);
}

TEST(IpMonitorAddressText, Ipv4IsDottedDecimal) {
  EXPECT_EQ(to_string(IpAddress::v4({0, 0, 0, 0})), "0.0.0.0");
  EXPECT_EQ(to_string(IpAddress::v4({192, 168, 1, 20})), "192.168.1.20");
  EXPECT_EQ(to_string(IpAddress::v4({255, 255, 255, 255})), "255.255.255.255");
}

TEST(IpMonitorAddressText, EventTextNamesKindAddressAndPrefix) {
  EXPECT_EQ(to_string(IpChange{IpChange::Kind::Up, {IpAddress::v4({192, 168, 1, 20}), 24}}),
            "Up(192.168.1.20/24)");
  EXPECT_EQ(to_string(IpChange{IpChange::Kind::Down, {v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 64}}),
            "Down(fe80::1/64)");
  EXPECT_EQ(to_string(IpChange{IpChange::Kind::Up, {IpAddress::v6({}), 0}}), "Up(::/0)");
  EXPECT_EQ(to_string(IpChange{IpChange::Kind::Up, {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128}}), "Up(::1/128)");
}

TEST(IpMonitorAddressDiff, ReportsLeftThenCameAndKeysOnAddressAndPrefix) {
  const InterfaceAddress a{IpAddress::v4({10, 0, 0, 1}), 8};
  const InterfaceAddress a_other_prefix{IpAddress::v4({10, 0, 0, 1}), 24};
  const InterfaceAddress b{v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 64};
  const InterfaceAddress c{IpAddress::v4({192, 168, 1, 20}), 24};
  // The same bytes as IPv4 and as the start of an IPv6 address are different addresses.
  const InterfaceAddress v6_like_a{IpAddress::v6({10, 0, 0, 1}), 8};

  EXPECT_TRUE(diff_address_sets({a, b}, {a, b}).empty());
  EXPECT_EQ(diff_address_sets({}, {a, c}),
            (std::vector<IpChange>{{IpChange::Kind::Up, a}, {IpChange::Kind::Up, c}}));
  EXPECT_EQ(diff_address_sets({a, b}, {b, c}),
            (std::vector<IpChange>{{IpChange::Kind::Down, a}, {IpChange::Kind::Up, c}}));
  EXPECT_EQ(diff_address_sets({a}, {a_other_prefix}),
            (std::vector<IpChange>{{IpChange::Kind::Down, a}, {IpChange::Kind::Up, a_other_prefix}}));
  EXPECT_EQ(diff_address_sets({a}, {v6_like_a}),
            (std::vector<IpChange>{{IpChange::Kind::Down, a}, {IpChange::Kind::Up, v6_like_a}}));
  // IPv4 addresses sort before IPv6 ones.
  EXPECT_EQ(diff_address_sets({b, c}, {}),
            (std::vector<IpChange>{{IpChange::Kind::Down, c}, {IpChange::Kind::Down, b}}));
}

}  // namespace
}  // namespace korvel
