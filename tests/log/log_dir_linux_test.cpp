/*
 * Checks on Linux that default_log_dir uses XDG_DATA_HOME only when it is an absolute path. When
 * that variable is unset, empty or relative, it falls back to HOME plus .local/share. It returns
 * an error when neither variable gives a base.
 */
#include "log/log_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvel::log {
namespace {

// Sets or removes an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // Saves the current value first, so the destructor can restore it exactly, including the unset
  // case; name_ keeps the caller's pointer, so the name must outlive the guard.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LogDirLinux, FollowsTheXdgDataHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: an error
  };
  const Case cases[] = {
      {"/data", "/home/u", "/data/com.korvel.companion/logs"},
      {nullptr, "/home/u", "/home/u/.local/share/com.korvel.companion/logs"},
      {"", "/home/u", "/home/u/.local/share/com.korvel.companion/logs"},
      {"relative/dir", "/home/u", "/home/u/.local/share/com.korvel.companion/logs"},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Both variables are set for every case, so nothing leaks from the previous case; the guards
    // restore in reverse order when each iteration ends.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto dir = default_log_dir();
    if (c.expected) {
      ASSERT_TRUE(dir) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_FALSE(dir);
    }
  }
}

}  // namespace
}  // namespace korvel::log
