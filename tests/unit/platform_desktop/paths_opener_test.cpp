/*
 * Checks where the program keeps its data and which addresses it hands to the desktop. The path
 * tests change XDG_DATA_HOME and HOME for the whole process, so a guard puts both back before the
 * next test. The folder tests work on real files and modes in a temporary folder, while the opener
 * tests use a recording fake and give the real opener just an address it must refuse.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/opener.hpp"
#include "platform/paths.hpp"

namespace vellmora::platform {
namespace {

namespace fs = std::filesystem;

// Puts one environment variable back at the end of the scope, and tells an unset variable from an
// empty one. The name is only borrowed, so it must outlive the guard; string literals do.
struct EnvGuard {
  explicit EnvGuard(const char* variable) : name(variable) {
    // The value is copied, since a later setenv may invalidate the pointer from getenv.
    if (const char* value = std::getenv(variable)) saved = value;
  }
  ~EnvGuard() {
    if (saved)
      ::setenv(name, saved->c_str(), 1);
    else
      ::unsetenv(name);
  }
  const char* name;
  std::optional<std::string> saved;
};

// An absolute XDG_DATA_HOME wins; a relative or unset one falls back to .local/share below HOME.
TEST(Paths, DataFolderFollowsTheBaseDirectoryRules) {
  EnvGuard data("XDG_DATA_HOME"), home("HOME");
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(resolve_app_data_dir("us.okrav.vellmora"), fs::path("/srv/data/us.okrav.vellmora"));
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // ignored: not absolute
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(resolve_app_data_dir("us.okrav.vellmora"),
            fs::path("/home/u/.local/share/us.okrav.vellmora"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(resolve_app_data_dir("us.okrav.vellmora"),
            fs::path("/home/u/.local/share/us.okrav.vellmora"));
}

// Two different errors: no absolute base folder at all, or one whose bytes are not UTF-8. In
// "/srv/d\xe4ten" the byte E4 would need continuation bytes, but a "t" follows.
TEST(Paths, ADataFolderThatCannotBeUsedIsSaidInChinese) {
  EnvGuard data("XDG_DATA_HOME"), home("HOME");
  const struct {
    const char* what;
    const char* xdg;  // null: unset
    const char* home;
    std::string_view error;
  } cases[] = {
      {"a relative HOME", nullptr, "relative/home", kDataFolderUnknown},
      {"both relative", "data", "home", kDataFolderUnknown},
      {"an XDG_DATA_HOME that is not UTF-8", "/srv/d\xe4ten", "/home/u", kDataFolderNotText},
      {"a HOME that is not UTF-8", nullptr, "/home/\xff", kDataFolderNotText},
  };
  for (const auto& c : cases) {
    if (c.xdg)
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", c.home, 1);
    auto dir = resolve_app_data_dir("us.okrav.vellmora");
    ASSERT_FALSE(dir) << c.what;
    EXPECT_EQ(dir.error(), c.error) << c.what;
  }
}

TEST(Paths, PrivateFolder) {
  std::string pattern = (fs::temp_directory_path() / "vellmora-paths-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  const fs::path dir = root / "a" / "us.okrav.vellmora";
  ASSERT_TRUE(create_private_dir(dir));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);  // an existing folder is narrowed too
  ASSERT_TRUE(create_private_dir(dir));
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(create_private_dir(root / "file" / "child")) << "a parent that is a regular file";
  EXPECT_FALSE(create_private_dir(root / "file")) << "the target is a regular file";
  fs::remove_all(root);
}

// Resources are looked for beside the program file, so the two must be installed into one folder.
TEST(Paths, ExecutableAndResources) {
  LinuxPaths paths("us.okrav.vellmora");
  auto exe = paths.executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  auto resources = paths.resource_dir();
  ASSERT_TRUE(resources);
  EXPECT_EQ(*resources, exe->parent_path());
}

// The scheme decides, in any letter case, and text without a colon after it has none. Each address
// goes through both the bare check and the fake opener, whose list must stay empty after a
// refusal.
TEST(Opener, OnlyWebMailAndPhoneAddresses) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.test/x", true},
      {"http://example.test", true},
      {"HTTPS://EXAMPLE.TEST", true},
      {"mailto:a@example.test", true},
      {"tel:+86123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vellmora://localhost/", false},
      {"ftp://example.test", false},
      {"https//missing-colon", false},
      {"", false},
      {"smb://host/share", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opener_scheme_allowed(c.url), c.allowed) << c.url;
    FakeOpener opener;
    EXPECT_EQ(opener.open_url(c.url).has_value(), c.allowed) << c.url;
    EXPECT_EQ(opener.opened.size(), c.allowed ? 1u : 0u) << c.url;
  }
  GioOpener gio;
  EXPECT_FALSE(gio.open_url("file:///etc/passwd")) << "refused before the desktop is asked";
}

}  // namespace
}  // namespace vellmora::platform
