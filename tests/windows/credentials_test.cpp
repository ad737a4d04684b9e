// The saved login in the credential manager: write, read, overwrite, "no
// entry" kept apart from failures, delete.

#include <gtest/gtest.h>

#include "support.hpp"  // windows.h before wincred.h

#include <wincred.h>

#include "platform/credentials_win32.hpp"

namespace vellmora::platform {
namespace {

constexpr std::string_view kService = "us.okrav.vellmora";

std::unique_ptr<CredentialEntry> entry(std::string_view user) {
  auto made = windows_credential_store().open_entry(kService, user);
  EXPECT_TRUE(made);
  return made ? std::move(*made) : nullptr;
}

TEST(WindowsCredentials, WriteReadOverwriteDelete) {
  auto login = entry("desktop-session");
  ASSERT_TRUE(login);
  (void)login->remove();

  EXPECT_EQ(login->read().outcome, CredentialOutcome::no_entry);
  EXPECT_EQ(login->remove(), CredentialOutcome::no_entry);

  const std::string secret = R"({"refresh_token":"r-1 令牌","device_id":"d"})";
  ASSERT_EQ(login->write(secret), CredentialOutcome::ok);
  CredentialRead read = login->read();
  EXPECT_EQ(read.outcome, CredentialOutcome::ok);
  EXPECT_EQ(read.secret, secret);

  // Stored under the target and user name other tools see.
  PCREDENTIALW raw = nullptr;
  ASSERT_TRUE(::CredReadW(L"desktop-session.us.okrav.vellmora", CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(std::wstring(raw->UserName), L"desktop-session");
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  ::CredFree(raw);

  ASSERT_EQ(login->write("second"), CredentialOutcome::ok);
  EXPECT_EQ(login->read().secret, "second");

  // Another user of the same service is another entry.
  auto other = entry("someone-else");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->read().outcome, CredentialOutcome::no_entry);

  EXPECT_EQ(login->remove(), CredentialOutcome::ok);
  EXPECT_EQ(login->read().outcome, CredentialOutcome::no_entry);
}

TEST(WindowsCredentials, RefusalsAreFailuresNotMissingEntries) {
  auto login = entry("too-large");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->write(std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x')), CredentialOutcome::failure);
  EXPECT_EQ(login->read().outcome, CredentialOutcome::no_entry);

  EXPECT_FALSE(windows_credential_store().open_entry(kService, ""));
  EXPECT_FALSE(windows_credential_store().open_entry("", "desktop-session"));
  EXPECT_FALSE(windows_credential_store().open_entry(kService, "bad\xff"));
}

}  // namespace
}  // namespace vellmora::platform
