/*
 * Checks how SchedulerState becomes the tray's TrayView and how run_tray_view_loop applies it. A
 * table pins tray_view_from_state's rules in their order, and tray_view_debug's quoting is checked
 * directly. The loop tests feed a real watch channel into the loop on VirtualTime and look at two
 * outputs: the FakeTray's recorded (item id, text) writes, and the count of "Applying tray view
 * update" log lines, one per view applied. Together they show when the loop writes: on its first
 * view, then only when the view, not the raw state, differs from the last one applied.
 */
#include "tray/tray_view.hpp"

#include "support/log_capture.hpp"
#include "support/virtual_time.hpp"
#include "tray/tray.hpp"
#include "tray_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

using testing::FakeTray;
using testing::LogCapture;
using testing::QueueEventLoop;
using testing::VirtualTime;

// One table row: the inputs in the order the rules test them, then the expected status text and
// authenticated flag.
struct ViewRow {
  AuthState auth;
  bool initialized;
  bool has_successful_ping;
  std::vector<std::string> venues;
  std::string status_text;
  bool authenticated;
};

SchedulerState state_of(const ViewRow& row) {
  // SchedulerState takes venues, has_successful_ping, initialized and auth, an order different
  // from ViewRow's.
  return SchedulerState{row.venues, row.has_successful_ping, row.initialized, row.auth};
}

TEST(TrayView, FollowsTheRulesInTheirOrder) {
  using A = AuthState;
  // Rules in order: Enrolling and WaitingForInitialization decide alone; then an uninitialized
  // state shows Checking, SignedOut shows Not signed in, and SignedIn without a successful ping
  // shows Checking. After that, venues are listed: one name, two joined by "and", three as "X, Y
  // and Z", and four or more as the first two plus the rest counted, so five venues give "3
  // others". Only SignedIn sets authenticated.
  const std::vector<ViewRow> rows = {
      // Enrolling and waiting win over everything after them, initialized or not.
      {A::Enrolling, false, false, {}, "Status: Setting up...", false},
      {A::Enrolling, true, true, {"Alpha"}, "Status: Setting up...", false},
      {A::WaitingForInitialization, false, false, {}, "Status: Waiting for setup", false},
      {A::WaitingForInitialization, true, true, {"Alpha"}, "Status: Waiting for setup", false},
      // Not initialized: checking, whatever else the state holds; the sign-out item follows auth.
      {A::SignedOut, false, true, {"Alpha"}, "Status: Checking...", false},
      {A::SignedIn, false, true, {"Alpha"}, "Status: Checking...", true},
      {A::SignedOut, true, false, {}, "Status: Not signed in", false},
      {A::SignedOut, true, true, {"Alpha"}, "Status: Not signed in", false},
      {A::SignedIn, true, false, {}, "Status: Checking...", true},
      {A::SignedIn, true, false, {"Alpha"}, "Status: Checking...", true},
      {A::SignedIn, true, true, {}, "Not yet detected on-site today", true},
      {A::SignedIn, true, true, {"Alpha"}, "Seen on-site today at Alpha", true},
      {A::SignedIn, true, true, {"Alpha", "Beta"}, "Seen on-site today at Alpha and Beta", true},
      {A::SignedIn, true, true, {"Alpha", "Beta", "Gamma"}, "Seen on-site today at Alpha, Beta and Gamma", true},
      {A::SignedIn, true, true, {"Alpha", "Beta", "Gamma", "Delta"}, "Seen on-site today at Alpha, Beta and 2 others",
       true},
      {A::SignedIn, true, true, {"Alpha", "Beta", "Gamma", "Delta", "Epsilon"},
       "Seen on-site today at Alpha, Beta and 3 others", true},
      // Names are inserted as they are, separators in them included.
      {A::SignedIn, true, true, {"Hall A, West"}, "Seen on-site today at Hall A, West", true},
      {A::SignedIn, true, true, {"Lab and Annex", "R&D, 2nd floor"},
       "Seen on-site today at Lab and Annex and R&D, 2nd floor", true},
      {A::SignedIn, true, true, {"A, B", "C and D", "E"}, "Seen on-site today at A, B, C and D and E", true},
      {A::SignedIn, true, true, {"A, B", "C and D", "E", "F and G"}, "Seen on-site today at A, B, C and D and 2 others",
       true},
  };
  for (const auto& row : rows) {
    const TrayView view = tray_view_from_state(state_of(row));
    EXPECT_EQ(view.status_text, row.status_text)
        << auth_state_name(row.auth) << " init=" << row.initialized << " ping=" << row.has_successful_ping
        << " venues=" << row.venues.size();
    EXPECT_EQ(view.authenticated, row.authenticated) << row.status_text;
  }
}

