// The credential store on the Secret Service (libsecret).
//
// Only the search-based calls are used: the simple password lookup returns
// nothing, without an error, for a locked item, and the simple clear skips
// locked items, so a locked store would read as "no entry" and a failed
// delete as success. Searching returns locked and unlocked items alike and
// lets us report a locked one as the failure it is.

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/credentials.hpp"

namespace vellmora::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema value = {
      "us.okrav.vellmora.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

struct ItemListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

struct HashDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashPtr = std::unique_ptr<GHashTable, HashDeleter>;

struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

class SecretEntry final : public CredentialEntry {
 public:
  SecretEntry(std::string service, std::string user)
      : service_(std::move(service)), user_(std::move(user)) {}

  CredentialRead read(bool unlock) override {
    auto flags = static_cast<SecretSearchFlags>(
        SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS | (unlock ? SECRET_SEARCH_UNLOCK : 0));
    ItemList items;
    if (!search(flags, items)) return {CredentialOutcome::failure, {}};
    if (!items) return {CredentialOutcome::no_entry, {}};
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (secret_item_get_locked(item)) continue;
      ValuePtr value(secret_item_get_secret(item));
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return {CredentialOutcome::ok, std::string(bytes, length)};
    }
    // Only locked items (or items whose secret would not load): the entry
    // exists but cannot be read now.
    return {CredentialOutcome::failure, {}};
  }

  CredentialOutcome write(std::string_view secret) override {
    HashPtr attributes = attributes_table();
    std::string text(secret);
    GError* raw = nullptr;
    const gboolean stored = secret_password_storev_sync(
        schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, "维尔莫拉登录", text.c_str(),
        nullptr, &raw);
    ErrorPtr error(raw);
    // Wipe our copy of the secret before it goes back to the allocator.
    std::fill(text.begin(), text.end(), '\0');
    return (stored && !error) ? CredentialOutcome::ok : CredentialOutcome::failure;
  }

  CredentialOutcome remove() override {
    ItemList items;
    if (!search(SECRET_SEARCH_ALL, items)) return CredentialOutcome::failure;
    if (!items) return CredentialOutcome::no_entry;
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(at->data))) {
        return CredentialOutcome::failure;
      }
    }
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      GError* raw = nullptr;
      const gboolean deleted =
          secret_item_delete_sync(static_cast<SecretItem*>(at->data), nullptr, &raw);
      ErrorPtr error(raw);
      if (!deleted || error) return CredentialOutcome::failure;
    }
    return CredentialOutcome::ok;
  }

 private:
  HashPtr attributes_table() const {
    HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service_.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user_.c_str()));
    return table;
  }

  // False when the service cannot be reached or the search fails.
  bool search(SecretSearchFlags flags, ItemList& items) const {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service || error) return false;
    HashPtr attributes = attributes_table();
    raw = nullptr;
    GList* found =
        secret_service_search_sync(service.get(), schema(), attributes.get(), flags, nullptr, &raw);
    items.reset(found);
    error.reset(raw);
    return !error;
  }

  std::string service_;
  std::string user_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::unique_ptr<CredentialEntry>, std::string> open_entry(
      std::string_view service, std::string_view user) override {
    // Attribute values must be valid UTF-8 text without NUL for D-Bus.
    const auto usable = [](std::string_view text) {
      return !text.empty() && text.find('\0') == std::string_view::npos &&
             g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
    };
    if (!usable(service) || !usable(user)) {
      return std::unexpected(std::string("invalid credential attributes"));
    }
    return std::make_unique<SecretEntry>(std::string(service), std::string(user));
  }
};

}  // namespace

CredentialStore& secret_service_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace vellmora::platform
