#pragma once
// Environment variables of this process set for one test and put back when it ends.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvel::test {

// Sets (or, with nullopt, removes) an environment variable of this process until the test ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
#ifdef _WIN32
    char old[4096];
    const DWORD length = GetEnvironmentVariableA(name_.c_str(), old, sizeof(old));
    if (length > 0 && length < sizeof(old)) old_ = std::string(old, length);
#else
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
#endif
    set(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // The process environment, which the transports read (names are not case-sensitive there).
    SetEnvironmentVariableA(name_.c_str(), value ? value->c_str() : nullptr);
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// None of the proxy variables that libcurl and the WinHTTP binding read, until the test ends.
class NoProxyVariables {
 public:
  NoProxyVariables() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

}  // namespace korvel::test
