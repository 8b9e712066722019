#include "ip_monitor/ip_watcher.hpp"

#include "ip_monitor/print.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace korvel {
namespace {

// The platform's watcher: registers for the notifications, lists the addresses present at creation
// and unregisters (on Linux: joins its reader thread). Wine may report only a few adapters; what
// was listed is printed.
TEST(IpMonitorWatcher, RealWatcherListsTheAddressesPresentAtCreation) {
  std::vector<std::string> seen;
  auto watcher = create_ip_watcher();
  ASSERT_TRUE(watcher) << watcher.error();
  while (auto item = (*watcher)->items().try_receive()) {
    ASSERT_TRUE(std::holds_alternative<IpChange>(*item)) << std::get<IpWatchError>(*item).text;
    const auto& change = std::get<IpChange>(*item);
    EXPECT_EQ(change.kind, IpChange::Kind::Up);
    seen.push_back(to_string(change));
  }
  std::cout << "[ info     ] addresses at start:";
  for (const auto& s : seen) std::cout << ' ' << s;
  std::cout << '\n';
  // A hang while releasing is a failure.
  watcher.value().reset();
}

}  // namespace
}  // namespace korvel
