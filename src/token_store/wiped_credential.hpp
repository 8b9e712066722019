#pragma once
// The owner of a credential that the Credential Manager read for the program. Only the Windows
// bindings and their tests include this header.

#include "common/unique_handle.hpp"
#include "common/win32_handle.hpp"
#include "token_store/secret_backend.hpp"

#include <span>

namespace korvel {

// Wipes the credential's secret, then hands the memory back with `Free`: a token read into it
// never lingers in freed memory, whichever way the reader leaves (an exception included).
template <auto Free>
struct WipingCredentialTraits {
  using handle_type = PCREDENTIALW;
  static PCREDENTIALW empty() noexcept { return nullptr; }
  static void close(PCREDENTIALW credential) noexcept {
    if (credential->CredentialBlob != nullptr) {
      wipe_secret(std::span<unsigned char>(credential->CredentialBlob, credential->CredentialBlobSize));
    }
    Free(credential);
  }
};

using WipedCredential = UniqueHandle<WipingCredentialTraits<&CredFree>>;

}  // namespace korvel
