#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

// WinHTTP's codes have their texts in winhttp.dll's table (or, where a system lacks them, the
// program's own), never the "FormatMessageW() returned error" stand-in.
TEST(TextOsErrorWindows, WinHttpCodesHaveTheirOwnTexts) {
  struct Case {
    unsigned long code;
    std::string expected_fragment;
  };
  const Case cases[] = {
      {12002, "timed out"},
      {12007, "resolved"},
      {12029, "connection"},
      {12999, "WinHTTP error"},
  };
  for (const auto& [code, fragment] : cases) {
    const std::string text = os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    EXPECT_TRUE(text.ends_with(suffix)) << text;
    EXPECT_EQ(text.find("FormatMessageW"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(fragment), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace korvel
