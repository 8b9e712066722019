/*
 * Checks the token store against the real Windows Credential Manager, under test-only target names
 * that the fixture clears before and after each test. Helpers read credentials straight through
 * CredReadW, so a test can compare what the store wrote with what Windows holds: type,
 * persistence, user name and the UTF-16 blob. A freshly created CredentialStore plays the part of
 * a restarted process, whose empty caches must be filled from the Credential Manager. LogCapture
 * lines, reduced to level and message, pin the store's logging. A last test drives the wiping
 * credential owner with a recording free function to see the secret zeroed before release.
 */
#include "token_store/credential_store.hpp"

#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "support/log_capture.hpp"
#include "token_store/secret_backend.hpp"
#include "token_store/wiped_credential.hpp"

#include <windows.h>
#include <wincred.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using ::testing::ElementsAre;
using korvel::testing::LogCapture;

// Keeps only lines tagged with the token store's target and turns each into "LEVEL message": the
// level runs from after the "[target][" prefix to the next ']', and the message starts two
// characters past that bracket.
std::vector<std::string> store_messages(const LogCapture& capture) {
  const std::string prefix = "[" + std::string(kTokenStoreTarget) + "][";
  std::vector<std::string> out;
  for (const auto& line : capture.lines()) {
    const auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    const auto level_end = line.find(']', at + prefix.size());
    out.push_back(line.substr(at + prefix.size(), level_end - at - prefix.size()) + " " + line.substr(level_end + 2));
  }
  return out;
}

// The Credential Manager's own view of a credential, read without the program's code.
struct RawCredential {
  DWORD type = 0;
  DWORD persist = 0;
  DWORD flags = 0;
  std::wstring user_name;
  std::wstring target_alias;
  std::vector<unsigned char> blob;
};

// Goes around the program's own code so the tests see what Windows really stored; on failure
// `error`, when given, receives GetLastError so a caller can tell a missing credential apart.
std::optional<RawCredential> read_raw(const std::wstring& target, DWORD* error = nullptr) {
  // The owner releases the memory CredReadW allocated when it leaves scope, which is why every
  // field is copied out below before returning.
  UniqueCredential owner;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, owner.put())) {
    if (error) *error = GetLastError();
    return std::nullopt;
  }
  const PCREDENTIALW credential = owner.get();
  RawCredential raw;
  raw.type = credential->Type;
  raw.persist = credential->Persist;
  raw.flags = credential->Flags;
  if (credential->UserName) raw.user_name = credential->UserName;
  if (credential->TargetAlias) raw.target_alias = credential->TargetAlias;
  raw.blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  return raw;
}

// The result is ignored: a target that does not exist is the normal case at the start of a test.
void forget(const std::wstring& target) { CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0); }

// The test build's own targets: tokens stored under the program's targets stay as they are.
const std::wstring kUserTarget = to_wide(credential_target_name("user-token"));
const std::wstring kDeviceTarget = to_wide(credential_target_name("device-token"));

class TokenStoreCredentialManager : public ::testing::Test {
 protected:
  // Both targets are deleted whichever one a test uses, so a credential left by an earlier or
  // failed run cannot leak into this test.
  void SetUp() override {
    forget(kUserTarget);
    forget(kDeviceTarget);
  }
  // Clearing again afterwards leaves no test token behind in the user's Credential Manager.
  void TearDown() override { SetUp(); }
};