// Quotes and the newline inside the text come out as backslash escapes, so the debug form stays on
// one line.
TEST(TrayView, DebugFormNamesBothFieldsAndQuotesTheText) {
  EXPECT_EQ(tray_view_debug({"Status: Checking...", false}),
            "TrayView { status_text: \"Status: Checking...\", authenticated: false }");
  EXPECT_EQ(tray_view_debug({"Seen on-site today at \"Lab\"\n", true}),
            "TrayView { status_text: \"Seen on-site today at \\\"Lab\\\"\\n\", authenticated: true }");
}

// The view loop against a real watch channel and a menu that records what it is told.
class TrayViewLoop : public ::testing::Test {
 protected:
  // Each applied view writes exactly one such DEBUG line, so this counts applications rather than
  // menu writes.
  std::size_t applied_lines() const {
    auto lines = log_.lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("[korvel_companion_lib::tray][DEBUG] Applying tray view update: ") != std::string::npos;
    }));
  }

  LogCapture log_;
  QueueEventLoop loop_;
  // loop_ is declared before app_ so the event loop exists when the App is built from it, and is
  // destroyed after the App.
  AppHandle app_ = std::make_shared<App>(loop_, nullptr);
  FakeTray tray_;
  VirtualTime vt_;
};

// The default state maps to the texts the menu already shows, yet the first view is written
// anyway, both items, with one apply and one status log line.
TEST_F(TrayViewLoop, AppliesTheFirstViewEvenWhenTheMenuShowsItAlready) {
  tray_.install(*app_);
  auto [tx, rx] = rt::make_watch(SchedulerState{});
  vt_.spawn(run_tray_view_loop(app_, rx));
  vt_.settle();

  EXPECT_EQ(*tray_.writes, (std::vector<std::pair<std::string, std::string>>{{"status", "Status: Checking..."},
                                                                             {"auth", "Sign In..."}}));
  EXPECT_TRUE(log_.contains(
      "[korvel_companion_lib::tray][DEBUG] Applying tray view update: TrayView { status_text: \"Status: Checking...\", "
      "authenticated: false }"));
  EXPECT_TRUE(log_.contains("[korvel_companion_lib::tray][DEBUG] Tray status update: Status: Checking..."));
  EXPECT_EQ(applied_lines(), 1u);
}

TEST_F(TrayViewLoop, EqualViewsApplyOnceAndChangesApplyInOrder) {
  tray_.install(*app_);
  auto [tx, rx] = rt::make_watch(SchedulerState{});
  vt_.spawn(run_tray_view_loop(app_, rx));
  vt_.settle();
  tray_.writes->clear();

  // Two different states, one view: signed out with or without a successful ping.
  tx.send(SchedulerState{{}, false, true, AuthState::SignedOut});
  vt_.settle();
  tx.send(SchedulerState{{"Alpha"}, true, true, AuthState::SignedOut});
  vt_.settle();
  EXPECT_EQ(applied_lines(), 2u);
  EXPECT_EQ(*tray_.writes, (std::vector<std::pair<std::string, std::string>>{{"status", "Status: Not signed in"},
                                                                             {"auth", "Sign In..."}}));

  tray_.writes->clear();
  tx.send(SchedulerState{{"Alpha", "Beta"}, true, true, AuthState::SignedIn});
  vt_.settle();
  EXPECT_EQ(applied_lines(), 3u);
  EXPECT_EQ(*tray_.writes, (std::vector<std::pair<std::string, std::string>>{
                               {"status", "Seen on-site today at Alpha and Beta"}, {"auth", "Sign Out"}}));
  EXPECT_EQ(tray_.menu->text("status"), "Seen on-site today at Alpha and Beta");
}

// Only authenticated changes here, and that alone triggers an apply; the unchanged status text is
// written again with the auth item.
TEST_F(TrayViewLoop, AChangeOfAuthenticatedAloneIsApplied) {
  tray_.install(*app_);
  auto [tx, rx] = rt::make_watch(SchedulerState{});
  vt_.spawn(run_tray_view_loop(app_, rx));
  vt_.settle();
  tray_.writes->clear();

  // Same status text ("Status: Checking..."), now signed in.
  tx.send(SchedulerState{{}, false, false, AuthState::SignedIn});
  vt_.settle();
  EXPECT_EQ(applied_lines(), 2u);
  EXPECT_EQ(*tray_.writes, (std::vector<std::pair<std::string, std::string>>{{"status", "Status: Checking..."},
                                                                             {"auth", "Sign Out"}}));
  EXPECT_EQ(tray_.menu->text("auth"), "Sign Out");
}

