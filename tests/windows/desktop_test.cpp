// Folders, start at login and the opener on Windows; and the application
// data writer and file reader they sit beside.

#include <gtest/gtest.h>

#include <windows.h>
#include <shlwapi.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/app_data.hpp"
#include "base/file_read.hpp"
#include "platform/autostart_win32.hpp"
#include "platform/opener_win32.hpp"
#include "platform/paths_win32.hpp"
#include "platform/process_win32.hpp"
#include "support.hpp"

namespace vellmora::platform {
namespace {

using windows_test::TempDir;

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  return std::wstring(buffer, n);
}

TEST(WindowsPaths, DataFolderIsUnderRoamingAppDataAndCreated) {
  WindowsPaths paths("us.okrav.vellmora.test");
  auto dir = paths.app_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, std::filesystem::path(env(L"APPDATA")) / "us.okrav.vellmora.test");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  std::filesystem::remove(*dir);

  auto exe = paths.executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "windows_tests.exe");
  EXPECT_EQ(*paths.resource_dir(), exe->parent_path());
}

std::optional<std::wstring> run_value(const wchar_t* name) {
  wchar_t buffer[2048];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, RRF_RT_REG_SZ,
                     nullptr, buffer, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buffer);
}

TEST(RunKeyAutostart, EnableWritesTheQuotedCommandAndDisableRemovesIt) {
  RunKeyAutostart autostart("VellmoraTest", "C:\\Program Files\\Vellmora\\vellmora.exe", {"--autostart"});
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled(), false);
  ASSERT_TRUE(autostart.disable()) << "disabling twice is fine";

  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(run_value(L"VellmoraTest"), L"\"C:\\Program Files\\Vellmora\\vellmora.exe\" --autostart");
  EXPECT_EQ(autostart.is_enabled(), true);

  // Switched off in the system's list of start-up programs: not enabled,
  // and enabling again does not override the user's choice.
  HKEY approved = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run", 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, &approved, nullptr),
            ERROR_SUCCESS);
  // The first byte decides (odd: off), whatever the length: Explorer's own
  // entries are 12 bytes, others are shorter or longer.
  for (std::size_t length : {1, 12, 16}) {
    SCOPED_TRACE(length);
    std::vector<BYTE> value(length, 0);
    value[0] = 3;
    ASSERT_EQ(::RegSetValueExW(approved, L"VellmoraTest", 0, REG_BINARY, value.data(), length), ERROR_SUCCESS);
    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), false);
    value[0] = 2;
    ASSERT_EQ(::RegSetValueExW(approved, L"VellmoraTest", 0, REG_BINARY, value.data(), length), ERROR_SUCCESS);
    EXPECT_EQ(autostart.is_enabled(), true);
  }
  ::RegDeleteValueW(approved, L"VellmoraTest");
  ::RegCloseKey(approved);

  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(run_value(L"VellmoraTest"), std::nullopt);
  EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(ShellOpener, OnlyWebAddressesAreHandedToTheShell) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.test/login?id=1", true}, {"HTTP://example.test", true},
      {"mailto:a@example.test", false},          {"file:///C:/Windows/notepad.exe", false},
      {"C:\\Windows\\notepad.exe", false},       {"ms-settings:network-proxy", false},
      {"httpx://example.test", false},           {"no scheme", false},
  };
  ShellOpener opener;
  for (const auto& c : cases) {
    EXPECT_EQ(shell_opener_scheme_allowed(c.url), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_FALSE(opener.open_url(c.url)) << c.url;
    }
  }
}

// The command the shell runs to open https addresses, replaced for one test
// and put back as it was.
class HttpsHandler {
 public:
  explicit HttpsHandler(const std::wstring& command) {
    if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, L"https\\shell\\open\\command", 0, nullptr, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key_, nullptr) != ERROR_SUCCESS)
      throw std::runtime_error("cannot open the https handler's key");
    DWORD size = 0;
    if (::RegQueryValueExW(key_, nullptr, nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size, 0);
      ::RegQueryValueExW(key_, nullptr, nullptr, &type_, saved_->data(), &size);
    }
    set(REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  HttpsHandler(const HttpsHandler&) = delete;
  HttpsHandler& operator=(const HttpsHandler&) = delete;
  ~HttpsHandler() {
    if (saved_)
      set(type_, saved_->data(), static_cast<DWORD>(saved_->size()));
    else
      ::RegDeleteValueW(key_, nullptr);
    ::RegCloseKey(key_);
  }

 private:
  void set(DWORD type, const BYTE* data, DWORD size) {
    if (::RegSetValueExW(key_, nullptr, 0, type, data, size) != ERROR_SUCCESS)
      throw std::runtime_error("cannot set the https handler");
  }
  HKEY key_ = nullptr;
  DWORD type_ = REG_SZ;
  std::optional<std::vector<BYTE>> saved_;
};

// The shell really starts the program registered for the address's scheme,
// with the address: a handler of this test's own records what it was given.
TEST(ShellOpener, HandsTheAddressToTheRegisteredBrowser) {
  TempDir dir;
  const auto record = dir.path() / "opened.txt";
  const std::wstring event_name = L"Local\\VellmoraOpenedUrl-" + std::to_wstring(::GetCurrentProcessId());
  UniqueHandle opened(::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(opened.valid());
  const std::wstring command = L"\"" + windows_test::stand_in_child().wstring() + L"\" opened \"" +
                               event_name + L"\" \"" + record.wstring() + L"\" \"%1\"";
  HttpsHandler handler(command);

  // The shell must find this handler and no other: the prefix's own one
  // would hand the address to a real browser outside the test.
  wchar_t found[2048];
  DWORD size = 2048;
  ASSERT_EQ(::AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, L"https", L"open", found, &size), S_OK);
  ASSERT_EQ(std::wstring(found), command) << "the shell would start another program";

  const std::string address = "https://example.test/login?session=a%20b&next=/home";
  ShellOpener opener;
  auto result = opener.open_url(address);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(::WaitForSingleObject(opened.get(), 30000), WAIT_OBJECT_0) << "no browser was started";
  EXPECT_EQ(read_file(record).value_or("?"), address);
}

TEST(WindowsAppData, ReplacesTheTargetAndTellsWhyItFailed) {
  TempDir dir;
  const auto target = dir.path() / "routing.json";
  ASSERT_TRUE(write_app_data(target, std::string_view("first")));
  ASSERT_TRUE(write_app_data(target, std::string_view("second, longer")));
  EXPECT_EQ(read_file(target).value_or("?"), "second, longer");
  ASSERT_TRUE(write_app_data(target, std::string_view("")));
  EXPECT_EQ(read_file(target).value_or("?"), "");

  // A folder where the target should be cannot be replaced.
  std::filesystem::create_directories(dir.path() / "device-id" / "x");
  EXPECT_EQ(write_app_data(dir.path() / "device-id", std::string_view("d")).error(), kAppDataReplaceFailed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device-id.tmp"))
      << "a failed write leaves no temporary file";
  // No folder to write in: the temporary file cannot be created.
  EXPECT_EQ(write_app_data(dir.path() / "missing" / "a.json", std::string_view("d")).error(), kAppDataCreateFailed);

  auto missing = read_file(dir.path() / "nothing.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, FileReadError::Kind::missing);
  ASSERT_TRUE(write_app_data(target, std::string_view("x")));
  auto large = read_file(target, 0);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, FileReadError::Kind::too_large);
}

}  // namespace
}  // namespace vellmora::platform
