/*
 * Tests KeychainEntry and the two-entry CredentialStore over FakeSecretBackend objects, which the
 * tests seed, script to fail and count calls on. Entries builds a store whose user and device
 * entries each sit on their own fake, so gets() and sets() show whether a call was served from the
 * entry's memory cache or reached the backend. LogCapture collects the log, and store_lines cuts
 * each token-store line down to "LEVEL message" so that whole expected sequences can be matched.
 * The race tests hold a backend call open through the fake's on_get and on_remove hooks and
 * promises, change the entry from another thread meanwhile, and check both the held call's result
 * and a later one.
 */
#include "token_store/credential_store.hpp"

#include "support/log_capture.hpp"
#include "token_store/fake_secret_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using korvel::testing::FakeSecretBackend;
using korvel::testing::LogCapture;

// The token store's records as "LEVEL message", without time stamps and target.
std::vector<std::string> store_lines(const LogCapture& capture) {
  // For a line containing "[<target>][INFO] Token deleted from OS keychain" this yields "INFO
  // Token deleted from OS keychain": the level runs to the next ']', and the message starts two
  // characters past it.
  const std::string prefix = "[" + std::string(kTokenStoreTarget) + "][";
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    const auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    const auto level_begin = at + prefix.size();
    const auto level_end = line.find(']', level_begin);
    out.push_back(line.substr(level_begin, level_end - level_begin) + " " + line.substr(level_end + 2));
  }
  return out;
}

// A token no log line may show whole.
const std::string kDeviceToken = "dev-7f3a9c1e-token-XYZ";
// As with the device token, the expected log lines show only its last three characters after
// "***", as in "***QRS".
const std::string kUserToken = "usr-0b8d5e2a-token-QRS";

// Each test gets fresh fakes, so call counts start at zero and no state carries over from another
// case.
struct Entries {
  std::shared_ptr<FakeSecretBackend> user_backend = std::make_shared<FakeSecretBackend>();
  std::shared_ptr<FakeSecretBackend> device_backend = std::make_shared<FakeSecretBackend>();
  CredentialStore store{std::make_shared<KeychainEntry>("user-token", user_backend),
                        std::make_shared<KeychainEntry>("device-token", device_backend)};
};

// Lines are checked for the whole token, because the masked form "***XYZ" may legitimately appear.
void expect_no_whole_token(const LogCapture& capture) {
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find(kDeviceToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kUserToken), std::string::npos) << line;
  }
}

TEST(TokenStoreEntry, FirstStartWithoutCredentialsReportsTheDeviceEntrysNoToken) {
  LogCapture capture;
  Entries e;
  // The device entry is read first and then the user entry; with neither present, the result is
  // NoToken.
  auto result = current_token(e.store);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ClientError::no_token("No token in keychain"));
  EXPECT_THAT(store_lines(capture),
              ElementsAre("DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "INFO [device-token] No token in OS keychain (signed-out state)",
                          "DEBUG [user-token] Memory cache empty, attempting keychain read",
                          "INFO [user-token] No token in OS keychain (signed-out state)"));
  // Signed out is not cached: the next look reads the credential store again.
  (void)current_token(e.store);
  // Two reads per backend, because a missing credential is not cached and every look reaches the
  // fake again.
  EXPECT_EQ(e.device_backend->gets(), 2);
  EXPECT_EQ(e.user_backend->gets(), 2);
}

TEST(TokenStoreEntry, GetFillsTheCacheOnceThenServesFromMemory) {
  LogCapture capture;
  Entries e;
  e.device_backend->store(kDeviceToken);
  for (int i = 0; i < 3; ++i) {
    auto token = e.store.device_token->get();
    ASSERT_TRUE(token.ok());
    EXPECT_EQ(*token, kDeviceToken);
  }
  // One backend read in three calls: the first fills the cache, and the next two are served from
  // memory, as the DEBUG lines show.
  EXPECT_EQ(e.device_backend->gets(), 1);
  EXPECT_THAT(store_lines(capture),
              ElementsAre("DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "INFO [device-token] Token retrieved from OS keychain (***XYZ), backfilling memory cache",
                          "DEBUG [device-token] Token retrieved from memory cache (***XYZ)",
                          "DEBUG [device-token] Token retrieved from memory cache (***XYZ)"));
  expect_no_whole_token(capture);
}

