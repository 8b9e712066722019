/*
 * Installs the crash handler first, then runs a requested child mode or else every Google Test.
 */
#include "support/child_process.hpp"
#include "support/crash_handler.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  korvel::testing::install_crash_handler();
  if (auto code = korvel::testing::run_child_mode(argc, argv)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
