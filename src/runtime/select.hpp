#pragma once
// The one select of the runtime: waits until one of several branches is ready and says which.
//
// A branch is a `Ready`, a readiness wait that only the runtime's primitives hand out (a channel
// holding an item, a watch changed since a version, a raised shutdown, a reached deadline, a
// finished task). Waiting on it takes nothing and marks nothing, so a branch that loses costs
// nothing: the caller takes the item or marks the version seen after the select has returned.
// A consuming wait, or any other awaitable, cannot be a branch.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace korvel::rt {

namespace detail {
class ReadySource;
struct ReadyAccess;
}  // namespace detail

class Ready {
 public:
  // Looks without waiting; like the wait, it takes nothing.
  bool ready_now() const;

 private:
  friend struct detail::ReadyAccess;
  explicit Ready(std::shared_ptr<detail::ReadySource> source) : source_(std::move(source)) {}
  std::shared_ptr<detail::ReadySource> source_;
};

// The index in `branches` of a ready branch. The branches are first looked at in a rotation that
// starts at a random one, so when several are ready at once none has priority; only when none is
// ready does it wait, and then the first to become ready wins. A cancelled select throws
// operation_aborted and leaves nothing registered. A select whose clock or io_context goes away
// while it waits is abandoned as a sleep is: it never returns, and its coroutine is destroyed.
// Pass the branches as a named value: g++ 12 miscompiles a temporary of class type passed as an
// argument inside a co_await expression.
asio::awaitable<std::size_t> select(std::vector<Ready> branches);

}  // namespace korvel::rt
