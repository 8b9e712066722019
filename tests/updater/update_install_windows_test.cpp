// Starting the installer through the real shell: a stand-in installer beside the test binary
// records the command line it was given.

#include "updater/installer_launch.hpp"
#include "updater/update_facility.hpp"

#include "common/os_error.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "support/log_capture.hpp"
#include "support/msi_property_reader.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path recorder_exe() {
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  return fs::path(self).parent_path() / L"korvel-record-command-line.exe";
}

// Read as raw bytes, because the record file holds UTF-16 text.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets KORVEL_RECORD_FILE for the processes started while it lives.
class Recording {
 public:
  // Processes started after this inherit the variable, so the recorder writes to file_. The
  // destructor removes the variable (nullptr deletes it), so it does not leak into later tests.
  explicit Recording(fs::path file) : file_(std::move(file)) {
    SetEnvironmentVariableW(L"KORVEL_RECORD_FILE", file_.c_str());
  }
  ~Recording() { SetEnvironmentVariableW(L"KORVEL_RECORD_FILE", nullptr); }

  // The recorder's own path and its arguments after the program, as the system splits them.
  bool wait(fs::path& program, std::vector<std::string>& args) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(file_)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(50ms);
    }
    const std::string bytes = read_bytes(file_);
    // The bytes are read back as wchar_t. The first L'\n' separates the recorder's path from its
    // command line, and the recorder writes no other newline before it.
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    const auto newline = text.find(L'\n');
    program = text.substr(0, newline);
    const std::wstring command_line = text.substr(newline + 1);
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(command_line.c_str(), &count);
    // Index 0 of the split is the program name, so only the arguments after it are returned. The
    // loop also guards against a null result.
    for (int i = 1; argv && i < count; ++i) args.push_back(from_wide(argv[i]));
    LocalFree(argv);
    return true;
  }

 private:
  fs::path file_;
};

// Arguments with blanks, an embedded quote and an installer-style "/S", to show the quoting
// survives the trip through the shell.
const std::vector<std::string> kOwnArgs = {"install", "--enrollment-key", "key with blanks", "--user-email",
                                           "quote\"d@example.com", "/S"};

TEST(UpdateInstallWindows, TheShellStartsTheInstallerWithThePassiveArguments) {
  testing::TempDir dir;
  const fs::path installer = dir.path() / L"folder with blanks" / L"installer.exe";
  fs::create_directories(installer.parent_path());
  fs::copy_file(recorder_exe(), installer);
  Recording recording(dir.path() / L"record.bin");

  const std::string parameters =
      installer_parameters(InstallerKind::Nsis, InstallMode::Passive, from_wide(installer.wstring()), kOwnArgs);
  auto started = shell_open(installer, parameters);
  ASSERT_TRUE(started.ok()) << started.error();

  fs::path program;
  std::vector<std::string> args;
  ASSERT_TRUE(recording.wait(program, args));
  // equivalent rather than ==, because the path the recorder reports may be spelled differently
  // from installer.
  EXPECT_TRUE(fs::equivalent(program, installer));
  std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
  expected.insert(expected.end(), kOwnArgs.begin(), kOwnArgs.end());
  EXPECT_EQ(args, expected);
}

TEST(UpdateInstallWindows, AVerifiedExecutableIsWrittenStartedAndTheProcessEnds) {
  testing::TempDir dir;
  Recording recording(dir.path() / L"record.bin");
  int cleanups = 0;
  std::vector<int> exits;
  UpdateFacilitySettings settings;
  // Element 0 is the program's own path. Only "install" is expected after "/ARGS", so the path is
  // not passed on.
  settings.program_args = {"C:\\Program Files\\Korvel Companion\\korvel-companion.exe", "install"};
  settings.cleanup = [&] { ++cleanups; };
  settings.exit_process = [&](int code) {
    // The exit callback checks that cleanup already ran exactly once, so clean-up precedes ending
    // the process.
    EXPECT_EQ(cleanups, 1);  // the clean-up comes first
    exits.push_back(code);
  };

  // The recorder's own bytes serve as the package, so whatever the facility starts records its
  // command line.
  auto installed = install_update_package(read_bytes(recorder_exe()), settings);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(exits, std::vector<int>{0});

  fs::path program;
  std::vector<std::string> args;
  ASSERT_TRUE(recording.wait(program, args));
  EXPECT_EQ(program.filename(), L"installer.exe");
  EXPECT_EQ(args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "install"}));
  // In a fresh folder of its own under the temporary folder.
  const fs::path parent = (program.parent_path().parent_path() / "").lexically_normal();
  const fs::path temp = (fs::temp_directory_path() / "").lexically_normal();
  EXPECT_EQ(_wcsicmp(parent.c_str(), temp.c_str()), 0) << program.string() << " vs " << temp.string();
  EXPECT_EQ(program.parent_path().filename().string().rfind("korvel-update-", 0), 0u);
  std::error_code ec;
  // The process did not really end, so the test removes the installer's folder itself.
  fs::remove_all(program.parent_path(), ec);
}

