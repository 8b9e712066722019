/*
 * Runs the update loop through scripted cycles on virtual time and checks when it builds, what it
 * logs, when it restarts and how it ends. A FakePlugin hands out one FakeBuilder per cycle. Each
 * builder makes a FakeUpdater that plays the same CycleScript. All three share one FakeRecord,
 * which counts builds, checks, installs and restarts and keeps every endpoint list. The fixture
 * starts the loop through run, which sets a shared ended flag once the loop returns. Tests advance
 * the virtual clock, then read the record and the captured log lines of the updater target.
 */
#include "updater/update_loop.hpp"

#include "updater/signed_set.hpp"
#include "updater/update_facility.hpp"

#include "support/log_capture.hpp"
#include "support/virtual_time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::VirtualTime;

// What one cycle of the fake facility does at each step.
struct CycleScript {
  // When set, the step of the same name returns a failure that carries this text instead of
  // succeeding.
  std::optional<std::string> set_endpoints_error;
  std::optional<std::string> build_error;
  std::optional<std::string> check_error;
  // check returns check_error before it reads this flag, so a script with both set reports the
  // error and never offers an update.
  bool update_found = false;
  // Each pair is a chunk length and the total if known, passed to the chunk callback in order
  // before on_done. A nullopt total shows up in the log as None and a set one as Some(n).
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> chunks;
  std::optional<std::string> install_error;
  std::function<void()> during_check;  // runs inside the check
  std::optional<UpdateRecord> record;  // what a found update says; found_update() when unset
};

// One instance is shared through shared_ptr by the plugin, every builder and every updater of a
// test, so the test can read it after the loop has dropped its own objects. builders also serves
// as the index of the next script the plugin plays.
struct FakeRecord {
  int builders = 0;
  int checks = 0;
  int installs = 0;
  int restarts = 0;
  // One entry per set_endpoints call. It is stored before any scripted error is returned, so a
  // refused list is still recorded.
  std::vector<std::vector<std::string>> endpoints;
};

// The default record a scripted check reports. The expected log lines in
// FoundAndFailedLogsTheRecordAndTheProgress quote these values. raw_json is an ordered_json, so
// its keys log in the order written here.
UpdateRecord found_update() {
  UpdateRecord record;
  record.version = "1.3.0";
  record.current_version = "1.2.1";
  record.target = "windows";
  record.download_url = "https://downloads.example/korvel-1.3.0-setup.exe";
  record.signature = "c2lnbmF0dXJl";
  record.raw_json = nlohmann::ordered_json::parse(R"({"version":"v1.3.0","notes":"n","url":"u","signature":"s"})");
  return record;
}

class FakeUpdater final : public Updater {
 public:
  FakeUpdater(std::shared_ptr<FakeRecord> record, CycleScript script)
      : record_(std::move(record)), script_(std::move(script)) {}
  // The count and during_check run before any outcome is chosen. A failing check is still counted,
  // and a test can cancel shutdown while a check is in progress.
  Result<std::optional<UpdateRecord>, std::string> check() override {
    ++record_->checks;
    if (script_.during_check) script_.during_check();
    if (script_.check_error) return fail(*script_.check_error);
    if (!script_.update_found) return std::optional<UpdateRecord>{};
    // A record placed on the script replaces the default one.
    return std::optional<UpdateRecord>(script_.record.value_or(found_update()));
  }
  // Replays every scripted chunk and calls on_done before it looks at install_error. The
  // completion line is therefore logged even when the install then fails, as the expected lines of
  // the found-and-failed test show.
  Result<void, std::string> download_and_install(const UpdateRecord&, const DownloadChunkCallback& on_chunk,
                                                 const DownloadDoneCallback& on_done) override {
    ++record_->installs;
    for (const auto& [length, total] : script_.chunks) on_chunk(length, total);
    on_done();
    if (script_.install_error) return fail(*script_.install_error);
    return {};
  }

 private:
  std::shared_ptr<FakeRecord> record_;
  CycleScript script_;
};

