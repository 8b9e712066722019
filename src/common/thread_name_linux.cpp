#include "common/thread_name.hpp"

#include <pthread.h>

#include <cstddef>

namespace korvel {
namespace {

// The kernel's limit (TASK_COMM_LEN) counts the terminating zero.
constexpr std::size_t kMaxNameBytes = 15;

}  // namespace

void set_current_thread_name(std::string_view name) {
  // A longer name makes the call fail outright, so cut it instead.
  const std::string cut(name.substr(0, kMaxNameBytes));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::optional<std::string> current_thread_name() {
  char buffer[kMaxNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

}  // namespace korvel