TEST_F(TrayViewLoop, PublishesDuringOneWaitAreOneChangeReadingTheLatest) {
  tray_.install(*app_);
  auto [tx, rx] = rt::make_watch(SchedulerState{});
  vt_.spawn(run_tray_view_loop(app_, rx));
  vt_.settle();
  tx.send(SchedulerState{{}, false, true, AuthState::SignedOut});
  // Both sends land before the loop runs, so the watch holds only the latest state: one apply,
  // showing the signed-in text without venues.
  tx.send(SchedulerState{{}, true, true, AuthState::SignedIn});
  vt_.settle();
  EXPECT_EQ(applied_lines(), 2u);
  EXPECT_EQ(tray_.menu->text("status"), "Not yet detected on-site today");
}

// With no handles in the App, the view cannot reach the menu; it is logged as a warning and
// recorded as applied all the same.
TEST_F(TrayViewLoop, AViewBeforeTheTrayExistsWarnsAndStillCountsAsApplied) {
  auto [tx, rx] = rt::make_watch(SchedulerState{});
  vt_.spawn(run_tray_view_loop(app_, rx));
  vt_.settle();
  EXPECT_TRUE(
      log_.contains("[korvel_companion_lib::tray][WARN] Cannot update tray status: tray not initialised yet"));
  EXPECT_FALSE(log_.contains("Tray status update"));

  // The tray appears; an equal view is not applied again, a different one is.
  tray_.install(*app_);
  log_.clear();
  // This state maps to the same Checking view as the default state, so nothing is written even
  // though the tray now exists.
  tx.send(SchedulerState{{}, false, false, AuthState::SignedOut});
  vt_.settle();
  EXPECT_EQ(applied_lines(), 0u);
  EXPECT_TRUE(tray_.writes->empty());

  tx.send(SchedulerState{{}, false, true, AuthState::SignedOut});
  vt_.settle();
  EXPECT_EQ(applied_lines(), 1u);
  EXPECT_EQ(tray_.menu->text("status"), "Status: Not signed in");
}

TEST_F(TrayViewLoop, EndsWhenThePublisherIsGoneKeepingTheLastTexts) {
  tray_.install(*app_);
  bool ended = false;
  {
    auto [tx, rx] = rt::make_watch(SchedulerState{});
    // The coroutine lambda captures nothing and takes app, rx and ended as parameters, so they
    // live in the coroutine frame instead of in a lambda object gone once the call returns.
    vt_.spawn([](AppHandle app, rt::WatchReceiver<SchedulerState> rx, bool& ended) -> asio::awaitable<void> {
      co_await run_tray_view_loop(std::move(app), std::move(rx));
      ended = true;
    }(app_, rx, ended));
    tx.send(SchedulerState{{}, true, true, AuthState::SignedIn});
    vt_.settle();
    EXPECT_FALSE(ended);
  }
  // tx and this scope's rx are gone by now; with its publisher gone the loop returns, and the menu
  // keeps the last texts it was given.
  vt_.settle();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(vt_.failures().empty());
  EXPECT_EQ(tray_.menu->text("status"), "Not yet detected on-site today");
}

TEST_F(TrayViewLoop, AControlCharacterInAVenueNameCannotForgeALogLine) {
  tray_.install(*app_);
  // The venue name holds a newline followed by text shaped like a log line.
  auto [tx, rx] = rt::make_watch(SchedulerState{{"Lab\n[2024-01-01][00:00:00][x][ERROR] forged"}, true, true,
                                                AuthState::SignedIn});
  vt_.spawn(run_tray_view_loop(app_, rx));
  vt_.settle();
  // Log output escapes the newline as backslash-n, so no captured line contains a raw newline,
  // while the menu text keeps the raw character.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_TRUE(log_.contains("Tray status update: Seen on-site today at Lab\\n[2024-01-01]"));
  // The menu shows the name as given.
  EXPECT_EQ(tray_.menu->text("status"), "Seen on-site today at Lab\n[2024-01-01][00:00:00][x][ERROR] forged");
}

}  // namespace
}  // namespace korvel
