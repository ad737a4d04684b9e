/*
 * Carries out reads, writes and deletes of one generic credential through the function table of
 * win32::calls(). The store builds, widens and checks the target and user names once when an entry
 * is opened, and the entry reuses them for each call. Reads and deletes find the credential by
 * target name and type alone; the user name is only written along. After a failed read or delete,
 * the last error separates a missing credential from a real failure.
 */
#include "platform/credentials_win32.hpp"

#include <windows.h>
#include <wincred.h>

#include <algorithm>
#include <memory>

#include "platform/win32_calls.hpp"
#include "platform/win32_text.hpp"

namespace vellmora::platform {
namespace {

struct CredFreer {
  void operator()(PCREDENTIALW credential) const { ::CredFree(credential); }
};

class WindowsEntry final : public CredentialEntry {
 public:
  WindowsEntry(std::wstring target, std::wstring user) : target_(std::move(target)), user_(std::move(user)) {}

  // The credential manager has no locked state to unlock.
  CredentialRead read(bool) override {
    PCREDENTIALW raw = nullptr;
    if (!win32::calls().cred_read(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      // Taken right after the failed call, before another system call can replace it.
      const DWORD error = ::GetLastError();
      return {error == ERROR_NOT_FOUND ? CredentialOutcome::no_entry : CredentialOutcome::failure, {}};
    }
    // Owns the returned block from here on, so it is freed only after the secret has been copied
    // out of it.
    std::unique_ptr<CREDENTIALW, CredFreer> credential(raw);
    const auto* bytes = reinterpret_cast<const char*>(credential->CredentialBlob);
    // The blob has a length and no terminator, so NUL bytes in a secret survive.
    return {CredentialOutcome::ok, std::string(bytes, bytes + credential->CredentialBlobSize)};
  }

  CredentialOutcome write(std::string_view secret) override {
    // The manager refuses larger blobs; refuse here with the same outcome.
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return CredentialOutcome::failure;
    // The structure wants a writable pointer, and a copy of our own can be wiped afterwards.
    std::string copy(secret);
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = target_.data();
    credential.UserName = user_.data();
    // The size check above keeps this narrowing lossless.
    credential.CredentialBlobSize = static_cast<DWORD>(copy.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(copy.data());
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    const BOOL written = win32::calls().cred_write(&credential, 0);
    // Wipe our copy of the secret before it goes back to the allocator.
    ::SecureZeroMemory(copy.data(), copy.size());
    return written ? CredentialOutcome::ok : CredentialOutcome::failure;
  }

  CredentialOutcome remove() override {
    if (win32::calls().cred_delete(target_.c_str(), CRED_TYPE_GENERIC, 0)) return CredentialOutcome::ok;
    return ::GetLastError() == ERROR_NOT_FOUND ? CredentialOutcome::no_entry : CredentialOutcome::failure;
  }

 private:
  std::wstring target_;
  std::wstring user_;
};

class WindowsStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(std::string_view service,
                                                                          std::string_view user) override {
    auto target = win32::widen(windows_credential_target(service, user));
    auto wide_user = win32::widen(user);
    // The tests run left to right, so the sizes are read only once both conversions are known to
    // have worked. They count wide characters, not the bytes of the incoming text.
    if (service.empty() || user.empty() || !target || !wide_user || target->size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH ||
        wide_user->size() > CRED_MAX_USERNAME_LENGTH)
      return std::unexpected(std::string("invalid credential attributes"));
    return std::make_unique<WindowsEntry>(std::move(*target), std::move(*wide_user));
  }
};

}  // namespace

std::string windows_credential_target(std::string_view service, std::string_view user) {
  std::string target(user);
  target += '.';
  target += service;
  return target;
}

CredentialStore& windows_credential_store() {
  static WindowsStore store;
  return store;
}

}  // namespace vellmora::platform
