// Linux: a netlink socket subscribed to address changes wakes a reader thread, which re-reads the
// address list and reports the difference. Re-reading rather than trusting each message keeps
// lifetime refreshes (repeated RTM_NEWADDR for the same address) and lost messages out of the events.

#include "ip_monitor/ip_watcher.hpp"

#include "common/os_error.hpp"
#include "common/thread_name.hpp"
#include "common/unique_fd.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace korvel {

namespace {

std::uint8_t prefix_of(const sockaddr* mask, int family) {
  if (mask == nullptr) return family == AF_INET ? 32 : 128;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    size = 16;
  }
  unsigned bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<unsigned>(std::popcount(bytes[i]));
  return static_cast<std::uint8_t>(bits);
}

// The current addresses of every interface, or the errno of the failure.
Result<AddressSet, int> read_addresses() {
  UniqueIfAddrs list;
  if (getifaddrs(list.put()) != 0) return fail(errno);
  AddressSet set;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    const sockaddr* sa = entry->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      set.insert({IpAddress::v4(b), prefix_of(entry->ifa_netmask, AF_INET)});
    } else if (sa->sa_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      set.insert({IpAddress::v6(b), prefix_of(entry->ifa_netmask, AF_INET6)});
    }
  }
  return set;
}

class LinuxIpWatcher final : public IpWatcher {
 public:
  LinuxIpWatcher(UniqueFd netlink, UniqueFd stop, AddressSet initial)
      : netlink_(std::move(netlink)), stop_(std::move(stop)), known_(std::move(initial)) {
    for (const auto& change : diff_address_sets({}, known_)) items_.send(change);
    reader_ = std::thread([this] {
      set_current_thread_name("korvel-ipwatch");
      read_loop();
    });
  }

  ~LinuxIpWatcher() override {
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of a counter overflow; the reader wakes on it.
    [[maybe_unused]] const auto written = ::write(stop_.get(), &one, sizeof one);
    reader_.join();
  }

  const rt::Channel<IpWatchItem>& items() const override { return items_; }

 private:
  void read_loop() {
    for (;;) {
      pollfd fds[2] = {{netlink_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        items_.send(IpWatchError{last_os_error_text()});
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if (!consume_messages()) return;
      rescan();
    }
  }

  // Empties the socket; the messages only say that something changed. False on a fatal error.
  bool consume_messages() {
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
      const auto n = ::recv(netlink_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n >= 0) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      // Messages were dropped for a full socket buffer: the rescan catches up on all of them.
      if (errno == ENOBUFS) continue;
      items_.send(IpWatchError{last_os_error_text()});
      return false;
    }
  }

  void rescan() {
    auto current = read_addresses();
    if (!current) {
      items_.send(IpWatchError{os_error_text(static_cast<unsigned long>(current.error()))});
      return;
    }
    for (const auto& change : diff_address_sets(known_, *current)) items_.send(change);
    known_ = std::move(*current);
  }

  // Declared before the reader thread: the descriptors close only after the destructor has joined
  // it, so the thread never polls a closed (or reused) descriptor.
  UniqueFd netlink_;
  UniqueFd stop_;
  AddressSet known_;  // Only the reader thread touches it once running.
  rt::Channel<IpWatchItem> items_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<IpWatcher>, std::string> create_ip_watcher() {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!netlink) return fail(last_os_error_text());
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(netlink.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return fail(last_os_error_text());
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop) return fail(last_os_error_text());
  // Read after subscribing, so a change between the two still wakes the reader.
  auto initial = read_addresses();
  if (!initial) return fail(os_error_text(static_cast<unsigned long>(initial.error())));
  return std::unique_ptr<IpWatcher>(
      std::make_unique<LinuxIpWatcher>(std::move(netlink), std::move(stop), std::move(*initial)));
}

}  // namespace korvel
