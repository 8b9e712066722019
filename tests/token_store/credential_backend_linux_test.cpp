/*
 * Checks the non-Windows system secret backend: backends made for one entry name share one value
 * within the process, another name stays apart, a value of 1281 characters is refused as TooLong
 * and leaves the stored one unchanged, and separately created credential stores see each other's
 * tokens.
 */
#include "token_store/credential_store.hpp"
#include "token_store/secret_backend.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// The Linux stand-in keeps credentials for the life of the process, shared by every backend of
// the same entry name, with the Windows record's limits.
TEST(TokenStoreMemoryBackend, CredentialsOutliveTheirBackendWithinTheProcess) {
  const std::string name = "linux-stand-in-test";
  auto first = make_system_secret_backend(name);
  (void)first->remove();
  // The remove before this clears what an earlier test in the same process may have left; its
  // result is ignored on purpose.
  ASSERT_FALSE(first->get().ok());
  EXPECT_EQ(first->get().error().kind, SecretError::Kind::NoEntry);

  ASSERT_TRUE(first->set("stand-in-token-\xE2\x82\xAC").ok());
  auto second = make_system_secret_backend(name);
  EXPECT_EQ(*second->get(), "stand-in-token-\xE2\x82\xAC");
  EXPECT_FALSE(make_system_secret_backend("other-" + name)->get().ok());

  EXPECT_EQ(second->set(std::string(1281, 'x')).error().kind, SecretError::Kind::TooLong);
  EXPECT_EQ(*first->get(), "stand-in-token-\xE2\x82\xAC");

  ASSERT_TRUE(second->remove().ok());
  // The second backend's removal already took the shared entry, so this removal finds nothing.
  EXPECT_EQ(first->remove().error().kind, SecretError::Kind::NoEntry);
}

TEST(TokenStoreMemoryBackend, StoresOfOneProcessShareTheirCredentials) {
  const CredentialStore a = create_credential_store();
  (void)a.user_token->remove();
  ASSERT_TRUE(a.user_token->set("shared-user-token").ok());
  const CredentialStore b = create_credential_store();
  EXPECT_EQ(*b.user_token->get_raw(), "shared-user-token");
  ASSERT_TRUE(b.user_token->remove().ok());
  EXPECT_EQ(a.user_token->get_raw().error().kind, ClientError::Kind::NoToken);
}

}  // namespace
}  // namespace korvel
