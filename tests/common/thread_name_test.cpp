/*
 * Checks that a name set on a thread reads back on that same thread, with the length limit that
 * applies on each platform.
 */
#include "common/thread_name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace korvel {
namespace {

// Each name is set on a fresh thread so the runner's own thread keeps its name. The set and the
// read happen inside the lambda because both act on the calling thread, and join() makes sure seen
// is written before it is returned.
std::optional<std::string> name_seen_by_a_thread_named(const std::string& name) {
  std::optional<std::string> seen;
  std::thread([&] {
    set_current_thread_name(name);
    seen = current_thread_name();
  }).join();
  return seen;
}

TEST(ThreadName, ReadsBackWhatWasSet) {
  // A nullopt from current_thread_name() means names cannot be read here, so the test is skipped
  // rather than failed.
  if (!current_thread_name()) GTEST_SKIP() << "this system cannot read thread names";
  struct Case {
    std::string name;
    std::string seen_here;
  };
#ifdef _WIN32
  const std::string long_name_seen = "korvel-a-rather-long-thread-name";
#else
  // Linux keeps 15 bytes; a longer name is cut rather than refused.
  const std::string long_name_seen = "korvel-a-rather";
#endif
  const Case cases[] = {
      {"korvel-ipwatch", "korvel-ipwatch"},
      {"korvel-block-64", "korvel-block-64"},
      {"korvel-a-rather-long-thread-name", long_name_seen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name_seen_by_a_thread_named(c.name), std::optional<std::string>(c.seen_here)) << c.name;
  }
}

}  // namespace
}  // namespace korvel
