/*
 * Checks the platform-neutral tray model: the menu's fixed entries and per-item texts, the
 * generated icon bitmap, and on_tray_menu_event dispatching the "auth" and "quit" items through a
 * TrayMenuActions table. Most event tests plug in RecordedActions, whose hooks append to one call
 * list, so each test asserts the exact order of effects. Others use the real actions built by
 * tray_menu_actions over an App holding a CredentialStore. One test runs sign-out end to end: the
 * scheduler publishes the signed-out state and run_tray_view_loop rewrites the menu. The last test
 * covers build_tray storing its handles once.
 */
#include "tray/tray.hpp"

#include "config/app_context.hpp"
#include "ping_scheduler/ping_scheduler.hpp"
#include "support/virtual_time.hpp"
#include "tray/tray_view.hpp"
#include "support/log_capture.hpp"
#include "token_store/credential_store.hpp"
#include "tray_fakes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel {
namespace {

using testing::LogCapture;
using testing::QueueEventLoop;

TEST(TrayMenu, EntriesInTheirOrderWithTheirInitialTextsAndStates) {
  using Kind = TrayMenuEntry::Kind;
  // Only the status item starts disabled; separators carry an empty id and empty text.
  const std::vector<TrayMenuEntry> expected = {
      {Kind::Item, "status", "Status: Checking...", false}, {Kind::Separator, "", "", false},
      {Kind::Item, "auth", "Sign In...", true},             {Kind::Separator, "", "", false},
      {Kind::Item, "quit", "Quit", true},
  };
  EXPECT_EQ(tray_menu_entries(), expected);
}

TEST(TrayMenu, ItemsChangeTheirOwnTextOnly) {
  auto menu = std::make_shared<TrayMenu>(tray_menu_entries());
  TrayMenuItem auth(menu, "auth");
  EXPECT_TRUE(auth.set_text("Sign Out"));
  EXPECT_EQ(auth.text(), "Sign Out");
  EXPECT_EQ(menu->text("status"), "Status: Checking...");
  EXPECT_EQ(menu->text("quit"), "Quit");
  EXPECT_FALSE(menu->set_text("nothing", "x"));
  // Lookup by the empty id does not reach separators, so no entry can be changed through ""; an
  // unknown id fails the same way, and text() on it gives nullopt.
  EXPECT_FALSE(menu->set_text("", "x")) << "separators have no id to be found by";
  EXPECT_EQ(menu->text("nothing"), std::nullopt);
}

TEST(TrayIcon, SixtyFourSquareBlackWithTheShapeInAlpha) {
  const auto rgba = tray_icon_rgba();
  // 64 x 64 pixels x 4 bytes of RGBA = 16384.
  ASSERT_EQ(rgba.size(), 16384u);
  // Byte offset of a pixel's alpha: for (32, 7) that is (7 * 64 + 32) * 4 + 3 = 1923.
  auto alpha = [&](std::size_t x, std::size_t y) { return rgba[(y * 64 + x) * 4 + 3]; };
  bool partial = false;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    ASSERT_EQ(rgba[i], 0) << i;
    ASSERT_EQ(rgba[i + 1], 0) << i;
    ASSERT_EQ(rgba[i + 2], 0) << i;
    // An alpha value strictly between 0 and 255 shows the edges are antialiased rather than cut
    // hard.
    partial = partial || (rgba[i + 3] != 0 && rgba[i + 3] != 255);
  }
  EXPECT_TRUE(partial) << "smooth edges";
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(63, 63), 0);
  EXPECT_EQ(alpha(32, 32), 255) << "the dot";
  EXPECT_EQ(alpha(32, 7), 255) << "the ring";
  EXPECT_EQ(alpha(32, 17), 0) << "between ring and dot";
  // The same data pointer on a second call means the bitmap is built once and the same buffer is
  // handed out each time.
  EXPECT_EQ(tray_icon_rgba().data(), rgba.data()) << "drawn once";
}

// The menu handler with every effect recorded in order.
struct RecordedActions {
  // A nullopt state stands for having no scheduler to ask.
  explicit RecordedActions(std::optional<AuthState> state) : auth(state) {}

  std::optional<AuthState> auth;
  std::optional<ClientError> device_failure;
  std::optional<ClientError> user_failure;
  std::optional<std::string> open_failure;
  std::vector<std::string> calls;

