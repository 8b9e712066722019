/*
 * Picks at random which of n select branches is looked at first.
 */
#include "runtime/fair_start.hpp"

#include <random>

namespace korvel::rt {

std::size_t fair_first_wait(std::size_t n) {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(engine);
}

}  // namespace korvel::rt