class FakeBuilder final : public UpdaterBuilder {
 public:
  FakeBuilder(std::shared_ptr<FakeRecord> record, CycleScript script)
      : record_(std::move(record)), script_(std::move(script)) {}
  // The endpoints are recorded first, then the scripted error, if any, is returned.
  Result<void, std::string> set_endpoints(std::vector<std::string> endpoints) override {
    record_->endpoints.push_back(endpoints);
    if (script_.set_endpoints_error) return fail(*script_.set_endpoints_error);
    return {};
  }
  // The updater gets its own copy of this builder's script and the same shared record.
  Result<std::unique_ptr<Updater>, std::string> build() override {
    if (script_.build_error) return fail(*script_.build_error);
    return std::unique_ptr<Updater>(std::make_unique<FakeUpdater>(record_, script_));
  }

 private:
  std::shared_ptr<FakeRecord> record_;
  CycleScript script_;
};

// Plays one script per cycle, the last one again when they run out.
class FakePlugin final : public UpdaterPlugin {
 public:
  FakePlugin(std::shared_ptr<FakeRecord> record, std::vector<CycleScript> scripts)
      : record_(std::move(record)), scripts_(std::move(scripts)) {}
  std::unique_ptr<UpdaterBuilder> builder() override {
    // Chooses a script by how many builders were already made, capped at the last one. With
    // scripts {A, B} the cycles get A, B, B, B and so on. scripts_ needs at least one entry, since
    // size() - 1 indexes the last.
    const auto index = std::min<std::size_t>(static_cast<std::size_t>(record_->builders), scripts_.size() - 1);
    // Counted after the index is taken, so the first cycle gets index 0.
    ++record_->builders;
    return std::make_unique<FakeBuilder>(record_, scripts_[index]);
  }
  // Only counts. FoundAndInstalledRestartsAndWaitsNoMore expects exactly one call after a
  // successful install.
  void restart() override { ++record_->restarts; }

 private:
  std::shared_ptr<FakeRecord> record_;
  std::vector<CycleScript> scripts_;
};

class UpdateLoop : public ::testing::Test {
 protected:
  // Cancelling and settling lets the loop coroutine run to its end before the fixture's members
  // are destroyed. Any test that called start must see ended set by then.
  void TearDown() override {
    shutdown_.cancel();
    vt_.settle();
    EXPECT_TRUE(!started_ || *ended_);
    EXPECT_TRUE(vt_.failures().empty());
  }

  // The authority lambda captures this and returns authority_ when called, so a test that changes
  // authority_ between cycles changes the next endpoint. Settling after the spawn lets the loop
  // reach its first wait before the test advances time.
  void start(std::vector<CycleScript> scripts) {
    started_ = true;
    auto plugin = std::make_shared<FakePlugin>(record_, std::move(scripts));
    vt_.spawn(run(vt_.clock(), plugin, vt_.executor(), [this] { return authority_; }, shutdown_.clone(), ended_));
    vt_.settle();
  }

  // ended is set only after the awaited loop returns, so it stays false while the loop is waiting
  // or inside a cycle. It is shared so both the test and the coroutine can reach it.
  static asio::awaitable<void> run(rt::Clock& clock, std::shared_ptr<UpdaterPlugin> plugin, asio::any_io_executor blocking,
                                   std::function<std::string()> authority, rt::ShutdownToken shutdown,
                                   std::shared_ptr<bool> ended) {
    auto loop = run_update_loop_with(clock, std::move(plugin), std::move(blocking), std::move(authority),
                                     std::move(shutdown));
    co_await std::move(loop);
    *ended = true;
  }

  // This module's lines, as "[LEVEL] message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Only lines that carry this target tag are kept, cut just after the tag. A record ending in
    // the tag then "[INFO] Checking for updates..." becomes "[INFO] Checking for updates...".
    const std::string target = "[korvel_companion_lib::updater]";
    for (const auto& line : log_.lines()) {
      const auto at = line.find(target);
      if (at != std::string::npos) out.push_back(line.substr(at + target.size()));
    }
    return out;
  }
  // Compares whole stripped lines, so the argument has to begin with its level tag, such as
  // "[DEBUG] ".
  std::size_t count(const std::string& line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

  LogCapture log_;
  VirtualTime vt_;
  rt::ShutdownToken shutdown_;
  std::shared_ptr<FakeRecord> record_ = std::make_shared<FakeRecord>();
  std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
  bool started_ = false;
  // The authority lambda reads this at each cycle. Tests overwrite it before start or between
  // cycles.
  std::string authority_ = "korvel.example";
};

