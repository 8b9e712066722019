// The Windows hand-over window's checks of a WM_COPYDATA message, which comes from another
// process: another kind, data over the size cap and a null pointer with a non-zero size are
// refused before any byte is read; data without a terminating NUL are delivered. A child process
// takes the first-instance role (the named mutex would otherwise stay held by the test binary)
// and sends the messages to its own window.

#include "lib/single_instance.hpp"
#include "shell/event_loop.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace korvel {
namespace {

int copydata_checks_main(const std::vector<std::string>&) {
  auto loop = make_event_loop(nullptr);
  std::vector<Handover> received;
  auto role = claim_single_instance(*loop, {"first"}, [&](Handover handover) { received.push_back(handover); });
  if (!role || *role != InstanceRole::First) return 3;
  HWND window = FindWindowW(L"com.korvel.companion-sic", L"com.korvel.companion-siw");
  if (window == nullptr) return 4;

  std::string data = "C:\\Users\\ana|C:\\app.exe|korvel-companion://auth?token=t";  // no NUL
  std::string big(kMaxHandoverBytes + 1, 'a');
  struct Case {
    const char* name;
    COPYDATASTRUCT message;
  };
  const Case cases[] = {
      {"other kind", {kHandoverKind + 1, static_cast<DWORD>(data.size()), data.data()}},
      {"over the cap", {kHandoverKind, static_cast<DWORD>(big.size()), big.data()}},
      {"null data with a size", {kHandoverKind, 16, nullptr}},
      {"no NUL", {kHandoverKind, static_cast<DWORD>(data.size()), data.data()}},
  };
  std::string report;
  for (const auto& c : cases) {
    // Sent from the window's own thread: the procedure sees this very structure.
    COPYDATASTRUCT message = c.message;
    const LRESULT result = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&message));
    report += std::string(c.name) + ": " + (result ? "taken" : "refused") + ", " + std::to_string(received.size()) +
              " delivered\n";
  }
  if (received.size() == 1) {
    report += "cwd " + received[0].cwd + ";";
    for (const auto& arg : received[0].args) report += " arg " + arg + ";";
    report += "\n";
  }
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
const bool copydata_registered = korvel::testing::register_child("copydata-checks", copydata_checks_main);

TEST(SingleInstanceWindow, RefusesWhatIsNotAHandoverAndTakesDataWithoutNul) {
  korvel::testing::TempDir dir;
  const auto output = dir.path() / "out.txt";
  korvel::testing::Subprocess child({korvel::testing::self_path().string(), "--child", "copydata-checks"}, {},
                                    output);
  ASSERT_EQ(child.wait_for(std::chrono::seconds(30)), 0) << korvel::testing::read_file(output);
  std::string report = korvel::testing::read_file(output);
  std::erase(report, '\r');
  EXPECT_EQ(report,
            "other kind: refused, 0 delivered\n"
            "over the cap: refused, 0 delivered\n"
            "null data with a size: refused, 0 delivered\n"
            "no NUL: taken, 1 delivered\n"
            "cwd C:\\Users\\ana; arg C:\\app.exe; arg korvel-companion://auth?token=t;\n");
}

}  // namespace
}  // namespace korvel