TEST(TokenStoreEntry, UnreadableCredentialIsAKeychainErrorAndStaysUncached) {
  struct Case {
    const char* name;
    std::function<void(FakeSecretBackend&)> arrange;
    std::string text;
  };
  // Every arranged failure must come back as a keychain error whose text is "Failed to get token:
  // " followed by the backend's text, which the ERROR line carries bare. Error 5 is rendered as a
  // plain number, while 1312 is rendered by name.
  const std::vector<Case> cases = {
      {"odd-length blob", [](FakeSecretBackend& b) { b.store_blob({0x41, 0x00, 0x42}); }, "Data is not UTF-8 encoded"},
      {"lone surrogate", [](FakeSecretBackend& b) { b.store_blob({0x00, 0xD8, 0x41, 0x00}); }, "Data is not UTF-8 encoded"},
      {"access denied", [](FakeSecretBackend& b) { b.fail_get(windows_failure(5)); },
       "Platform secure storage failure: Windows error code 5"},
      {"no logon session", [](FakeSecretBackend& b) { b.fail_get(windows_failure(1312)); },
       "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto backend = std::make_shared<FakeSecretBackend>();
    c.arrange(*backend);
    KeychainEntry entry("device-token", backend);
    auto token = entry.get();
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), ClientError::keychain("Failed to get token: " + c.text));
    EXPECT_THAT(store_lines(capture),
                ElementsAre("DEBUG [device-token] Memory cache empty, attempting keychain read",
                            "ERROR [device-token] OS keychain read failed: " + c.text));
    (void)entry.get();
    // The second get reaches the backend again, so a failed read leaves the cache empty.
    EXPECT_EQ(backend->gets(), 2);
  }
}