  // Every hook captures this, so the returned table must not outlive the RecordedActions object;
  // each hook appends its name to calls before doing anything else.
  TrayMenuActions actions() {
    TrayMenuActions a;
    a.current_auth = [this] {
      calls.push_back("read auth");
      return auth;
    };
    a.delete_device_token = [this]() -> ClientResult<void> {
      calls.push_back("delete device token");
      if (device_failure) return fail(*device_failure);
      return {};
    };
    a.delete_user_token = [this]() -> ClientResult<void> {
      calls.push_back("delete user token");
      if (user_failure) return fail(*user_failure);
      return {};
    };
    a.start_sign_out = [this] { calls.push_back("sign out"); };
    a.open_browser = [this](const std::string& url) -> Result<void, std::string> {
      calls.push_back("open " + url);
      if (open_failure) return fail(*open_failure);
      return {};
    };
    a.request_exit = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    return a;
  }
};

TEST(TrayMenuEvent, SignOutDeletesDeviceThenUserTokenThenPublishesAndOpensNothing) {
  LogCapture log;
  RecordedActions recorded{AuthState::SignedIn};
  // From SignedIn, "auth" reads the state, deletes the device token and then the user token, and
  // only then starts the sign-out; nothing opens a browser, and exactly one log line is written.
  on_tray_menu_event(recorded.actions(), "auth");
  EXPECT_EQ(recorded.calls,
            (std::vector<std::string>{"read auth", "delete device token", "delete user token", "sign out"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[korvel_companion_lib::tray][INFO] User signed out via tray menu"), std::string::npos);
}

TEST(TrayMenuEvent, FailedDeletesAreLoggedAndTheSignOutGoesOn) {
  LogCapture log;
  RecordedActions recorded{AuthState::SignedIn};
  recorded.device_failure = ClientError::keychain("locked");
  recorded.user_failure = ClientError::keychain("gone");
  // Both deletes fail, yet the order is unchanged and the sign-out still starts; each failure gets
  // its own ERROR line, the user token's one naming it the legacy token.
  on_tray_menu_event(recorded.actions(), "auth");
  EXPECT_EQ(recorded.calls,
            (std::vector<std::string>{"read auth", "delete device token", "delete user token", "sign out"}));
  EXPECT_TRUE(log.contains(
      "[korvel_companion_lib::tray][ERROR] Failed to delete device token during sign out: Keychain error: locked"));
  EXPECT_TRUE(log.contains(
      "[korvel_companion_lib::tray][ERROR] Failed to delete legacy token during sign out: Keychain error: gone"));
}

TEST(TrayMenuEvent, EveryOtherStateOpensTheSignInPage) {
  const std::string url = sign_in_url();
  // The sign-in address is the service authority behind an "app." prefix, with the
  // companion-app-auth path.
  EXPECT_EQ(url, "https://app." + std::string(service_authority()) + "/companion-app-auth");
  // Every state other than SignedIn, including nullopt for no scheduler, reads the state and then
  // opens the sign-in page, and logs nothing.
  for (std::optional<AuthState> auth : {std::optional<AuthState>(), std::optional(AuthState::SignedOut),
                                        std::optional(AuthState::Enrolling),
                                        std::optional(AuthState::WaitingForInitialization)}) {
    LogCapture log;
    RecordedActions recorded{auth};
    on_tray_menu_event(recorded.actions(), "auth");
    EXPECT_EQ(recorded.calls, (std::vector<std::string>{"read auth", "open " + url}))
        << (auth ? auth_state_name(*auth) : "no scheduler");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(TrayMenuEvent, ABrowserThatCannotOpenIsLogged) {
  LogCapture log;
  RecordedActions recorded{AuthState::SignedOut};
  recorded.open_failure = "no handler";
  on_tray_menu_event(recorded.actions(), "auth");
  // A failed open is only logged; the menu event itself returns nothing to the caller.
  EXPECT_TRUE(log.contains("[korvel_companion_lib::tray][ERROR] Failed to open browser: no handler"));
}

TEST(TrayMenuEvent, QuitAsksForExitCodeZeroAndOtherIdsDoNothing) {
  RecordedActions recorded{AuthState::SignedIn};
  on_tray_menu_event(recorded.actions(), "quit");
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"exit 0"}));
  recorded.calls.clear();
  on_tray_menu_event(recorded.actions(), "status");
  on_tray_menu_event(recorded.actions(), "");
  // Ids are matched exactly: the status item, the empty id and the display text "Quit" all fall
  // through without calling any hook, not even the auth read.
  on_tray_menu_event(recorded.actions(), "Quit");
  EXPECT_TRUE(recorded.calls.empty());
}

// A token entry that records its deletes.
class RecordingEntry final : public TokenEntry {
 public:
  // calls is held by reference, so the vector must outlive the entry; remove() is the only method
  // that records anything.
  RecordingEntry(std::string name, std::vector<std::string>& calls) : name_(std::move(name)), calls_(calls) {}
  ClientResult<std::string> get() override { return std::string("tok"); }
  ClientResult<void> set(std::string_view) override { return {}; }
  ClientResult<void> remove() override {
    calls_.push_back("remove " + name_);
    return {};
  }
  ClientResult<std::string> get_raw() override { return std::string("tok"); }

 private:
  std::string name_;
  std::vector<std::string>& calls_;
};

TEST(TrayMenuEvent, RealActionsDeleteFromTheManagedStoreAndAskTheShellToExit) {
  QueueEventLoop loop;
  auto app = std::make_shared<App>(loop, nullptr);
  std::vector<std::string> calls;
  std::optional<int> exit_code;
  app->set_run_event_handler([&](const AppHandle&, RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested) exit_code = event.exit_request->code();
  });
  auto actions = tray_menu_actions(app);
  // The real actions look the store up when called, not when built: with none managed yet, the
  // delete reports failure.
  EXPECT_FALSE(actions.delete_device_token()) << "no store registered yet";

  // The first entry is the user token and the second the device token, as the recorded names show.
  app->manage(std::make_shared<CredentialStore>(CredentialStore{std::make_shared<RecordingEntry>("user", calls),
                                                                std::make_shared<RecordingEntry>("device", calls)}));
  EXPECT_TRUE(actions.delete_device_token());
  EXPECT_TRUE(actions.delete_user_token());
  EXPECT_EQ(calls, (std::vector<std::string>{"remove device", "remove user"}));

  actions.request_exit(0);
  // request_exit only posts to the loop; the handler sees ExitRequested with code 0 only once the
  // queue is drained.
  loop.drain();
  EXPECT_EQ(exit_code, 0);
}

TEST(TrayMenuEvent, SignOutReachesTheMenuThroughTheScheduler) {
  LogCapture log;
  testing::VirtualTime vt;
  QueueEventLoop loop;
  auto app = std::make_shared<App>(loop, nullptr);
  testing::FakeTray tray;
  tray.install(*app);
  std::vector<std::string> calls;
  CredentialStore store{std::make_shared<RecordingEntry>("user", calls),
                        std::make_shared<RecordingEntry>("device", calls)};
  // Fields are venues, has_successful_ping, initialized and auth, so this state shows Alpha and a
  // Sign Out item.
  auto scheduler = create_scheduler(nullptr, store, SchedulerState{{"Alpha"}, true, true, AuthState::SignedIn},
                                    vt.executor(), vt.clock());
  vt.spawn(run_tray_view_loop(app, scheduler->subscribe()));
  vt.settle();
  ASSERT_EQ(tray.menu->text("status"), "Seen on-site today at Alpha");
  ASSERT_EQ(tray.menu->text("auth"), "Sign Out");

  TrayMenuActions actions;
  actions.current_auth = [&]() -> std::optional<AuthState> { return scheduler->current_state().auth; };
  actions.delete_device_token = [&] { return store.device_token->remove(); };
  actions.delete_user_token = [&] { return store.user_token->remove(); };
  actions.start_sign_out = [&] { vt.spawn(sign_out_task(scheduler)); };
  actions.open_browser = [&](const std::string& url) -> Result<void, std::string> {
    calls.push_back("open " + url);
    return {};
  };
  actions.request_exit = [&](int) { calls.push_back("exit"); };

  on_tray_menu_event(actions, "auth");
  vt.settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"remove device", "remove user"}));
  // After the sign-out task settles, the venues and the ping flag are cleared while initialized
  // stays set.
  EXPECT_EQ(scheduler->current_state(), (SchedulerState{{}, false, true, AuthState::SignedOut}));
  EXPECT_EQ(tray.menu->text("status"), "Status: Not signed in");
  EXPECT_EQ(tray.menu->text("auth"), "Sign In...");

  // The same item now signs in.
  on_tray_menu_event(actions, "auth");
  // Since the scheduler now reports SignedOut, the same item takes the sign-in branch and opens
  // the page.
  EXPECT_EQ(calls.back(), "open " + sign_in_url());
  // No spawned task, neither the view loop nor the sign-out, ended in a failure.
  EXPECT_TRUE(vt.failures().empty());
}

TEST(TrayBuild, FillsTheHandlesOnceAndKeepsTheFirst) {
  LogCapture log;
  QueueEventLoop loop;
  auto app = std::make_shared<App>(loop, nullptr);
  // Under Wine's null graphics driver no notification area takes the icon; the handles come first.
  (void)build_tray(app);
  auto handles = app->try_state<TrayHandles>();
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->status_item->text(), "Status: Checking...");
  EXPECT_EQ(handles->auth_item->text(), "Sign In...");
  EXPECT_EQ(handles->menu->entries(), tray_menu_entries());

  (void)build_tray(app);
  // A second build keeps the first handles object, compared by pointer.
  EXPECT_EQ(app->try_state<TrayHandles>(), handles);
}

}  // namespace
}  // namespace korvel
