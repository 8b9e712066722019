// The shell launch under Wine: what surrounds the shell call (the COM apartment, the error read),
// watched through a stand-in for ShellExecuteExW, and the real shell's failures.

#include "common/shell_launch_windows.hpp"

#include "common/os_error.hpp"
#include "support/log_capture.hpp"

#include <objbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace korvel {
namespace {

// What the stand-in saw during the call; one test at a time uses it.
struct Seen {
  bool called = false;
  HRESULT apartment_query = E_FAIL;
  APTTYPE apartment = APTTYPE_CURRENT;
  ULONG mask = 0;
  std::wstring verb;
  std::wstring file;
  std::wstring parameters;
  int show = -1;
  bool fail = false;
  DWORD fail_with = 0;        // the thread's error the failure leaves
  INT_PTR shell_code = 0;     // hInstApp on failure
};
Seen g_seen;

BOOL WINAPI stand_in(SHELLEXECUTEINFOW* info) {
  g_seen.called = true;
  APTTYPEQUALIFIER qualifier{};
  g_seen.apartment_query = CoGetApartmentType(&g_seen.apartment, &qualifier);
  g_seen.mask = info->fMask;
  g_seen.verb = info->lpVerb != nullptr ? info->lpVerb : L"";
  g_seen.file = info->lpFile != nullptr ? info->lpFile : L"";
  g_seen.parameters = info->lpParameters != nullptr ? info->lpParameters : L"";
  g_seen.show = info->nShow;
  if (!g_seen.fail) return TRUE;
  info->hInstApp = reinterpret_cast<HINSTANCE>(g_seen.shell_code);
  SetLastError(g_seen.fail_with);
  return FALSE;
}

// The first single-threaded apartment of a process is its "main" one; either is single-threaded.
APTTYPE kind_of(APTTYPE type) { return type == APTTYPE_MAINSTA ? APTTYPE_STA : type; }

// Runs `body` on a new thread, as a pool thread or the main thread would run the launch.
template <typename F>
void on_fresh_thread(F body) {
  std::thread thread(body);
  thread.join();
}

TEST(ShellLaunchWindows, AThreadWithoutComGetsAnApartmentForTheCallOnly) {
  g_seen = {};
  HRESULT after = E_FAIL;
  Result<void, std::string> launched;
  on_fresh_thread([&] {
    launched = shell_launch_through(&stand_in, L"C:\\t\\setup.exe", L"/P /R", ShellErrorUi::Suppressed);
    // Nothing of the call's apartment is left: this thread can still choose any kind.
    after = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(after)) CoUninitialize();
  });
  ASSERT_TRUE(launched.ok()) << launched.error();
  ASSERT_TRUE(g_seen.called);
  ASSERT_EQ(g_seen.apartment_query, S_OK);
  EXPECT_EQ(kind_of(g_seen.apartment), APTTYPE_STA);
  EXPECT_EQ(after, S_OK);
  EXPECT_EQ(g_seen.verb, L"open");
  EXPECT_EQ(g_seen.file, L"C:\\t\\setup.exe");
  EXPECT_EQ(g_seen.parameters, L"/P /R");
  EXPECT_EQ(g_seen.show, SW_SHOWNORMAL);
  EXPECT_EQ(g_seen.mask & SEE_MASK_NOASYNC, static_cast<ULONG>(SEE_MASK_NOASYNC));
  EXPECT_EQ(g_seen.mask & SEE_MASK_FLAG_NO_UI, static_cast<ULONG>(SEE_MASK_FLAG_NO_UI));
}

