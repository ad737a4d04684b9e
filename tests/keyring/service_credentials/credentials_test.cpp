// The credential store against a real Secret Service (gnome-keyring in a
// private D-Bus session, see scripts/with-keyring): the three outcomes, and
// a locked collection read as a failure, never as "no entry".

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "platform/credentials.hpp"

namespace vellmora::platform {
namespace {

// The password scripts/with-keyring unlocks the login collection with.
constexpr const char* kKeyringPassword = "test-password";

// Every test uses its own user name so that runs never see each other's items.
std::unique_ptr<CredentialEntry> fresh_entry() {
  auto entry = secret_service_store().open_entry("us.okrav.vellmora.test",
                                                 "user-" + new_uuid_v4_string());
  EXPECT_TRUE(entry.has_value());
  return std::move(*entry);
}

// Locks every collection through the Secret Service API, as the desktop does
// when the user locks the keyring.
void lock_all_collections() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  GList* collections = secret_service_get_collections(service);
  ASSERT_NE(collections, nullptr);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
  EXPECT_GT(locked, 0) << (error ? error->message : "");
  if (error) g_error_free(error);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
}

// Unlocks the login collection with its password, without a prompt, through
// gnome-keyring's own interface for that (there is no display for a prompter).
void unlock_login_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr);
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(opened, nullptr) << (error ? error->message : "");
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kKeyringPassword,
                                                 std::strlen(kKeyringPassword), 1);
  GVariant* params = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o(o@ay@ays))", "/org/freedesktop/secrets/collection/login", session, params,
                    password, "text/plain"),
      nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_NE(reply, nullptr) << (error ? error->message : "");
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

TEST(SecretServiceStore, WritesReadsReplacesAndDeletes) {
  auto entry = fresh_entry();
  EXPECT_EQ(entry->read().outcome, CredentialOutcome::no_entry);
  EXPECT_EQ(entry->remove(), CredentialOutcome::no_entry);

  ASSERT_EQ(entry->write(R"({"refresh_token":"r1","device_id":"d"})"), CredentialOutcome::ok);
  auto first = entry->read();
  EXPECT_EQ(first.outcome, CredentialOutcome::ok);
  EXPECT_EQ(first.secret, R"({"refresh_token":"r1","device_id":"d"})");

  ASSERT_EQ(entry->write("second"), CredentialOutcome::ok);
  EXPECT_EQ(entry->read().secret, "second") << "a write replaces the one entry";

  EXPECT_EQ(entry->remove(), CredentialOutcome::ok);
  EXPECT_EQ(entry->read().outcome, CredentialOutcome::no_entry);
}

TEST(SecretServiceStore, ALockedCollectionIsAFailureNotAMissingEntry) {
  auto entry = fresh_entry();
  ASSERT_EQ(entry->write("kept"), CredentialOutcome::ok);
  lock_all_collections();

  EXPECT_EQ(entry->read().outcome, CredentialOutcome::failure) << "read while locked";
  EXPECT_EQ(entry->remove(), CredentialOutcome::failure) << "delete while locked";

  unlock_login_collection();
  auto after = entry->read();
  EXPECT_EQ(after.outcome, CredentialOutcome::ok) << "the entry survived the locked delete";
  EXPECT_EQ(after.secret, "kept");
  EXPECT_EQ(entry->remove(), CredentialOutcome::ok);
}

TEST(SecretServiceStore, RefusesUnusableAttributes) {
  EXPECT_FALSE(secret_service_store().open_entry("", "user").has_value());
  EXPECT_FALSE(secret_service_store().open_entry("svc", std::string("a\0b", 3)).has_value());
  EXPECT_FALSE(secret_service_store().open_entry("svc", "\xff").has_value());
}

}  // namespace
}  // namespace vellmora::platform