TEST_F(TokenStoreCredentialManager, WriteReadBackReadAndDelete) {
  // Seven ASCII characters, one three-byte UTF-8 sequence and ten more ASCII characters; the
  // multibyte sequence becomes a single UTF-16 unit, which gives the 18 units checked below.
  const std::string token = "device-\xE2\x82\xAC-token-XYZ";
  {
    // The inner scope limits this capture to the set, so the later capture sees only what the
    // restarted store logs.
    LogCapture capture;
    const CredentialStore store = create_credential_store();
    ASSERT_TRUE(store.device_token->set(token).ok());
    EXPECT_THAT(store_messages(capture),
                ElementsAre("INFO [device-token] Token persisted to OS keychain (***XYZ)",
                            "INFO [device-token] Keychain read-back confirmed (***XYZ)"));
  }

  const auto raw = read_raw(kDeviceTarget);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  // Enterprise persistence, no flags, the entry name as user name and no alias are what the
  // store's write must produce.
  EXPECT_EQ(raw->persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(raw->flags, 0u);
  EXPECT_EQ(raw->user_name, L"device-token");
  EXPECT_EQ(raw->target_alias, L"");
  // The blob is UTF-16 little-endian, so each ASCII letter is followed by a zero byte; only these
  // first 16 bytes are compared.
  const std::vector<unsigned char> expected_head = {'d', 0, 'e', 0, 'v', 0, 'i', 0, 'c', 0, 'e', 0, '-', 0, 0xAC, 0x20};
  ASSERT_EQ(raw->blob.size(), 2u * 18);  // 18 UTF-16 units, no terminating zero
  EXPECT_TRUE(std::equal(expected_head.begin(), expected_head.end(), raw->blob.begin()));
  // Writing the device token must not create the user target.
  EXPECT_FALSE(read_raw(kUserTarget).has_value());

  // A new process reads it from the Credential Manager.
  LogCapture capture;
  // A new store starts with empty caches, so current_token must read the device credential from
  // the Credential Manager and backfill the cache, as the first two expected log lines show.
  const CredentialStore restarted = create_credential_store();
  auto current = current_token(restarted);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->kind, TokenKind::Device);
  EXPECT_EQ(current->token, token);
  EXPECT_EQ(*restarted.device_token->get_raw(), token);

  ASSERT_TRUE(restarted.device_token->remove().ok());
  DWORD error = 0;
  EXPECT_FALSE(read_raw(kDeviceTarget, &error).has_value());
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_FOUND));
  // Removing again still succeeds; the store only logs that there was nothing to delete.
  ASSERT_TRUE(restarted.device_token->remove().ok());
  EXPECT_EQ(restarted.device_token->get().error(), ClientError::no_token("No token in keychain"));
  EXPECT_THAT(store_messages(capture),
              ElementsAre("DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "INFO [device-token] Token retrieved from OS keychain (***XYZ), backfilling memory cache",
                          "INFO [device-token] Token deleted from OS keychain",
                          "INFO [device-token] No token in OS keychain to delete",
                          "DEBUG [device-token] Memory cache empty, attempting keychain read",
                          "INFO [device-token] No token in OS keychain (signed-out state)"));
}

TEST_F(TokenStoreCredentialManager, TheLongestTokenPersistsOneUnitMoreStaysInMemory) {
  // 1280 characters encode to 2560 UTF-16 bytes, exactly the limit; one more character goes over
  // it.
  const std::string fits(1280, 'f');
  const std::string too_long(1281, 'L');
  const CredentialStore store = create_credential_store();

  ASSERT_TRUE(store.user_token->set(fits).ok());
  const auto raw = read_raw(kUserTarget);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->blob.size(), 2560u);

  LogCapture capture;
  // The failed write still reports success, because the token stays usable from memory; only a
  // warning is logged.
  ASSERT_TRUE(store.user_token->set(too_long).ok());
  EXPECT_THAT(store_messages(capture),
              ElementsAre("WARN [user-token] Failed to persist token to OS keychain (in-memory store still active): "
                          "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
  EXPECT_EQ(*store.user_token->get(), too_long);
  // get serves the cached too-long token, while get_raw reads the Credential Manager and still
  // finds the earlier token that fit.
  EXPECT_EQ(*store.user_token->get_raw(), fits);

  // After a restart the Credential Manager's content is what counts.
  const CredentialStore restarted = create_credential_store();
  EXPECT_EQ(*restarted.user_token->get(), fits);
  ASSERT_TRUE(restarted.user_token->remove().ok());
  // With the credential removed and this write failing, nothing persists, so a fresh store finds
  // no token at all.
  ASSERT_TRUE(store.user_token->set(too_long).ok());
  EXPECT_EQ(create_credential_store().user_token->get().error(), ClientError::no_token("No token in keychain"));
}

TEST_F(TokenStoreCredentialManager, AnOddLengthBlobIsAKeychainError) {
  // The credential is written directly, bypassing the store, so the store has to read a blob it
  // could never have produced.
  std::wstring target = kUserTarget;
  std::wstring user = L"user-token";
  // Three bytes cannot form whole 16-bit units, so the store's decoding must fail.
  unsigned char blob[] = {'a', 0, 'b'};
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user.data();
  credential.CredentialBlob = blob;
  credential.CredentialBlobSize = sizeof blob;
  credential.Persist = CRED_PERSIST_ENTERPRISE;
  ASSERT_TRUE(CredWriteW(&credential, 0));

  LogCapture capture;
  const CredentialStore store = create_credential_store();
  // The decoding failure is a keychain error rather than NoToken, and it is logged at ERROR level.
  EXPECT_EQ(store.user_token->get().error(), ClientError::keychain("Failed to get token: Data is not UTF-8 encoded"));
  EXPECT_THAT(store_messages(capture),
              ElementsAre("DEBUG [user-token] Memory cache empty, attempting keychain read",
                          "ERROR [user-token] OS keychain read failed: Data is not UTF-8 encoded"));
}

// Two threads on one entry, as when a read with an empty cache meets a sign-in's write: every
// call completes and every read sees one of the tokens written whole.
TEST_F(TokenStoreCredentialManager, WritesAndReadsOfOneTargetFromTwoThreadsAtOnce) {
  // Two backend objects for one name share no memory, so every read goes to the Credential Manager
  // while the other thread writes.
  constexpr int kRounds = 300;
  const std::string tokens[] = {"first-token-AAA", "second-longer-token-BBBBBBBBBBBB"};
  const auto writer_backend = make_system_secret_backend("user-token");
  const auto reader_backend = make_system_secret_backend("user-token");
  ASSERT_TRUE(writer_backend->set(tokens[0]).ok());
  int failed_writes = 0;
  std::vector<std::string> odd_reads;
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Writes alternate between two tokens of different length, so a read that mixed two writes
      // would show up as neither token.
      if (!writer_backend->set(tokens[i % 2]).ok()) ++failed_writes;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto read = reader_backend->get();
    if (!read.ok()) {
      odd_reads.push_back(read.error().text);
    } else if (*read != tokens[0] && *read != tokens[1]) {
      odd_reads.push_back(*read);
    }
  }
  writer.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_THAT(odd_reads, ::testing::IsEmpty());
  // The writer's last round, i = 299, writes tokens[299 % 2], which is tokens[1].
  EXPECT_EQ(*reader_backend->get(), tokens[(kRounds - 1) % 2]);
}

