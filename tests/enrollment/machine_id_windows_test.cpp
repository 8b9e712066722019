// The machine id under Wine: the value the system keeps in its own (64-bit) registry view.

#include "enrollment/machine_id.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(MachineIdWindows, IsTheNativeViewsMachineGuid) {
  wchar_t buffer[128] = {};
  DWORD size = sizeof buffer;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                         RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size),
            ERROR_SUCCESS);
  std::string expected;
  for (const wchar_t* c = buffer; *c != L'\0'; ++c) expected += static_cast<char>(*c);  // hex digits and dashes

  auto guid = read_machine_guid();
  ASSERT_TRUE(guid.ok()) << guid.error();
  EXPECT_EQ(*guid, trim_machine_guid(expected));
  EXPECT_EQ(guid->size(), 36u);
}

}  // namespace
}  // namespace korvel
