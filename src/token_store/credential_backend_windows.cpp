// Tokens as generic credentials of the signed-in user's Windows Credential Manager. Nothing is
// kept between calls: every operation looks the credential up by its target name afresh.
//
// The calls into the Credential Manager take turns, process-wide. Windows allows them side by
// side, but Wine 8 corrupts its heap when two threads read and write one target at once (a read
// with an empty cache on one, a sign-in's write on another), and the program's Windows tests and
// its end-to-end runs happen under Wine. The calls are rare and short.

#include "token_store/secret_backend.hpp"

#include "config/app_context.hpp"
#include "common/wide.hpp"
#include "common/win32_handle.hpp"
#include "token_store/wiped_credential.hpp"

#include <windows.h>
#include <wincred.h>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace korvel {

namespace {

std::mutex& credential_calls() {
  static std::mutex mutex;
  return mutex;
}

class CredentialManagerBackend final : public SecretBackend {
 public:
  explicit CredentialManagerBackend(std::string entry_name)
      : entry_name_(std::move(entry_name)),
        target_name_(credential_target_name(entry_name_)),
        comment_(fmt::format("{} token store {}", kProductName, product_version())) {}

  SecretResult<std::string> get() override {
    if (auto checked = check_limits(); !checked) return fail(std::move(checked).error());
    const std::wstring target = to_wide(target_name_);
    WipedCredential credential;
    {
      std::lock_guard turn(credential_calls());
      if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, credential.put())) {
        return fail(windows_failure(GetLastError()));
      }
    }
    const std::span<const unsigned char> blob(
        credential.get()->CredentialBlob, credential.get()->CredentialBlob ? credential.get()->CredentialBlobSize : 0);
    return decode_secret(blob);
  }

  SecretResult<void> set(std::string_view token) override {
    if (auto checked = check_limits(); !checked) return checked;
    auto encoded = encode_secret(token);
    if (!encoded) return fail(std::move(encoded).error());
    std::vector<unsigned char>& blob = *encoded;
    // Wiped on every way out, a failed allocation below included.
    struct WipeOnExit {
      std::vector<unsigned char>& bytes;
      ~WipeOnExit() { wipe_secret(bytes); }
    } wipe_on_exit{blob};

    std::wstring target = to_wide(target_name_);
    std::wstring user = to_wide(entry_name_);
    std::wstring comment = to_wide(comment_);
    wchar_t empty_alias[1] = {L'\0'};

    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target.data();
    credential.Comment = comment.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = empty_alias;
    credential.UserName = user.data();

    bool written = false;
    DWORD error = ERROR_SUCCESS;
    {
      std::lock_guard turn(credential_calls());
      written = CredWriteW(&credential, 0);
      if (!written) error = GetLastError();
    }
    if (!written) return fail(windows_failure(error));
    return {};
  }

  SecretResult<void> remove() override {
    if (auto checked = check_limits(); !checked) return checked;
    const std::wstring target = to_wide(target_name_);
    std::lock_guard turn(credential_calls());
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) return fail(windows_failure(GetLastError()));
    return {};
  }

 private:
  SecretResult<void> check_limits() const {
    return check_credential_attributes(entry_name_, target_name_, comment_, {});
  }

  std::string entry_name_;
  std::string target_name_;
  std::string comment_;
};

}  // namespace

std::shared_ptr<SecretBackend> make_system_secret_backend(std::string entry_name) {
  return std::make_shared<CredentialManagerBackend>(std::move(entry_name));
}

}  // namespace korvel