// Cancels either before the loop runs or after 29 virtual seconds, both earlier than the first
// check at 30 seconds. The loop has to end without building an updater. Each pass uses its own
// log, clock, token and record, so the two passes do not see each other's state.
TEST_F(UpdateLoop, CancelledBeforeTheFirstCheckSendsNothing) {
  for (const auto cancel_after : {0s, 29s}) {
    SCOPED_TRACE(cancel_after.count());
    LogCapture log;
    VirtualTime vt;
    rt::ShutdownToken shutdown;
    auto record = std::make_shared<FakeRecord>();
    auto ended = std::make_shared<bool>(false);
    // For the 0s pass the token is already cancelled when the loop is spawned, and the cancel
    // below is a second one on the same token.
    if (cancel_after == 0s) shutdown.cancel();
    vt.spawn(run(vt.clock(), std::make_shared<FakePlugin>(record, std::vector<CycleScript>{{}}), vt.executor(),
                 [] { return std::string("korvel.example"); }, shutdown.clone(), ended));
    vt.settle();
    vt.advance(cancel_after);
    shutdown.cancel();
    vt.settle();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(record->builders, 0);
    EXPECT_EQ(log.count("[korvel_companion_lib::updater][INFO] Update loop cancelled before first check"), 1u);
    EXPECT_EQ(log.count("Checking for updates..."), 0u);
  }
}

// Nothing is built at 29s. The first build comes at 30s, and the second one kUpdatePeriod after
// that.
TEST_F(UpdateLoop, FirstCheckAfterThirtySecondsWithTheEndpointBuiltFromTheAuthority) {
  start({CycleScript{}});
  vt_.advance(29s);
  EXPECT_EQ(record_->builders, 0);
  vt_.advance(1s);
  ASSERT_EQ(record_->builders, 1);
  EXPECT_EQ(record_->endpoints.at(0), std::vector<std::string>{"https://app.korvel.example/companion-app/update"});
  EXPECT_EQ(count("[INFO] Checking for updates..."), 1u);
  EXPECT_EQ(count("[DEBUG] No update available, current version is latest"), 1u);

  // Rebuilt at every cycle.
  authority_ = "other.example:8443";
  // The authority is read again at the next build, so the second endpoint carries the new host and
  // port unchanged.
  vt_.advance(kUpdatePeriod);
  ASSERT_EQ(record_->builders, 2);
  EXPECT_EQ(record_->endpoints.at(1), std::vector<std::string>{"https://app.other.example:8443/companion-app/update"});
}