TEST(UpdateInstallWindows, AFailedStartIsAFailureAndTheProgramStays) {
  int cleanups = 0;
  int exits = 0;
  fs::path written;
  UpdateFacilitySettings settings;
  settings.cleanup = [&] { ++cleanups; };
  settings.exit_process = [&](int) { ++exits; };
  // launch is replaced so nothing starts. It records where the package was written and fails.
  settings.launch = [&](const fs::path& program, const std::string&) -> Result<void, std::string> {
    written = program;
    return fail(std::string("failed to start the installer: refused"));
  };
  auto installed = install_update_package("MZ tiny", settings);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "failed to start the installer: refused");
  EXPECT_EQ(cleanups, 0);
  EXPECT_EQ(exits, 0);
  // On a failed start neither cleanup nor exit runs, and the folder the package was written to has
  // been removed.
  EXPECT_FALSE(fs::exists(written.parent_path()));  // the temporary folder is gone again

  auto missing = shell_open(fs::temp_directory_path() / L"no-such-installer-here.exe", "/P");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("failed to start the installer: "), std::string::npos);
}

TEST(UpdateInstallWindows, KindsAndMsiexec) {
  UpdateFacilitySettings settings;
  settings.exit_process = [](int) { ADD_FAILURE() << "must not end"; };
  std::vector<std::pair<fs::path, std::string>> launched;
  settings.launch = [&](const fs::path& program, const std::string& parameters) -> Result<void, std::string> {
    launched.emplace_back(program, parameters);
    return fail(std::string("stop here"));
  };
  // A package starting "GIF89a" matches neither accepted kind, so it is refused before launch is
  // called.
  auto garbage = install_update_package("GIF89a", settings);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), "invalid updater binary format");
  EXPECT_TRUE(launched.empty());

  // A package starting with these eight bytes is taken as an MSI. It is launched through msiexec,
  // with /passive and the written file named installer.msi.
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest";
  EXPECT_FALSE(install_update_package(msi, settings).ok());
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].first, msiexec_path().value());
  EXPECT_NE(launched[0].second.find("/passive"), std::string::npos);
  EXPECT_NE(launched[0].second.find("installer.msi"), std::string::npos);

  // The msiexec path must be absolute inside the system folder, so it is never looked up through
  // the search path.
  const fs::path msiexec = msiexec_path().value();
  EXPECT_TRUE(msiexec.is_absolute());
  EXPECT_EQ(_wcsicmp(msiexec.filename().c_str(), L"msiexec.exe"), 0);
  EXPECT_EQ(_wcsicmp(msiexec.parent_path().filename().c_str(), L"system32"), 0);
}

