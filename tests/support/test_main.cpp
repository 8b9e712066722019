#include "support/child_process.hpp"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (auto code = korvel::testing::run_child_mode(argc, argv)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
