/*
 * Checks against the real current-user registry that enable_autostart stores the quoted command as
 * a string under Run, and a 12-byte binary mark under StartupApproved. The key is created first,
 * because a fresh Wine prefix lacks it.
 */
#include "lib/autostart.hpp"

#include "common/wide.hpp"
#include "common/win32_handle.hpp"

#include <gtest/gtest.h>
#include <windows.h>

namespace korvel {
namespace {

// Explorer keeps a StartupApproved key on Windows 10 and 11; a fresh Wine prefix has none.
TEST(AutostartWindows, MarksTheEntryEnabledWhereExplorerKeepsApprovals) {
  UniqueRegKey key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(kStartupApprovedKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, key.put(), nullptr),
            ERROR_SUCCESS);
  // The handle is closed at once, since only the key's existence matters to enable_autostart.
  key.reset();

  ASSERT_TRUE(enable_autostart(user_registry(), "C:\\Program Files\\Korvel Companion\\korvel-companion.exe").ok());

  wchar_t data[512];
  // The size is in bytes: 512 wide characters give 1024.
  DWORD size = sizeof data;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, to_wide(kRunKey).c_str(), to_wide(autostart_value_name()).c_str(), RRF_RT_REG_SZ, nullptr,
                         data, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(data), L"\"C:\\Program Files\\Korvel Companion\\korvel-companion.exe\" ");

  BYTE mark[64];
  DWORD mark_size = sizeof mark;
  DWORD type = 0;
  // RRF_RT_ANY with a type out-parameter lets the test check the stored type instead of filtering
  // on it.
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, to_wide(kStartupApprovedKey).c_str(), to_wide(autostart_value_name()).c_str(),
                         RRF_RT_ANY, &type, mark, &mark_size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  ASSERT_EQ(mark_size, 12u);
  EXPECT_EQ(mark[0], 2);
  for (int i = 1; i < 12; ++i) EXPECT_EQ(mark[i], 0) << i;
}

}  // namespace
}  // namespace korvel
