#pragma once
// An owned POSIX file descriptor (sockets, pipes, eventfds, netlink), and the other things the
// C library hands out to be freed.

#include "common/unique_handle.hpp"

#include <ifaddrs.h>
#include <unistd.h>

namespace korvel {

struct FdTraits {
  using handle_type = int;
  static constexpr int empty() noexcept { return -1; }
  static void close(int fd) noexcept { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

// The interface address list of getifaddrs.
struct IfAddrsTraits {
  using handle_type = ifaddrs*;
  static constexpr ifaddrs* empty() noexcept { return nullptr; }
  static void close(ifaddrs* list) noexcept { freeifaddrs(list); }
};
using UniqueIfAddrs = UniqueHandle<IfAddrsTraits>;

}  // namespace korvel