// A thread that already has an apartment keeps it, of either kind, and its count stays balanced.
TEST(ShellLaunchWindows, AnApartmentThereBeforeIsKept) {
  struct Case {
    DWORD model;
    APTTYPE expected;
  };
  for (const Case& c : {Case{COINIT_MULTITHREADED, APTTYPE_MTA}, Case{COINIT_APARTMENTTHREADED, APTTYPE_STA}}) {
    g_seen = {};
    HRESULT before = E_FAIL;
    HRESULT again = E_FAIL;
    APTTYPE still = APTTYPE_CURRENT;
    HRESULT after_last_uninit = E_FAIL;
    Result<void, std::string> launched;
    on_fresh_thread([&] {
      before = CoInitializeEx(nullptr, c.model);
      launched = shell_launch_through(&stand_in, L"https://app.example/x", L"", ShellErrorUi::Shown);
      APTTYPEQUALIFIER qualifier{};
      CoGetApartmentType(&still, &qualifier);
      again = CoInitializeEx(nullptr, c.model);  // one more count on the same apartment
      CoUninitialize();
      CoUninitialize();  // the caller's own: the launch took back exactly what it added
      // A thread whose apartment is gone can choose the other kind.
      const DWORD other = c.model == COINIT_MULTITHREADED ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
      after_last_uninit = CoInitializeEx(nullptr, other);
      if (SUCCEEDED(after_last_uninit)) CoUninitialize();
    });
    SCOPED_TRACE(c.model);
    ASSERT_EQ(before, S_OK);
    ASSERT_TRUE(launched.ok()) << launched.error();
    EXPECT_EQ(kind_of(g_seen.apartment), c.expected);
    EXPECT_EQ(kind_of(still), c.expected);
    EXPECT_EQ(again, S_FALSE);
    EXPECT_EQ(after_last_uninit, S_OK);
    EXPECT_TRUE(g_seen.parameters.empty());
    EXPECT_EQ(g_seen.mask & SEE_MASK_FLAG_NO_UI, 0u) << "the user asked for this one: the shell may say why not";
  }
}

// The thread's error as the shell call left it; the shell's own small code (SE_ERR_*) only when
// the call left none, and then as the system error it stands for.
TEST(ShellLaunchWindows, TheErrorIsTheOneTheShellCallLeft) {
  struct Case {
    DWORD thread_error;
    INT_PTR shell_code;
    DWORD expected;
  };
  const Case cases[] = {
      {ERROR_NO_ASSOCIATION, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
      {ERROR_BAD_EXE_FORMAT, SE_ERR_NOASSOC, ERROR_BAD_EXE_FORMAT},
      {ERROR_PATH_NOT_FOUND, SE_ERR_FNF, ERROR_PATH_NOT_FOUND},
      {ERROR_ACCESS_DENIED, SE_ERR_ACCESSDENIED, ERROR_ACCESS_DENIED},
      {0, SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION},
      {0, SE_ERR_DDEFAIL, ERROR_DDE_FAIL},
      {0, SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    g_seen = {};
    g_seen.fail = true;
    g_seen.fail_with = c.thread_error;
    g_seen.shell_code = c.shell_code;
    Result<void, std::string> launched;
    on_fresh_thread([&] { launched = shell_launch_through(&stand_in, L"x.unknown", L"", ShellErrorUi::Suppressed); });
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(launched.error(), os_error_text(c.expected)) << c.thread_error << " " << c.shell_code;
  }
}

// The real shell: a start that cannot happen says why in the system's words.
TEST(ShellLaunchWindows, TheRealShellsFailuresAreSystemErrors) {
  testing::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  const std::filesystem::path unassociated = dir / L"package.korvelnoassociation";
  std::ofstream(unassociated, std::ios::binary) << "not a program";

  auto missing = shell_launch((dir / L"no-such-installer.exe").native(), L"/P", ShellErrorUi::Suppressed);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ERROR_FILE_NOT_FOUND));

  auto no_handler = shell_launch(unassociated.native(), L"", ShellErrorUi::Suppressed);
  ASSERT_FALSE(no_handler.ok());
  // Windows finds no handler; Wine tries to run the file as a program and says why that failed.
  // Neither is the shell's own small code read as a system error (31, "A device attached...").
  EXPECT_THAT(no_handler.error(),
              ::testing::AnyOf(os_error_text(ERROR_NO_ASSOCIATION), os_error_text(ERROR_BAD_EXE_FORMAT)));
}

}  // namespace
}  // namespace korvel
