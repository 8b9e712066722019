// The shipped program carries what file properties, inventory tools and the system's loader read
// from it: the version information and the application manifest.

#include "common/unique_handle.hpp"
#include "common/wide.hpp"
#include "support/child_process.hpp"

#include <windows.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace korvel {
namespace {

using UniqueModule = UniqueHandle<struct ModuleTraits>;
// Traits for UniqueHandle: a null module counts as empty, and a held one is released with
// FreeLibrary. The alias above names this type before its definition through the elaborated struct
// name.
struct ModuleTraits {
  using handle_type = HMODULE;
  static HMODULE empty() noexcept { return nullptr; }
  static void close(HMODULE module) noexcept { FreeLibrary(module); }
};

// The program is expected in the parent of the folder holding this test executable.
std::filesystem::path program_path() {
  return korvel::testing::self_path().parent_path().parent_path() / "korvel-companion.exe";
}

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring path = program_path().wstring();
    DWORD ignored = 0;
    // A size of 0 means there is no version resource or the call failed; the second argument is
    // written but not used.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << "no version information in " << program_path().string() << ", error " << GetLastError();
    block_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block_.data())) << GetLastError();
  }

  // A text value of the US English, Unicode string table.
  std::string text(const wchar_t* name) {
    void* value = nullptr;
    UINT chars = 0;
    // The block key's last four hex digits, 04B0, are 1200, the code page that the Translation
    // check below expects.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    // chars counts the terminating NUL, which chars - 1 drops; a missing or empty value returns
    // "(none)", so the comparison fails and shows that.
    if (!VerQueryValueW(block_.data(), query.c_str(), &value, &chars) || chars == 0) return "(none)";
    return from_wide(std::wstring(static_cast<const wchar_t*>(value), chars - 1));
  }

  std::vector<unsigned char> block_;
};

TEST_F(ProgramResources, VersionIsTheProductVersion) {
  void* value = nullptr;
  UINT bytes = 0;
  ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\", &value, &bytes));
  ASSERT_EQ(bytes, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 2u);
  EXPECT_EQ(fixed->dwFileVersionLS, 1u << 16);
  EXPECT_EQ(fixed->dwProductVersionMS, (1u << 16) | 2u);
  EXPECT_EQ(fixed->dwProductVersionLS, 1u << 16);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  EXPECT_EQ(text(L"ProductVersion"), "1.2.1");
  EXPECT_EQ(text(L"FileVersion"), "1.2.1");
  EXPECT_EQ(text(L"ProductName"), "Korvel Companion");
  EXPECT_EQ(text(L"FileDescription"), "Korvel Companion");
  EXPECT_EQ(text(L"OriginalFilename"), "korvel-companion.exe");

  // The language and code page the string table above is filed under.
  ASSERT_TRUE(VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", &value, &bytes));
  // One translation: a language WORD followed by a code page WORD.
  ASSERT_EQ(bytes, 4u);
  const auto* translation = static_cast<const WORD*>(value);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);
}

// The loader reads the manifest of an executable from RT_MANIFEST resource 1.
TEST(ProgramManifest, RunsAsInvokerPerMonitorAwareOnWindows10And11) {
  // Loaded only as data and as an image resource, so none of the program's code runs and its
  // dependencies are not loaded.
  UniqueModule module(
      LoadLibraryExW(program_path().wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module) << GetLastError();
  // 24 is RT_MANIFEST's number.
  HRSRC found = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no RT_MANIFEST 1, error " << GetLastError();
  HGLOBAL loaded = LoadResource(module.get(), found);
  ASSERT_NE(loaded, nullptr) << GetLastError();
  const DWORD size = SizeofResource(module.get(), found);
  // Resource data carries no terminator, so the size bounds the string.
  const std::string manifest(static_cast<const char*>(LockResource(loaded)), size);

  // Exact substrings: attribute order, quotes and spacing in the manifest must match.
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("version=\"1.2.1.0\""), std::string::npos) << manifest;
}

}  // namespace
}  // namespace korvel
