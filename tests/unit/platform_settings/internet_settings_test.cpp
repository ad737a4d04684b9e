// The file-backed Internet Settings store: what the proxy logic relies on
// (types and raw bytes kept, names case-insensitive, absent vs empty, open
// never creates) and that two processes share it safely.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/internet_settings.hpp"

namespace vellmora::platform {
namespace {

// Gives each test a fresh folder and removes it with all its content when the test's scope ends,
// also after a failed assertion.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and the path is taken
    // only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vellmora-settings-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    // Removal errors land here and are dropped, so the destructor does not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(FileInternetSettings, KeepsTypesBytesAndAbsence) {
  TempDir dir;
  // The `config` folder does not exist and the test never makes it, so the store has to do so
  // before the first value can be written.
  const auto file = dir.path() / "config" / "internet-settings";
  FileInternetSettings store(file);
  auto key = store.open();
  ASSERT_TRUE(key);
  EXPECT_FALSE(std::filesystem::exists(file)) << "opening must not create";
  auto absent = (*key)->query("ProxyServer");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // The fourth entry contains 0x0A, 0x09 and 0x0D, line feed, tab and carriage return, which would
  // break a tab-separated line format if written raw. Type 42 shows that a type without a constant
  // here is kept as well.
  const RegistryValue values[] = {
      {kRegSz, {'1', 0, ':', 0, 0, 0}},
      {kRegDword, {1, 0, 0, 0}},
      {kRegBinary, {}},  // present but empty
      {kRegQword, {0, 0xFF, 0x0A, 0x09, 0x0D, 0, 0, 0}},
      {42, {0x80}},
  };
  int i = 0;
  for (const auto& value : values) {
    const std::string name = "Value" + std::to_string(i++);
    ASSERT_TRUE((*key)->set(name, value));
    // A second handle reads the file, not a cache.
    auto other = FileInternetSettings(file).open();
    ASSERT_TRUE(other);
    auto read = (*other)->query(name);
    ASSERT_TRUE(read && read->has_value()) << name;
    EXPECT_EQ(**read, value) << name;
  }

  // Names are case-insensitive and keep their first spelling.
  ASSERT_TRUE((*key)->set("PROXYENABLE", {kRegDword, {0, 0, 0, 0}}));
  ASSERT_TRUE((*key)->set("proxyenable", {kRegDword, {1, 0, 0, 0}}));
  auto enable = (*key)->query("ProxyEnable");
  ASSERT_TRUE(enable && enable->has_value());
  // The second set replaced the first value under another spelling instead of adding a second
  // entry.
  EXPECT_EQ((*enable)->bytes, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("PROXYENABLE\t4\t01000000\n"), std::string::npos) << text;

  auto deleted = (*key)->remove("proxyEnable");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, DeleteOutcome::deleted);
  // Removing a name that is no longer there is a successful call with its own outcome, not an
  // error.
  auto again = (*key)->remove("ProxyEnable");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, DeleteOutcome::not_found);
}

TEST(FileInternetSettings, OpenFailsWhenSomethingIsInTheWay) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "a-folder");
  EXPECT_FALSE(FileInternetSettings(dir.path() / "a-folder").open());
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // line uses it as a folder.
  std::ofstream(dir.path() / "plain-file") << "x";
  EXPECT_FALSE(FileInternetSettings(dir.path() / "plain-file" / "internet-settings").open());
}

TEST(FileInternetSettings, RefusesACorruptStoreRatherThanOverwritingIt) {
  TempDir dir;
  const auto file = dir.path() / "internet-settings";
  // A single hex digit cannot make a byte. Opening still succeeds below; the damage shows up in
  // query and set.
  std::ofstream(file) << "ProxyServer\t1\t3\n";  // odd hex
  FileInternetSettings store(file);
  auto key = store.open();
  ASSERT_TRUE(key);
  EXPECT_FALSE((*key)->query("ProxyServer"));
  EXPECT_FALSE((*key)->set("ProxyEnable", {kRegDword, {1, 0, 0, 0}}));
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A set that rewrote the file from what it could parse would have lost the user's line.
  EXPECT_EQ(text, "ProxyServer\t1\t3\n");
}

TEST(FileInternetSettings, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  TempDir dir;
  const auto file = dir.path() / "internet-settings";
  constexpr int kProcesses = 4;
  constexpr int kValuesEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The children leave by _exit so that they run neither the rest of the test program nor the
    // TempDir destructor, which would delete the folder under their siblings.
    if (pid == 0) {
      FileInternetSettings store(file);
      auto key = store.open();
      if (!key) ::_exit(2);
      for (int v = 0; v < kValuesEach; ++v)
        if (!(*key)->set("P" + std::to_string(p) + "V" + std::to_string(v), {kRegDword, {1, 0, 0, 0}})) ::_exit(3);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = parse_settings_file(text);
  ASSERT_TRUE(parsed);
  // All names differ, so 4 × 25 = 100 entries must remain. Writers that read, change and replace
  // the file without excluding each other would drop one another's entries.
  EXPECT_EQ(parsed->size(), static_cast<std::size_t>(kProcesses * kValuesEach));
}

TEST(FileInternetSettings, DefaultFileFollowsTheConfigurationFolder) {
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const char* saved_home = std::getenv("HOME");
  // The text is copied because setenv and unsetenv may invalidate what getenv returned; afterwards
  // the old pointers serve only as a record of whether the variable was set.
  const std::string config = saved_config ? saved_config : "";
  const std::string home = saved_home ? saved_home : "";

  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(default_internet_settings_file().value(), "/cfg/us.okrav.vellmora/internet-settings");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_internet_settings_file().value(), "/home/u/.config/us.okrav.vellmora/internet-settings");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(default_internet_settings_file());

  // Both variables are unset at this point, so one that was missing at the start is already as it
  // was.
  if (saved_config) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace vellmora::platform
