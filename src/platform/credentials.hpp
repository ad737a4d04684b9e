#pragma once
// One generic credential of the system's credential store, identified by a
// service and a user text, holding one secret text.
//
// Every operation ends in one of three outcomes, and callers rely on telling
// them apart: ok; no entry (nothing is stored for this service and user); or
// failure (the store is locked, access was denied, the store is unavailable).
// A locked entry is a failure, never "no entry".
//
// The calls block, and on the desktop a store may put up an unlock prompt and
// wait for the user: never call them on the main thread.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vellmora::platform {

enum class CredentialOutcome { ok, no_entry, failure };

struct CredentialRead {
  CredentialOutcome outcome = CredentialOutcome::failure;
  std::string secret;  // only with ok
};

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // With `unlock`, a locked store may ask the user to unlock it (the
  // explicit "restore the login" action); without, a locked item fails.
  virtual CredentialRead read(bool unlock = false) = 0;
  // Replaces the secret, creating the entry when needed: ok or failure.
  virtual CredentialOutcome write(std::string_view secret) = 0;
  virtual CredentialOutcome remove() = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The entry object for service and user; the store may refuse to make one
  // (the reason is never shown).
  virtual std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(
      std::string_view service, std::string_view user) = 0;
};

// The desktop's store: the Secret Service through libsecret (the default
// collection). A process-wide object; safe to use from any thread.
CredentialStore& secret_service_store();

}  // namespace vellmora::platform
