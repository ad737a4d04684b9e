// Folders, start at login and the opener on Windows; and the application
// data writer and file reader they sit beside.

#include <gtest/gtest.h>

#include <windows.h>
#include <shlwapi.h>

#include <algorithm>
#include <fstream>
#include <iostream>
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

std::string contents_of(const std::filesystem::path& path) { return read_file(path).value_or("?"); }

void plant(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A write that never finished (the program ended between creating its
// temporary file and the move) leaves a temporary file of its own, longer
// than what the next write brings: it is emptied before it is written.
TEST(WindowsAppData, ALeftoverTemporaryFileIsEmptiedFirst) {
  TempDir dir;
  plant(dir.path() / "routing.tmp", "a longer leftover of a write that never finished");
  ASSERT_TRUE(write_app_data(dir.path() / "routing.json", std::string_view("{\"v\":1}")));
  EXPECT_EQ(contents_of(dir.path() / "routing.json"), "{\"v\":1}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "routing.tmp"));
}

// A name at the temporary path that is not a file of the writer's own: a
// second name of another file or a link. Writing through it would change
// that other file; refusing it would fail this write and every later one.
// The name goes, what it points to stays as it was, and the writes go on.
TEST(WindowsAppData, ALeftoverNameAtTheTemporaryPathIsReplacedNotWrittenThrough) {
  struct Kind {
    const char* name;
    bool (*plant)(const std::filesystem::path& temp, const std::filesystem::path& file,
                  const std::filesystem::path& folder);
  } kinds[] = {
      {"a second name of another file",
       [](const auto& temp, const auto& file, const auto&) {
         return ::CreateHardLinkW(temp.c_str(), file.c_str(), nullptr) != 0;
       }},
      {"a symbolic link to another file",
       [](const auto& temp, const auto& file, const auto&) {
         return ::CreateSymbolicLinkW(temp.c_str(), file.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
       }},
      {"a symbolic link to a folder",
       [](const auto& temp, const auto&, const auto& folder) {
         return ::CreateSymbolicLinkW(temp.c_str(), folder.c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
       }},
  };
  std::vector<std::string> not_made;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto other = dir.path() / "other.json";
    const auto folder = dir.path() / "folder";
    plant(other, "another file's content");
    std::filesystem::create_directory(folder);
    plant(folder / "kept", "kept");
    const auto target = dir.path() / "device-id";
    const auto temp = dir.path() / "device-id.tmp";
    // Wine reports success for a symbolic link it does not make.
    if (!kind.plant(temp, other, folder) || ::GetFileAttributesW(temp.c_str()) == INVALID_FILE_ATTRIBUTES) {
      not_made.push_back(kind.name);
      continue;
    }
    for (std::string_view content : {"first", "second"}) {
      auto written = write_app_data(target, content);
      EXPECT_TRUE(written) << written.error();
      if (!written) break;
      EXPECT_EQ(contents_of(target), content);
    }
    EXPECT_EQ(contents_of(other), "another file's content");
    EXPECT_EQ(contents_of(folder / "kept"), "kept");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  }
  // A real folder at the temporary path may hold anything: it stays, and
  // the write fails.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "device-id.tmp");
  plant(dir.path() / "device-id.tmp" / "kept", "kept");
  EXPECT_EQ(write_app_data(dir.path() / "device-id", std::string_view("d")).error(), kAppDataCreateFailed);
  EXPECT_EQ(contents_of(dir.path() / "device-id.tmp" / "kept"), "kept");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "device-id"));

  if (!not_made.empty()) {
    std::string list;
    for (const auto& name : not_made) list += "\n  " + name;
    std::cout << "this system cannot make at the temporary path:" << list << "\n";
  }
}

// A disk that takes a write only in parts, fills up, or fails the flush: the
// content arrives whole, or the write fails with the step that failed, the
// target keeps its content and no temporary file is left to fill the disk.
struct WriteScript {
  DWORD most = MAXDWORD;  // bytes taken by one WriteFile
  int fail_on_call = 0;   // the WriteFile that fails (0: none)
  bool takes_nothing = false;
  bool flush_fails = false;
  int calls = 0;
};
WriteScript script;

BOOL WINAPI scripted_write(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (++script.calls == script.fail_on_call) {
    ::SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  if (script.takes_nothing) {
    *written = 0;
    return TRUE;
  }
  return ::WriteFile(file, data, std::min(size, script.most), written, overlapped);
}

BOOL WINAPI scripted_flush(HANDLE file) {
  if (!script.flush_fails) return ::FlushFileBuffers(file);
  ::SetLastError(ERROR_DISK_FULL);
  return FALSE;
}

TEST(WindowsAppData, AFailingDiskLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    WriteScript script;
    std::optional<std::string_view> error;
  } cases[] = {
      {"taken three bytes at a time", {.most = 3}, std::nullopt},
      {"full after a part", {.most = 3, .fail_on_call = 2}, kAppDataWriteFailed},
      {"full at once", {.fail_on_call = 1}, kAppDataWriteFailed},
      {"nothing taken", {.takes_nothing = true}, kAppDataWriteFailed},
      {"the flush fails", {.flush_fails = true}, kAppDataSyncFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "subscription.json";
    ASSERT_TRUE(write_app_data(target, std::string_view("old")));
    windows_test::RestoreCalls restore_calls;
    win32::calls().write_file = scripted_write;
    win32::calls().flush_file_buffers = scripted_flush;
    script = c.script;
    auto written = write_app_data(target, std::string_view("the new content"));
    if (c.error) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), *c.error);
      EXPECT_EQ(contents_of(target), "old");
    } else {
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(contents_of(target), "the new content");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "subscription.tmp"));
  }
}

}  // namespace
}  // namespace vellmora::platform