// What a stand-in for CredFree saw of the secret when the memory went back.
struct FreedCredential {
  int calls = 0;
  std::vector<unsigned char> blob;
};
// A global because the free function is given as a template argument and cannot carry state of its
// own; each case resets it.
FreedCredential freed;

// The blob is copied before it is freed, so the test sees exactly what the memory held at release;
// delete and delete[] match the allocations made in the test.
void record_and_free(PCREDENTIALW credential) {
  ++freed.calls;
  freed.blob.assign(credential->CredentialBlob, credential->CredentialBlob + credential->CredentialBlobSize);
  delete[] credential->CredentialBlob;
  delete credential;
}

using RecordedCredential = UniqueHandle<WipingCredentialTraits<&record_and_free>>;

// A token read into the owner is wiped before the memory is handed back, on every way out of the
// reader: a return, and an exception thrown while the token is decoded.
TEST(WipedCredential, WipesTheSecretBeforeTheMemoryGoesBack) {
  // Both exits must wipe the secret: a normal return and an exception thrown after decoding, while
  // the owner is still in scope.
  enum class Exit { Return, Throw };
  for (const Exit exit : {Exit::Return, Exit::Throw}) {
    SCOPED_TRACE(exit == Exit::Return ? "return" : "throw");
    freed = {};
    const std::vector<unsigned char> secret = {'t', 0, 'o', 0, 'k', 0, 'e', 0, 'n', 0};
    auto read = [&] {
      RecordedCredential owner;
      *owner.put() = new CREDENTIALW{};
      // The blob is allocated with new[] so that record_and_free can release it with delete[].
      owner.get()->CredentialBlob = new unsigned char[secret.size()];
      owner.get()->CredentialBlobSize = static_cast<DWORD>(secret.size());
      std::copy(secret.begin(), secret.end(), owner.get()->CredentialBlob);
      // decode_secret must copy the token out, since the owner wipes the bytes it was read from
      // before the lambda returns.
      auto token = decode_secret({owner.get()->CredentialBlob, owner.get()->CredentialBlobSize});
      if (exit == Exit::Throw) throw std::runtime_error("decoding failed");
      return token;
    };
    if (exit == Exit::Throw) {
      EXPECT_THROW((void)read(), std::runtime_error);
    } else {
      EXPECT_EQ(*read(), "token");
    }
    EXPECT_EQ(freed.calls, 1);
    // All zero bytes at release show that the owner wiped the secret before handing the memory
    // back, on both paths.
    EXPECT_EQ(freed.blob, std::vector<unsigned char>(secret.size(), 0));
  }
  // A credential with no secret at all goes back as it is.
  freed = {};
  {
    // A credential with a null blob and size zero is released once with nothing to wipe.
    RecordedCredential owner;
    *owner.put() = new CREDENTIALW{};
  }
  EXPECT_EQ(freed.calls, 1);
  EXPECT_TRUE(freed.blob.empty());
}

}  // namespace
}  // namespace korvel
