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

// The credential manager failing as it does on a real machine (no logon
// session with a credential set, access denied, ...): only "not found" is
// "no entry"; anything else is a failure, never taken for a signed-out user.
DWORD injected_error = 0;
BOOL WINAPI failing_read(LPCWSTR, DWORD, DWORD, PCREDENTIALW* credential) {
  *credential = nullptr;
  ::SetLastError(injected_error);
  return FALSE;
}
BOOL WINAPI failing_delete(LPCWSTR, DWORD, DWORD) {
  ::SetLastError(injected_error);
  return FALSE;
}

TEST(WindowsCredentials, OnlyNotFoundIsNoEntry) {
  windows_test::RestoreCalls restore_calls;
  platform::win32::calls().cred_read = failing_read;
  platform::win32::calls().cred_delete = failing_delete;
  auto login = entry("desktop-session");
  ASSERT_TRUE(login);
  struct Case {
    DWORD error;
    CredentialOutcome outcome;
  } cases[] = {
      {ERROR_NOT_FOUND, CredentialOutcome::no_entry},
      {ERROR_NO_SUCH_LOGON_SESSION, CredentialOutcome::failure},
      {ERROR_ACCESS_DENIED, CredentialOutcome::failure},
      {ERROR_INVALID_PARAMETER, CredentialOutcome::failure},
      {ERROR_FILE_NOT_FOUND, CredentialOutcome::failure},
  };
  for (const auto& c : cases) {
    injected_error = c.error;
    const CredentialRead read = login->read();
    EXPECT_EQ(read.outcome, c.outcome) << c.error;
    EXPECT_EQ(read.secret, "") << c.error;
    EXPECT_EQ(login->remove(), c.outcome) << c.error;
  }
}

BOOL WINAPI failing_write(PCREDENTIALW, DWORD) {
  ::SetLastError(injected_error);
  return FALSE;
}

// A save the credential manager refuses is a failure, and the login saved
// before it stays as it was.
TEST(WindowsCredentials, ARefusedSaveIsAFailure) {
  auto login = entry("desktop-session");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->write("saved before"), CredentialOutcome::ok);
  {
    windows_test::RestoreCalls restore_calls;
    platform::win32::calls().cred_write = failing_write;
    for (DWORD error : {ERROR_NO_SUCH_LOGON_SESSION, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}) {
      injected_error = error;
      EXPECT_EQ(login->write("refused"), CredentialOutcome::failure) << error;
    }
  }
  EXPECT_EQ(login->read().secret, "saved before");
  EXPECT_EQ(login->remove(), CredentialOutcome::ok);
}

TEST(WindowsCredentials, RefusalsAreFailuresNotMissingEntries) {
  auto login = entry("too-large");
  ASSERT_TRUE(login);
  (void)login->remove();  // an entry an earlier run saved would hide the refusal
  EXPECT_EQ(login->write(std::string(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x')), CredentialOutcome::failure);
  EXPECT_EQ(login->read().outcome, CredentialOutcome::no_entry);

  EXPECT_FALSE(windows_credential_store().open_entry(kService, ""));
  EXPECT_FALSE(windows_credential_store().open_entry("", "desktop-session"));
  EXPECT_FALSE(windows_credential_store().open_entry(kService, "bad\xff"));
  // Not cut short at the NUL into the entry of another user.
  EXPECT_FALSE(windows_credential_store().open_entry(kService, std::string_view("desktop-session\0x", 17)));
  EXPECT_FALSE(windows_credential_store().open_entry(std::string_view("us.okrav.vellmora\0x", 19), "desktop-session"));
}

}  // namespace
}  // namespace vellmora::platform
