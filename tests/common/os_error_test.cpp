#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace korvel {
namespace {

TEST(TextOsError, MessageThenCodeWithoutLineBreak) {
  // 2 is "file not found" both as a Win32 error and as errno.
  const std::string text = os_error_text(2);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  const std::string message = text.substr(0, text.size() - std::string(" (os error 2)").size());
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
  EXPECT_NE(message.back(), ' ');
  std::string lower = message;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("file"), std::string::npos) << text;  // "File not found." / "No such file ..."
}

TEST(TextOsError, UnknownCodeStillNamesTheCode) {
  const std::string text = os_error_text(987654);
  EXPECT_TRUE(text.ends_with(" (os error 987654)")) << text;
}

}  // namespace
}  // namespace korvel
