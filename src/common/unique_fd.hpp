#pragma once
// An owned POSIX file descriptor (sockets, pipes, eventfds, netlink).

#include "common/unique_handle.hpp"

#include <unistd.h>

namespace korvel {

struct FdTraits {
  using handle_type = int;
  static constexpr int empty() noexcept { return -1; }
  static void close(int fd) noexcept { ::close(fd); }
};
using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace korvel
