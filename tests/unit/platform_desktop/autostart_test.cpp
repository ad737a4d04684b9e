/*
 * Checks the desktop entry that makes the program start with the session, using temporary folders
 * in place of the user's configuration. enable writes autostart/vellmora.desktop, is_enabled reads
 * it back and disable removes it, so the file itself carries the state between the calls. What
 * enable writes is read by GLib's parsers, while handwritten entries test the reading side.
 * Folders, regular files and FIFOs in unexpected places test the failures. The configuration
 * folder comes from XDG_CONFIG_HOME in the first test and from the fourth constructor argument in
 * the later ones.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/autostart.hpp"
#include "support/fifo.hpp"
#include "support/fifo_peer.hpp"

namespace vellmora::platform {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this buffer, so it must be a named, writable string.
    std::string pattern = (fs::temp_directory_path() / "vellmora-autostart-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// What a session's autostart reader makes of the entry: GLib's key file
// reader for the value, its shell-style parser for the Exec quoting.
std::vector<std::string> exec_arguments(const fs::path& entry) {
  // Two layers of escaping are undone in turn: the key file reader resolves the backslash escapes
  // of the value, then the shell parser removes the quotes. Any failure gives an empty list. The
  // doubling of percent signs is not undone here, so a program path with a percent sign would not
  // compare equal.
  GKeyFile* file = g_key_file_new();
  std::vector<std::string> out;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    // Stays null when the value is missing or cannot be parsed; g_strfreev and g_free both accept
    // null.
    gchar** argv = nullptr;
    if (exec && g_shell_parse_argv(exec, nullptr, &argv, nullptr))
      for (gchar** arg = argv; *arg; ++arg) out.emplace_back(*arg);
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(file);
  return out;
}

// Runs the full cycle for each path, with enable and disable called twice to show that repeating
// them is no error. The last path holds the characters that are special inside double quotes, so
// it comes back whole only if the quoting is right.
TEST(XdgAutostart, EnableQueryDisableInATemporaryConfigHome) {
  struct Case {
    const char* what;
    const char* program;
  };
  const Case cases[] = {
      {"plain path", "/opt/vellmora/vellmora"},
      {"path with a space", "/home/user/My Apps/vellmora"},
      {"quotes, dollar, backtick, backslash", "/tmp/we\"ird $HOME `x` back\\slash/vellmora"},
  };
  for (const Case& c : cases) {
    TempDir home;
    ::setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
    // No folder is passed, so the entry must land below the XDG_CONFIG_HOME just set.
    XdgAutostart autostart("Vellmora", c.program, {"--autostart"});
    auto before = autostart.is_enabled();
    ASSERT_TRUE(before) << c.what;
    EXPECT_FALSE(*before) << c.what;
    ASSERT_TRUE(autostart.enable()) << c.what;
    const fs::path entry = home.path / "autostart" / "vellmora.desktop";
    ASSERT_TRUE(fs::exists(entry)) << c.what;
    EXPECT_EQ(exec_arguments(entry), (std::vector<std::string>{c.program, "--autostart"}))
        << c.what;
    auto after = autostart.is_enabled();
    ASSERT_TRUE(after) << c.what;
    EXPECT_TRUE(*after) << c.what;
    ASSERT_TRUE(autostart.enable()) << c.what << ": enabling twice";
    ASSERT_TRUE(autostart.disable()) << c.what;
    EXPECT_FALSE(fs::exists(entry)) << c.what;
    // A query that fails counts as true here and so fails the check, instead of passing for "off".
    EXPECT_EQ(autostart.is_enabled().value_or(true), false) << c.what;
    EXPECT_TRUE(autostart.disable()) << c.what << ": disabling twice";
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

// An entry that exists can still be off: Hidden=true or X-GNOME-Autostart-enabled=false does it,
// but only inside the [Desktop Entry] group. The last row shows that spaces around the equals sign
// and CRLF line ends do not hide the key.
TEST(XdgAutostart, EntriesThatDisableThemselves) {
  struct Case {
    const char* what;
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=vellmora\n", true},
      {"hidden", "[Desktop Entry]\nExec=vellmora\nHidden=true\n", false},
      {"hidden false", "[Desktop Entry]\nExec=vellmora\nHidden=false\n", true},
      {"gnome disabled", "[Desktop Entry]\nExec=vellmora\nX-GNOME-Autostart-enabled=false\n",
       false},
      {"gnome enabled", "[Desktop Entry]\nExec=vellmora\nX-GNOME-Autostart-enabled=true\n", true},
      {"hidden in another group",
       "[Desktop Entry]\nExec=vellmora\n[Desktop Action x]\nHidden=true\n", true},
      {"spaces around", "[Desktop Entry]\r\nHidden = true\r\n", false},
  };
  for (const Case& c : cases) {
    TempDir home;
    fs::create_directories(home.path / "autostart");
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before it is queried.
    std::ofstream(home.path / "autostart" / "vellmora.desktop") << c.text;
    XdgAutostart autostart("Vellmora", "/opt/vellmora", {"--autostart"}, home.path);
    auto state = autostart.is_enabled();
    ASSERT_TRUE(state) << c.what;
    EXPECT_EQ(*state, c.enabled) << c.what;
  }
}

TEST(XdgAutostart, FailuresAreReported) {
  {
    // The entry's place is taken by a non-empty folder.
    TempDir home;
    fs::create_directories(home.path / "autostart" / "vellmora.desktop" / "inner");
    XdgAutostart autostart("Vellmora", "/opt/vellmora", {"--autostart"}, home.path);
    // The result is an expected value, so false means that there is no answer at all, not that
    // autostart is off.
    EXPECT_FALSE(autostart.is_enabled());
    EXPECT_FALSE(autostart.disable());
    EXPECT_FALSE(autostart.enable());
  }
  {
    // The configuration folder is a regular file.
    TempDir home;
    // A folder cannot be created below a regular file, so enable has nowhere to write, and the
    // query must report an error and not a plain "off".
    std::ofstream(home.path / "file") << "x";
    XdgAutostart autostart("Vellmora", "/opt/vellmora", {"--autostart"}, home.path / "file");
    EXPECT_FALSE(autostart.enable());
    EXPECT_FALSE(autostart.is_enabled());
  }
}

// The entry is read while the desktop state is held: a FIFO in its place,
// or at the name the entry is written under first, must not make either
// wait for a peer, and nothing is written into it.
TEST(XdgAutostart, AFifoInTheEntrysPlaceIsRefusedWithoutWaiting) {
  TempDir home;
  const fs::path folder = home.path / "autostart";
  fs::create_directories(folder);
  XdgAutostart autostart("Vellmora", "/opt/vellmora", {"--autostart"}, home.path);

  ASSERT_TRUE(test_support::make_fifo(folder / "vellmora.desktop"));
  // Starts out holding a value, so the check below also fails if the query was never run.
  std::expected<bool, std::string> state;
  test_support::run_with_a_passing_writer(folder / "vellmora.desktop",
                                          [&] { state = autostart.is_enabled(); });
  EXPECT_FALSE(state) << "a FIFO is no entry that can be read, nor read as an empty one";
  fs::remove(folder / "vellmora.desktop");

  // A FIFO left at the temporary name is neither opened nor waited on: it
  // gives way to a file made afresh, and the entry is written.
  ASSERT_TRUE(test_support::make_fifo(folder / "vellmora.desktop.tmp"));
  auto enabled = autostart.enable();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(autostart.is_enabled(), true);
  // symlink_status looks at the name itself, so even a dangling link left there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "vellmora.desktop.tmp")));
}

// The two layers are checked apart. Quoting guards the characters special inside double quotes and
// doubles the percent sign, which otherwise starts a field code in Exec. Escaping then covers the
// key file's own rules: a backslash becomes two, and a line feed becomes a backslash and an n.
TEST(XdgAutostart, ExecQuoting) {
  EXPECT_EQ(quote_exec_argument("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(quote_exec_argument("100%"), "\"100%%\"");
  EXPECT_EQ(quote_exec_argument("a\"b$c`d\\e"), "\"a\\\"b\\$c\\`d\\\\e\"");
  EXPECT_EQ(escape_desktop_value("a\\b\nc"), "a\\\\b\\nc");
}

}  // namespace
}  // namespace vellmora::platform
