#include "ip_monitor/ip_watcher.hpp"

#include "common/unique_fd.hpp"

#include "ip_monitor/print.hpp"
#include "support/pool_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

namespace korvel {
namespace {

// glibc's inet_ntop follows RFC 5952 except for the deprecated IPv4-compatible form, which it
// writes in mixed notation: compare on many addresses rich in zero groups, that form left out.
TEST(IpMonitorAddressText, Ipv6MatchesInetNtop) {
  std::mt19937 engine(5952);
  int compared = 0;
  for (int n = 0; n < 20000; ++n) {
    std::array<std::uint8_t, 16> b{};
    for (std::size_t g = 0; g < 8; ++g) {
      const auto roll = engine() % 4;
      const std::uint16_t value = roll < 2    ? 0
                                  : roll == 2 ? static_cast<std::uint16_t>(engine() % 16)
                                              : static_cast<std::uint16_t>(engine());
      b[2 * g] = static_cast<std::uint8_t>(value >> 8);
      b[2 * g + 1] = static_cast<std::uint8_t>(value & 0xff);
    }
    if (n % 50 == 0) b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, b[12], b[13], b[14], b[15]};
    const bool v4_compatible = std::all_of(b.begin(), b.begin() + 12, [](std::uint8_t x) { return x == 0; }) &&
                               (b[12] != 0 || b[13] != 0);
    if (v4_compatible) continue;
    char text[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), text, sizeof text), nullptr);
    ASSERT_EQ(to_string(IpAddress::v6(b)), text);
    ++compared;
  }
  EXPECT_GT(compared, 15000);
}

// Adds or removes an IPv4 address on the calling thread's network namespace; 0 or the errno.
int change_address(bool add, unsigned ifindex, std::array<std::uint8_t, 4> address, std::uint8_t prefix) {
  const UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return errno;
  const int fd = socket.get();
  struct {
    nlmsghdr header;
    ifaddrmsg body;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = add ? RTM_NEWADDR : RTM_DELADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
  request.body.ifa_family = AF_INET;
  request.body.ifa_prefixlen = prefix;
  request.body.ifa_index = ifindex;
  for (const unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(attribute), address.data(), 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }
  int result = 0;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    result = errno;
  } else {
    alignas(nlmsghdr) char reply[4096];
    const auto n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      result = errno;
    } else {
      const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
      if (header->nlmsg_type == NLMSG_ERROR)
        result = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    }
  }
  return result;
}

// In a network namespace of its own (root only), an address added and removed comes out as one
// "Up" and one "Down" event, and nothing else.
TEST(IpMonitorWatcher, RealWatcherReportsAnAddressAddedAndRemoved) {
  std::string skip, failure;
  std::vector<IpWatchItem> items;
  std::thread worker([&] {
    // A network namespace belongs to the thread that enters it; the watcher's reader inherits it.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace of our own: ") + std::strerror(errno);
      return;
    }
    auto watcher = create_ip_watcher();
    if (!watcher) {
      failure = watcher.error();
      return;
    }
    const auto& channel = (*watcher)->items();
    while (channel.try_receive()) {
    }
    const unsigned lo = if_nametoindex("lo");
    // Each change is awaited before the next is made, so the two cannot fall into one re-read.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (const bool add : {true, false}) {
            if (int rc = change_address(add, lo, {10, 9, 8, 7}, 24); rc != 0) {
              failure = std::string(add ? "adding: " : "removing: ") + std::strerror(rc);
              co_return;
            }
            auto item = co_await channel.receive();
            if (!item) co_return;
            items.push_back(std::move(*item));
          }
        },
        asio::detached);
    io.run_for(testing::kHangGuard);
    // Nothing else came: the test's own changes were the only ones.
    while (auto extra = channel.try_receive()) items.push_back(std::move(*extra));
  });
  worker.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(failure.empty()) << failure;
  const InterfaceAddress added{IpAddress::v4({10, 9, 8, 7}), 24};
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items, (std::vector<IpWatchItem>{IpChange{IpChange::Kind::Up, added},
                                             IpChange{IpChange::Kind::Down, added}}));
}

}  // namespace
}  // namespace korvel
