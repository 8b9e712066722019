#include "common/unique_handle.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvel {
namespace {

std::vector<int> closed;

struct CountingTraits {
  using handle_type = int;
  static constexpr int empty() noexcept { return 0; }
  static void close(int handle) noexcept { closed.push_back(handle); }
};
using Counted = UniqueHandle<CountingTraits>;

TEST(UniqueHandle, ReleasesEachHandleExactlyOnce) {
  closed.clear();
  {
    Counted a(1);
    Counted b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 1);
    Counted c(2);
    c = std::move(b);  // 2 goes, 1 moves over
    EXPECT_EQ(closed, std::vector<int>{2});
    *c.put() = 3;  // 1 goes before the slot is handed out
    EXPECT_EQ(closed, (std::vector<int>{2, 1}));
    Counted d(4);
    EXPECT_EQ(d.release(), 4);  // given up, never released here
    Counted empty;
    empty.reset();
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1, 3}));
}

}  // namespace
}  // namespace korvel
