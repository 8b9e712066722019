// Taking the installer out of ZIP packages made here with minizip's own writer.

#include "updater/zip_installer.hpp"

#include "support/log_capture.hpp"

#include <minizip/zip.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// A ZIP of (name, content) entries, deflated, as bytes.
std::vector<std::uint8_t> make_zip(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Every call writes the same temporary name in the given folder; APPEND_STATUS_CREATE makes a
  // fresh archive each time, and the file is removed before returning.
  const fs::path file = dir / "made.zip";
  zipFile zip = zipOpen64(file.string().c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  // EXPECT_NE only records the failure, so the helper returns no bytes here instead of handing a
  // null handle to the minizip calls below.
  if (!zip) return {};
  for (const auto& [name, content] : entries) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION, 0),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  }
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this a vector built from the stream
  // rather than a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Only the bytes are used, so the file is removed and the work folder stays empty between cases.
  fs::remove(file);
  return bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Each file and each subfolder found at any depth adds its own filename, so a created subfolder
  // would show up in the result.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

TEST(ZipInstaller, TakesTheFirstInstallerEntryUnderAFixedName) {
  testing::TempDir work;
  // The content is 100,002 bytes, below the 1 << 20 (1,048,576) byte limit passed to the
  // extractor.
  const std::string installer = "MZ" + std::string(100'000, 'x');
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    InstallerKind kind;
    std::string file;
  };
  // In the first case the .EXE inside "bundle/" comes before "second.exe", so it is the one
  // expected out, under the name installer.exe; the upper-case extension must still be recognised.
  const std::vector<Case> cases = {
      {{{"readme.txt", "hello"}, {"bundle/Korvel Companion_1.3.0_x64-setup.EXE", installer}, {"second.exe", "MZ2"}},
       InstallerKind::Nsis, "installer.exe"},
      {{{"Korvel Companion_1.3.0_x64_en-US.msi", installer}}, InstallerKind::Msi, "installer.msi"},
  };
  for (const auto& c : cases) {
    testing::TempDir out;
    const auto zip = make_zip(work.path(), c.entries);
    auto extracted = extract_zip_installer(zip, out.path(), 1 << 20);
    ASSERT_TRUE(extracted.ok()) << extracted.error();
    EXPECT_EQ(extracted->kind, c.kind);
    // The output name is fixed by the kind, whatever the entry's name or folder was.
    EXPECT_EQ(extracted->path, out.path() / c.file);
    EXPECT_EQ(read_file(extracted->path), installer);
    // Only the installer comes out.
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{c.file});
  }
}

TEST(ZipInstaller, Rejections) {
  testing::TempDir work;
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {{{"readme.txt", "hello"}, {"setup.dll", "MZ"}}, "binary for the current target not found in the archive"},
      {{{"../evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"a/../../evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"a\\..\\..\\evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"/tmp/evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"\\evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"C:\\Windows\\evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"c:evil.exe", "MZ"}}, "unsafe entry name"},
      {{{"setup.exe:stream", "MZ"}}, "unsafe entry name"},
      {{{"big.exe", std::string(5000, 'b')}}, "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // The last entry name labels any failure, so a failing case can be told apart.
    SCOPED_TRACE(c.entries.back().first);
    testing::TempDir out;
    const auto zip = make_zip(work.path(), c.entries);
    // The limit here is 4096, so the 5000-byte "big.exe" entry must be refused.
    auto extracted = extract_zip_installer(zip, out.path(), 4096);
    ASSERT_FALSE(extracted.ok());
    EXPECT_NE(extracted.error().find(c.error_part), std::string::npos) << extracted.error();
    // Nothing was written beside or above the folder.
    EXPECT_FALSE(fs::exists(out.path().parent_path() / "evil.exe"));
    EXPECT_FALSE(fs::exists(work.path() / "evil.exe"));
  }
  // Starts with the ZIP local file header signature but is cut short, so it must fail rather than
  // read past the end.
  const std::vector<std::uint8_t> not_zip = {'P', 'K', 3, 4, 0, 0, 0};
  testing::TempDir out;
  EXPECT_FALSE(extract_zip_installer(not_zip, out.path(), 4096).ok());
}

TEST(ZipInstaller, SafeEntryNames) {
  // Dots count as unsafe only when ".." is a whole path component; "a..b.exe" and "..a/" pass.
  for (const char* safe : {"setup.exe", "dir/setup.exe", "dir\\setup.exe", "a..b.exe", "..a/setup.exe", "v1.2../x.exe"}) {
    EXPECT_TRUE(is_safe_entry_name(safe)) << safe;
  }
  // Empty names, ".." components under either separator, leading separators, UNC paths and any
  // colon (drive prefixes and "x:y") are all refused.
  for (const char* unsafe : {"", "..", "../x", "x/..", "x/../y", "x\\..\\y", "/x", "\\x", "C:x", "C:\\x", "x:y", "//server/x"}) {
    EXPECT_FALSE(is_safe_entry_name(unsafe)) << unsafe;
  }
}

}  // namespace
}  // namespace korvel