// The installer relaunches the program with what msiexec kept of LAUNCHAPPARGS as its command-line
// tail: the program, splitting it as every Windows program does, gets its arguments back whole.
TEST(UpdateInstallWindows, MsiRelaunchArgumentsReachTheProgramWhole) {
  // Hard cases for quoting: a trailing backslash, embedded quotes, an empty argument, a blank
  // after "=", doubled backslashes, and a backslash before a quote.
  const std::vector<std::string> own_args = {"C:\\dir with blank\\", "install", "key with \"quotes\"", "",
                                             "-d=C:\\a b\\", "--user-email=Ann Lee", "tail\\\\", "\\\""};
  const std::string parameters =
      installer_parameters(InstallerKind::Msi, InstallMode::Passive, "C:\\t\\setup.msi", own_args);
  // msi_property_value gives the value msiexec keeps for LAUNCHAPPARGS from the parameters.
  const auto value = testing_support::msi_property_value(parameters, "LAUNCHAPPARGS");
  ASSERT_TRUE(value.has_value()) << parameters;

  // The system's own splitter, on the tail after a program name.
  int count = 0;
  // The splitter takes the first token as the program name, so a dummy name is put in front and
  // index 0 is skipped below.
  const UniqueLocalMemory<LPWSTR> argv(CommandLineToArgvW((L"program " + to_wide(*value)).c_str(), &count));
  ASSERT_TRUE(argv);
  std::vector<std::string> split;
  for (int i = 1; i < count; ++i) split.push_back(from_wide(argv.get()[i]));
  EXPECT_EQ(split, own_args) << parameters;

  // And a real relaunch through the shell, as the installer does it.
  testing::TempDir dir;
  const fs::path program = dir.path() / L"Korvel Companion" / L"korvel-companion.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(recorder_exe(), program);
  Recording recording(dir.path() / L"record.bin");
  // The value is passed as the parameter string, as the installer does when it relaunches the
  // program.
  auto started = shell_open(program, *value);
  ASSERT_TRUE(started.ok()) << started.error();
  fs::path recorded;
  std::vector<std::string> args;
  ASSERT_TRUE(recording.wait(recorded, args));
  EXPECT_EQ(args, own_args);
}

// A start the shell refuses says why in the system's words, not with the shell's own small codes
// read as system errors.
TEST(UpdateInstallWindows, ARefusedStartSaysWhy) {
  testing::TempDir dir;
  // A file type expected to have no handler, so the shell cannot open it.
  const fs::path unassociated = dir.path() / L"installer.korvelnoassociation";
  std::ofstream(unassociated, std::ios::binary) << "not a program";
  auto refused = shell_open(unassociated, "/P");
  ASSERT_FALSE(refused.ok());
  // Windows finds no handler; Wine tries to run the file as a program and says why that failed.
  const std::string prefix = "failed to start the installer: ";
  // Either system text is accepted, but it must be a system error text rather than the shell's own
  // small return codes.
  EXPECT_THAT(refused.error(), ::testing::AnyOf(prefix + os_error_text(ERROR_NO_ASSOCIATION),
                                                prefix + os_error_text(ERROR_BAD_EXE_FORMAT)));

  auto missing = shell_open(dir.path() / L"no-such-installer.exe", "/P");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "failed to start the installer: " + os_error_text(ERROR_FILE_NOT_FOUND));
}

// Stand-ins for GetSystemDirectoryW.
UINT WINAPI system_directory_denied(LPWSTR, UINT) {
  // Fails as the real call does: returns 0 with the reason in the last error.
  SetLastError(ERROR_ACCESS_DENIED);
  return 0;
}
UINT WINAPI system_directory_long(LPWSTR buffer, UINT size) {
  const std::wstring dir = L"C:\\" + std::wstring(400, L'w') + L"\\System32";
  // Like the real call: if the buffer is too small, it returns the size needed including the
  // terminator; otherwise it copies and returns the length without it.
  if (size <= dir.size()) return static_cast<UINT>(dir.size() + 1);
  std::copy(dir.begin(), dir.end(), buffer);
  buffer[dir.size()] = L'\0';
  return static_cast<UINT>(dir.size());
}
// Always asks for 10 more than offered, so no buffer ever fits. msiexec_path_from must give up
// with ERROR_INSUFFICIENT_BUFFER.
UINT WINAPI system_directory_growing(LPWSTR, UINT size) { return size + 10; }

TEST(UpdateInstallWindows, AnUnreadableSystemFolderSaysWhy) {
  auto denied = msiexec_path_from(&system_directory_denied);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), os_error_text(ERROR_ACCESS_DENIED));

  auto grown = msiexec_path_from(&system_directory_growing);
  ASSERT_FALSE(grown.ok());
  EXPECT_EQ(grown.error(), os_error_text(ERROR_INSUFFICIENT_BUFFER));

  // The 400-character folder is longer than MAX_PATH, so a fixed buffer cannot hold it. The call
  // must retry with the size reported and then append msiexec.exe.
  auto long_path = msiexec_path_from(&system_directory_long);
  ASSERT_TRUE(long_path.ok()) << long_path.error();
  EXPECT_EQ(long_path->wstring(), L"C:\\" + std::wstring(400, L'w') + L"\\System32\\msiexec.exe");
}

}  // namespace
}  // namespace korvel