// Each failing step, and a check that finds nothing, logs its own line once per cycle and then
// waits a full kUpdatePeriod. One second short of it nothing is rebuilt. At exactly the period the
// second cycle logs the same line again. No failure leads to a restart.
TEST_F(UpdateLoop, EveryFailureIsLoggedAndFollowedByTheDailyWait) {
  struct Case {
    CycleScript script;
    std::string line;
  };
  CycleScript endpoints_refused;
  endpoints_refused.set_endpoints_error = "not https";
  CycleScript build_fails;
  build_fails.build_error = "no endpoints";
  CycleScript check_fails;
  check_fails.check_error = "Could not fetch a valid release JSON from the remote";
  CycleScript install_fails;
  // An update has to be found for the install step, and so its error, to be reached.
  install_fails.update_found = true;
  install_fails.install_error = "signature mismatch";
  const std::vector<Case> cases = {
      {endpoints_refused, "[ERROR] Failed to configure updater endpoints: not https"},
      {build_fails, "[ERROR] Failed to build updater: no endpoints"},
      {check_fails, "[ERROR] Update check failed: Could not fetch a valid release JSON from the remote"},
      {CycleScript{}, "[DEBUG] No update available, current version is latest"},
      {install_fails, "[ERROR] Update v1.3.0 install failed: signature mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    VirtualTime vt;
    rt::ShutdownToken shutdown;
    auto record = std::make_shared<FakeRecord>();
    auto ended = std::make_shared<bool>(false);
    vt.spawn(run(vt.clock(), std::make_shared<FakePlugin>(record, std::vector<CycleScript>{c.script}), vt.executor(),
                 [] { return std::string("korvel.example"); }, shutdown.clone(), ended));
    vt.settle();
    vt.advance(30s);
    EXPECT_EQ(record->builders, 1);
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(record->restarts, 0);
    // At 30s + kUpdatePeriod - 1s the second cycle must not have started yet.
    vt.advance(kUpdatePeriod - 1s);
    EXPECT_EQ(record->builders, 1);
    vt.advance(1s);
    EXPECT_EQ(record->builders, 2);
    EXPECT_EQ(log.count(c.line), 2u);
    // Cancelling during the daily wait ends the loop with its graceful shutdown line.
    shutdown.cancel();
    vt.settle();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(log.count("Update loop shutting down gracefully"), 1u);
  }
}

// Checks the whole ordered log of one found-then-failed cycle. The record fields come at INFO and
// raw_json at DEBUG as compact JSON in key order. Each chunk gets one DEBUG line with its length
// and Some(total) or None. The completion line follows the last chunk, and the install error comes
// last.
TEST_F(UpdateLoop, FoundAndFailedLogsTheRecordAndTheProgress) {
  CycleScript script;
  script.update_found = true;
  script.chunks = {{5, 10}, {5, 10}, {3, std::nullopt}};
  script.install_error = "Download request failed with status: 404 Not Found";
  start({script});
  vt_.advance(30s);
  const std::vector<std::string> expected = {
      "[INFO] Checking for updates...",
      "[INFO] Update v1.3.0 found, downloading...",
      "[INFO]   current_version: 1.2.1",
      "[INFO]   target: windows",
      "[INFO]   download_url: https://downloads.example/korvel-1.3.0-setup.exe",
      "[INFO]   signature: c2lnbmF0dXJl",
      R"([DEBUG]   raw_json: {"version":"v1.3.0","notes":"n","url":"u","signature":"s"})",
      "[DEBUG] Downloaded 5 bytes of Some(10) total",
      "[DEBUG] Downloaded 5 bytes of Some(10) total",
      "[DEBUG] Downloaded 3 bytes of None total",
      "[INFO] Update download complete",
      "[ERROR] Update v1.3.0 install failed: Download request failed with status: 404 Not Found",
  };
  // The whole sequence is compared, so any extra line from this target, or another order, fails
  // the test.
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(record_->restarts, 0);
  // A failed install leaves the loop waiting for its next cycle; TearDown then cancels it.
  EXPECT_FALSE(*ended_);
}

// Every place where a text may end one line and begin the next, for a person reading the file or
// for a program that parses it.
bool breaks_a_line(std::string_view text) {
  // Looks for line feed, carriage return, vertical tab, form feed and three multi-byte sequences.
  // Any one of them found anywhere gives true.
  for (std::string_view mark : {"\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// The captured records, each without its own final line feed, read back as the lines a log file
// would show: every piece between two line breaks of any kind.
std::vector<std::string> file_lines(const std::vector<std::string>& records) {
  std::string file;
  // Each record gets a closing line feed as a log file would store it, so the last record is also
  // cut off by a mark.
  for (const auto& record : records) file += record + "\n";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < file.size();) {
    std::size_t mark = 0;
    // No two marks share a first byte, so at most one matches at i. A carriage return followed by
    // a line feed counts as two breaks and yields an empty piece between them.
    for (std::string_view m : {"\n", "\r", "\v", "\f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      if (file.compare(i, m.size(), m) == 0) mark = m.size();
    }
    // Bytes that begin no mark only move i forward. Pieces are cut only at marks, and the file
    // always ends in a line feed, so no text is left over at the end.
    if (mark == 0) {
      ++i;
      continue;
    }
    // For records {"a", "b\rc"} the file is "a\nb\rc\n" and the pieces are "a", "b", "c", three
    // lines for two records.
    out.push_back(file.substr(start, i - start));
    i += mark;
    start = i;
  }
  return out;
}

// Places "x", one kind of break and then a complete forged record into one logged value at a time.
// Every captured record must stay free of breaks, the file view must hold exactly one line per
// record, and no line may begin with the forged record's prefix.
TEST_F(UpdateLoop, ManifestTextCannotForgeALogRecord) {
  const std::string forged =
      "[2030-01-01][00:00:00][korvel_companion_lib::updater][INFO] Update v9.9.9 downloaded and installed "
      "successfully, restarting app";
  struct Break {
    const char* name;
    std::string mark;
  };
  const std::vector<Break> breaks = {{"LF", "\n"},           {"CRLF", "\r\n"},         {"CR", "\r"},
                                     {"NEL", "\xC2\x85"},    {"LS", "\xE2\x80\xA8"},   {"PS", "\xE2\x80\xA9"},
                                     {"CSI", "\xC2\x9B" "2K"}, {"VT", "\v"}};
  enum class Field { Version, CurrentVersion, Target, Url, Signature, Notes, InstallError, CheckError };
  const std::vector<std::pair<Field, const char*>> fields = {
      {Field::Version, "version"},         {Field::CurrentVersion, "current_version"},
      {Field::Target, "target"},           {Field::Url, "download_url"},
      {Field::Signature, "signature"},     {Field::Notes, "notes"},
      {Field::InstallError, "install error"}, {Field::CheckError, "check error"}};
  for (const auto& [field, field_name] : fields) {
    for (const auto& brk : breaks) {
      SCOPED_TRACE(std::string(field_name) + " / " + brk.name);
      const std::string hostile = "x" + brk.mark + forged;
      CycleScript script;
      script.update_found = true;
      script.install_error = "installing updates is not supported on this platform";
      UpdateRecord record = found_update();
      // Only one field is hostile per run. The URL and the error texts keep an ordinary lead
      // before the hostile part.
      switch (field) {
        case Field::Version: record.version = hostile; break;
        case Field::CurrentVersion: record.current_version = hostile; break;
        case Field::Target: record.target = hostile; break;
        case Field::Url: record.download_url = "https://downloads.example/" + hostile; break;
        case Field::Signature: record.signature = hostile; break;
        case Field::Notes: record.raw_json["notes"] = hostile; break;
        // With check_error set the check fails before any update is reported, so the hostile text
        // reaches the log only through the check error line.
        case Field::InstallError: script.install_error = "the download URL must use https: " + hostile; break;
        case Field::CheckError: script.check_error = "invalid value for `pub_date`: " + hostile; break;
      }
      script.record = record;
      LogCapture log;
      VirtualTime vt;
      rt::ShutdownToken shutdown;
      auto fake = std::make_shared<FakeRecord>();
      auto ended = std::make_shared<bool>(false);
      vt.spawn(run(vt.clock(), std::make_shared<FakePlugin>(fake, std::vector<CycleScript>{script}), vt.executor(),
                   [] { return std::string("korvel.example"); }, shutdown.clone(), ended));
      vt.settle();
      vt.advance(30s);
      // One check at 30s shows that the cycle ran and its lines were logged.
      ASSERT_EQ(fake->checks, 1);
      const std::vector<std::string> records = log.lines();
      ASSERT_FALSE(records.empty());
      // No record may contain a break of any kind, whatever the hostile value held.
      for (const auto& line : records) EXPECT_FALSE(breaks_a_line(line)) << line;
      // One record per line: every line of the file begins a record of its own.
      const std::vector<std::string> lines = file_lines(records);
      // Equal counts mean that no record was split into more than one file line.
      EXPECT_EQ(lines.size(), records.size());
      // A line beginning with the forged prefix would pass, to a reader, as a record of its own.
      for (const auto& line : lines) EXPECT_FALSE(line.starts_with("[2030-")) << line;
      shutdown.cancel();
      vt.settle();
    }
  }
}

TEST_F(UpdateLoop, ARealSignatureAndAddressAreLoggedUnchanged) {
  // The base64 form of a real prehashed signature, long enough to exceed the 256-character limit
  // asserted below.
  const std::string signature = testing::base64(testing::built_signed_set().signature_prehashed);
  ASSERT_GT(signature.size(), 256u);  // longer than the cut for short values such as venue names
  CycleScript script;
  script.update_found = true;
  script.install_error = "installing updates is not supported on this platform";
  UpdateRecord record = found_update();
  record.signature = signature;
  // A percent escape, a query and a backslash have to come through as written, with no escaping or
  // cutting.
  record.download_url = "https://downloads.example/releases/1.3.0/Korvel%20Companion_1.3.0_x64-setup.exe?sig=a\\b";
  script.record = record;
  start({script});
  vt_.advance(30s);
  EXPECT_EQ(count("[INFO]   signature: " + signature), 1u);
  EXPECT_EQ(count("[INFO]   download_url: " + record.download_url), 1u);
}

// After a successful install the loop restarts once and ends. It leaves no pending sleep and
// builds nothing more over two further periods, and it does not log the graceful shutdown line.
TEST_F(UpdateLoop, FoundAndInstalledRestartsAndWaitsNoMore) {
  CycleScript script;
  script.update_found = true;
  script.chunks = {{7, 7}};
  start({script});
  vt_.advance(30s);
  EXPECT_EQ(record_->installs, 1);
  EXPECT_EQ(record_->restarts, 1);
  EXPECT_EQ(count("[INFO] Update v1.3.0 downloaded and installed successfully, restarting app"), 1u);
  EXPECT_TRUE(*ended_);
  EXPECT_EQ(vt_.clock().pending_sleeps(), 0u);
  vt_.advance(kUpdatePeriod * 2);
  EXPECT_EQ(record_->builders, 1);
  EXPECT_EQ(count("[INFO] Update loop shutting down gracefully"), 0u);
}

// Shutdown is cancelled from inside the check. The found update is still installed and its failure
// logged, and only then does the loop end, with the graceful line as its last output.
TEST_F(UpdateLoop, CancelledDuringACycleFinishesItThenEnds) {
  CycleScript script;
  script.update_found = true;
  script.install_error = "installing updates is not supported on this platform";
  script.during_check = [this] { shutdown_.cancel(); };
  start({script});
  vt_.advance(30s);
  EXPECT_EQ(record_->installs, 1);
  EXPECT_EQ(count("[ERROR] Update v1.3.0 install failed: installing updates is not supported on this platform"), 1u);
  EXPECT_TRUE(*ended_);
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "[INFO] Update loop shutting down gracefully");
}

TEST_F(UpdateLoop, AnAuthorityThatFormsNoAddressEndsTheTask) {
  // An authority with a space and a slash forms no valid endpoint. The loop logs an error and ends
  // before asking for any builder.
  authority_ = "bad authority/";
  start({CycleScript{}});
  vt_.advance(30s);
  EXPECT_EQ(count("[ERROR] invalid updater endpoint URL built from KORVEL_AUTHORITY"), 1u);
  EXPECT_EQ(record_->builders, 0);
  EXPECT_TRUE(*ended_);
}

// One entry per authority, with whether update_endpoint has to accept it. The list comes from the
// included .inc file, one initializer per case.
struct AuthorityCase {
  const char* authority;
  bool accepted;
};
// The same cases check the configure-time rule (ctest service_authority_rule).
constexpr AuthorityCase kAuthorityCases[] = {
#include "updater/service_authorities.inc"
};

TEST(UpdateEndpoint, FormedFromEveryAuthorityTheBuildAcceptsAndNoOther) {
  EXPECT_EQ(update_endpoint("korvel.example"), "https://app.korvel.example/companion-app/update");
  EXPECT_EQ(update_endpoint("localhost:8443"), "https://app.localhost:8443/companion-app/update");
  for (const auto& [authority, accepted] : kAuthorityCases) {
    const auto endpoint = update_endpoint(authority);
    EXPECT_EQ(endpoint.has_value(), accepted) << "'" << authority << "'";
    if (endpoint) {
      EXPECT_EQ(*endpoint, "https://app." + std::string(authority) + "/companion-app/update");
    }
  }
}

}  // namespace
}  // namespace korvel