TEST(TokenStoreEntry, CurrentTokenPicksTheDeviceTokenFirstThenTheUserToken) {
  const auto denied = windows_failure(5);
  const auto denied_error = ClientError::keychain("Failed to get token: " + denied.text);
  struct Case {
    const char* name;
    std::function<void(Entries&)> arrange;
    std::optional<CurrentToken> token;
    std::optional<ClientError> error;
    int user_reads;
  };
  // user_reads is 0 only when the device token is found, since the user entry is never consulted
  // then. A device read failure still falls back to the user token. When nothing is found, the
  // device entry's error wins over the user entry's NoToken.
  const std::vector<Case> cases = {
      {"device present", [](Entries& e) { e.device_backend->store(kDeviceToken); e.user_backend->store(kUserToken); },
       CurrentToken{TokenKind::Device, kDeviceToken}, std::nullopt, 0},
      {"device missing, user present", [](Entries& e) { e.user_backend->store(kUserToken); },
       CurrentToken{TokenKind::Legacy, kUserToken}, std::nullopt, 1},
      {"device unreadable, user present",
       [&](Entries& e) { e.device_backend->fail_get(denied); e.user_backend->store(kUserToken); },
       CurrentToken{TokenKind::Legacy, kUserToken}, std::nullopt, 1},
      {"device missing, user unreadable", [&](Entries& e) { e.user_backend->fail_get(denied); },
       std::nullopt, denied_error, 1},
      {"device unreadable, user missing", [&](Entries& e) { e.device_backend->fail_get(denied); },
       std::nullopt, denied_error, 1},
      {"both missing", [](Entries&) {}, std::nullopt, ClientError::no_token("No token in keychain"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries e;
    c.arrange(e);
    auto result = current_token(e.store);
    if (c.token) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(*result, *c.token);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(e.user_backend->gets(), c.user_reads);
  }
}

TEST(TokenStoreEntry, SetPersistsAndConfirmsByReadingBack) {
  LogCapture capture;
  Entries e;
  ASSERT_TRUE(e.store.device_token->set(kDeviceToken).ok());
  EXPECT_EQ(e.device_backend->stored(), kDeviceToken);
  EXPECT_THAT(store_lines(capture),
              ElementsAre("INFO [device-token] Token persisted to OS keychain (***XYZ)",
                          "INFO [device-token] Keychain read-back confirmed (***XYZ)"));
  capture.clear();
  EXPECT_EQ(*e.store.device_token->get(), kDeviceToken);
  // set filled the cache, so the later get never reaches the backend; the one counted read is
  // set's own read-back.
  EXPECT_EQ(e.device_backend->gets(), 1);  // only the read-back
  EXPECT_THAT(store_lines(capture), ElementsAre("DEBUG [device-token] Token retrieved from memory cache (***XYZ)"));
  expect_no_whole_token(capture);
}

TEST(TokenStoreEntry, ReadBackMismatchOrFailureIsOnlyAWarning) {
  struct Case {
    const char* name;
    SecretResult<std::string> read_back;
    std::string line;
  };
  // Masking keeps the last three characters: dropping the final 'S' of "...token-QRS" leaves
  // "...token-QR", whose last three are "-QR", hence "***-QR".
  const std::vector<Case> cases = {
      {"different token", std::string("other-token-ABC"),
       "WARN [user-token] Keychain read-back returned different token: expected ***QRS, got ***ABC"},
      {"same prefix, shorter", kUserToken.substr(0, kUserToken.size() - 1),
       "WARN [user-token] Keychain read-back returned different token: expected ***QRS, got ***-QR"},
      {"gone", fail(SecretError::no_entry()),
       "WARN [user-token] Keychain read-back failed immediately after write: No matching entry found in secure storage"},
      {"platform failure", fail(windows_failure(87)),
       "WARN [user-token] Keychain read-back failed immediately after write: Platform secure storage failure: "
       "Windows ERROR_INVALID_PARAMETER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto backend = std::make_shared<FakeSecretBackend>();
    // The scripted result replaces what the read-back after the write returns, while the write
    // itself succeeds.
    backend->script_get(c.read_back);
    KeychainEntry entry("user-token", backend);
    ASSERT_TRUE(entry.set(kUserToken).ok());
    EXPECT_THAT(store_lines(capture), ElementsAre("INFO [user-token] Token persisted to OS keychain (***QRS)", c.line));
    // Whatever the read-back says, set still succeeds, and the cache keeps the token that set was
    // given.
    EXPECT_EQ(*entry.get(), kUserToken);  // the cache keeps what set was given
    EXPECT_EQ(backend->gets(), 1);        // and nothing is retried
    EXPECT_EQ(backend->sets(), 1);
  }
}

TEST(TokenStoreEntry, FailedWriteServesFromMemoryAndNeverClaimsPersistence) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<SecretError> failure;
    std::string text;
  };
  // 1281 ASCII characters give 1281 UTF-16 units, one over 1280. Each of the 641 four-byte UTF-8
  // characters needs two UTF-16 units, giving 1282 units from only 641 characters. Both cases fail
  // with the too-long text, even though no failure is scripted.
  const std::vector<Case> cases = {
      {"1,281 code units", std::string(1281, 'a'), std::nullopt,
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {"641 astral characters", [] {
         std::string s;
         for (int i = 0; i < 641; ++i) s += "\xF0\x9F\x98\x80";
         return s;
       }(), std::nullopt, "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {"access denied", kUserToken, windows_failure(5), "Platform secure storage failure: Windows error code 5"},
      {"no logon session", kUserToken, windows_failure(1312),
       "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    auto backend = std::make_shared<FakeSecretBackend>();
    // The backend keeps this older token, because the failing write never replaces it.
    backend->store("older-token-OLD");
    backend->fail_set(c.failure);
    KeychainEntry entry("user-token", backend);
    ASSERT_TRUE(entry.set(c.token).ok());
    EXPECT_THAT(store_lines(capture),
                ElementsAre("WARN [user-token] Failed to persist token to OS keychain (in-memory store still active): " +
                            c.text));
    EXPECT_FALSE(capture.contains("persisted to OS keychain ("));
    EXPECT_FALSE(capture.contains("read-back"));
    EXPECT_EQ(*entry.get(), c.token);
    // No read-back follows a failed write.
    EXPECT_EQ(backend->gets(), 0);

    // After a restart the credential store's own content comes back.
    KeychainEntry restarted("user-token", backend);
    EXPECT_EQ(*restarted.get(), "older-token-OLD");
  }
}

TEST(TokenStoreEntry, ExactlyTheLimitPersists) {
  auto backend = std::make_shared<FakeSecretBackend>();
  KeychainEntry entry("user-token", backend);
  LogCapture capture;
  // 1280 units is exactly the limit, so this write persists and the read-back confirms it.
  const std::string token(1280, 'a');
  ASSERT_TRUE(entry.set(token).ok());
  EXPECT_EQ(backend->stored(), token);
  EXPECT_TRUE(capture.contains("Keychain read-back confirmed (***aaa)"));
}

TEST(TokenStoreEntry, DeleteEmptiesTheCacheAndAlwaysSucceeds) {
  struct Case {
    const char* name;
    bool stored;
    std::optional<SecretError> failure;
    std::string line;
    bool comes_back;
  };
  const std::vector<Case> cases = {
      {"stored", true, std::nullopt, "INFO [device-token] Token deleted from OS keychain", false},
      {"missing", false, std::nullopt, "INFO [device-token] No token in OS keychain to delete", false},
      {"failing", true, windows_failure(1004),
       "WARN [device-token] Failed to delete token from OS keychain: Platform secure storage failure: Windows "
       "ERROR_INVALID_FLAGS",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeSecretBackend>();
    KeychainEntry entry("device-token", backend);
    ASSERT_TRUE(entry.set(kDeviceToken).ok());
    // For "missing" the scripted failure is cleared and the credential is removed through the
    // backend itself, so the entry's cache still holds the token while the backend holds nothing.
    if (!c.stored) backend->fail_remove(std::nullopt), (void)backend->remove();
    // A failure scripted here only affects the entry's own remove below.
    backend->fail_remove(c.failure);
    LogCapture capture;
    // remove reports success even when the backend fails, so only the log line tells the cases
    // apart.
    ASSERT_TRUE(entry.remove().ok());
    EXPECT_THAT(store_lines(capture), ElementsAre(c.line));
    const int reads_before = backend->gets();
    auto after = entry.get();
    // The extra backend read shows the cache was emptied in every case. In "failing" the
    // credential survived the failed removal, so the token comes back from the backend.
    EXPECT_EQ(backend->gets(), reads_before + 1);  // the cache was emptied in every case
    if (c.comes_back) {
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(*after, kDeviceToken);
    } else {
      ASSERT_FALSE(after.ok());
      EXPECT_EQ(after.error().kind, ClientError::Kind::NoToken);
    }
  }
}

TEST(TokenStoreEntry, GetRawReadsPastTheCacheAndLeavesItAlone) {
  auto backend = std::make_shared<FakeSecretBackend>();
  // Every write fails, so after set the token exists only in the entry's cache.
  backend->fail_set(windows_failure(5));
  KeychainEntry entry("device-token", backend);
  ASSERT_TRUE(entry.set(kDeviceToken).ok());  // cache only

  LogCapture capture;
  auto raw = entry.get_raw();
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error(), ClientError::no_token("No token in keychain"));
  backend->store("persisted-token-PPP");
  EXPECT_EQ(*entry.get_raw(), "persisted-token-PPP");
  // A single byte cannot be a whole UTF-16 unit, so this read fails to decode.
  backend->store_blob({1});
  EXPECT_EQ(entry.get_raw().error(), ClientError::keychain("Failed to get token: Data is not UTF-8 encoded"));
  // get_raw logs nothing, whatever it finds.
  EXPECT_THAT(store_lines(capture), IsEmpty());

  EXPECT_EQ(*entry.get(), kDeviceToken);  // still the cached token
  // Three backend reads, all from get_raw; the get above was answered from the cache, which
  // get_raw left untouched.
  EXPECT_EQ(backend->gets(), 3);
}

TEST(TokenStoreEntry, KeychainResultMapsNoEntryToNoTokenAndTheRestToKeychain) {
  // Only no_entry maps to NoToken; every other backend error, including a too-long one, becomes a
  // keychain error prefixed "Failed to get token: ".
  EXPECT_EQ(keychain_result(SecretError::no_entry()), ClientError::no_token("No token in keychain"));
  EXPECT_EQ(keychain_result(SecretError::bad_encoding()),
            ClientError::keychain("Failed to get token: Data is not UTF-8 encoded"));
  EXPECT_EQ(keychain_result(windows_failure(2202)),
            ClientError::keychain("Failed to get token: Platform secure storage failure: Windows ERROR_BAD_USERNAME"));
  EXPECT_EQ(keychain_result(SecretError::too_long("password encoded as UTF-16", 2560)).display(),
            "Keychain error: Failed to get token: Attribute 'password encoded as UTF-16' is longer than platform "
            "limit of 2560 chars");
}

// A read of the credential store that was under way when a set or delete changed the entry must
// neither put its stale token into the cache afterwards nor return it: it returns what the change
// left behind.
TEST(TokenStoreRace, ReadOverlappingAChangeReturnsWhatTheChangeLeft) {
  // Each case changes the entry while a get is blocked inside the backend after reading
  // "old-token-OLD"; the held read must then report what the change left, never the old token.
  struct Case {
    const char* name;
    std::function<void(TokenEntry&)> change;
    std::optional<std::string> expected_after;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"delete", [](TokenEntry& entry) { (void)entry.remove(); }, std::nullopt,
       "DEBUG [device-token] Token retrieved from OS keychain (***OLD); entry deleted meanwhile, no token"},
      {"set", [](TokenEntry& entry) { (void)entry.set("new-token-NEW"); }, std::string("new-token-NEW"),
       "DEBUG [device-token] Token retrieved from OS keychain (***OLD); entry set meanwhile, serving the newer "
       "token (***NEW)"},
      {"set, then delete", [](TokenEntry& entry) { (void)entry.set("new-token-NEW"); (void)entry.remove(); },
       std::nullopt,
       "DEBUG [device-token] Token retrieved from OS keychain (***OLD); entry deleted meanwhile, no token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeSecretBackend>();
    backend->store("old-token-OLD");
    KeychainEntry entry("device-token", backend);

    std::promise<void> reading;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool first = true;
    // The first backend get signals that it is under way and then blocks until released; later
    // gets, such as the final check's, run through.
    backend->on_get([&, released] {
      // std::exchange returns the old value and clears the flag, so only the first call is held.
      if (!std::exchange(first, false)) return;  // only the racing read is held
      reading.set_value();
      released.wait();
    });

    std::optional<ClientResult<std::string>> raced;
    std::thread reader([&] { raced.emplace(entry.get()); });
    // The change starts only once the reader is inside the backend, which guarantees the overlap.
    reading.get_future().wait();
    c.change(entry);
    // The capture begins after the change, so it holds only the line the released read logs.
    LogCapture capture;
    release.set_value();
    reader.join();
    EXPECT_THAT(store_lines(capture), ElementsAre(c.line));

    // The racing read and a later one agree.
    auto expect_left = [&](const ClientResult<std::string>& result) {
      if (c.expected_after) {
        ASSERT_TRUE(result.ok()) << result.error().display();
        EXPECT_EQ(*result, *c.expected_after);
      } else {
        ASSERT_FALSE(result.ok()) << *result;
        EXPECT_EQ(result.error(), ClientError::no_token("No token in keychain"));
      }
    };
    expect_left(*raced);
    // The held read and a fresh get must agree, which shows the stale token never reached the
    // cache.
    expect_left(entry.get());
  }
}

// A delete empties the cache before it removes the credential. A read made in that window still
// finds the credential, and must neither put the token back into the cache nor return it: whether
// it ends while the removal is under way or only after it.
TEST(TokenStoreRace, ReadDuringTheRemovalOfADeleteFindsNoToken) {
  struct Case {
    const char* name;
    bool read_outlives_delete;
  };
  // In the first case the read runs synchronously inside the removal hook. In the second it starts
  // there on another thread, takes the credential, and finishes only after remove has returned.
  const std::vector<Case> cases = {{"read inside the removal", false}, {"read ends after the removal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeSecretBackend>();
    backend->store("old-token-OLD");
    KeychainEntry entry("device-token", backend);

    std::optional<ClientResult<std::string>> raced;
    std::thread reader;
    std::promise<void> reading;
    std::promise<void> release;
    auto released = release.get_future().share();
    if (c.read_outlives_delete) {
      backend->on_get([&, released] {
        reading.set_value();
        released.wait();
      });
    }
    // The hook runs inside the backend's removal while the credential is still stored, so a get
    // made here still finds it.
    backend->on_remove([&] {
      if (!c.read_outlives_delete) {
        raced.emplace(entry.get());
        return;
      }
      reader = std::thread([&] { raced.emplace(entry.get()); });
      // Waiting here keeps the removal open until the reader has read the credential from the
      // backend.
      reading.get_future().wait();  // the read has taken the credential; now let it go
    });

    ASSERT_TRUE(entry.remove().ok());
    if (c.read_outlives_delete) {
      // The hook is cleared before the reader is released, so that the final get does not set the
      // already satisfied promise again or block.
      backend->on_get({});
      release.set_value();
      reader.join();
    }
    ASSERT_TRUE(raced.has_value());
    ASSERT_FALSE(raced->ok()) << raced->value();  // although the credential was still there when read
    EXPECT_EQ(raced->error(), ClientError::no_token("No token in keychain"));
    // The removal itself went through, whatever the read saw.
    EXPECT_EQ(backend->stored(), std::nullopt);

    auto after = entry.get();
    ASSERT_FALSE(after.ok()) << after.value();
    EXPECT_EQ(after.error().kind, ClientError::Kind::NoToken);
  }
}

TEST(TokenStoreRace, ConcurrentCallersOnBothEntriesAgree) {
  LogCapture capture;
  Entries e;
  e.device_backend->store(kDeviceToken);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads make 200 calls each; every fiftieth round also writes the user token. The device
  // token is always present and must win every time, so a write to the user entry must never
  // disturb a device read.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto token = current_token(e.store);
        if (!token.ok() || token->token != kDeviceToken) ++wrong;
        if (i % 50 == 0) (void)e.store.user_token->set(kUserToken);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TokenStoreCreate, BothEntriesStartEmptyWithoutTouchingAnything) {
  LogCapture capture;
  const CredentialStore store = create_credential_store();
  ASSERT_NE(store.user_token, nullptr);
  ASSERT_NE(store.device_token, nullptr);
  // The entries are KeychainEntry objects named "user-token" and "device-token"; the empty capture
  // shows that creating the store logs nothing.
  EXPECT_EQ(dynamic_cast<KeychainEntry&>(*store.user_token).name(), "user-token");
  EXPECT_EQ(dynamic_cast<KeychainEntry&>(*store.device_token).name(), "device-token");
  EXPECT_THAT(capture.lines(), IsEmpty());
}

}  // namespace
}  // namespace korvel
