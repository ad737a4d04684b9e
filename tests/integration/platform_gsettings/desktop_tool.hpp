#pragma once
// The private desktop these tests run in, and the gsettings tool as the
// independent reader and writer of the desktop's proxy settings.

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "integration/platform_gsettings/stored_keys.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::platform {

namespace fs = std::filesystem;

// Before main(): GLib caches the configuration folder on first use.
struct PrivateDesktop {
  test_support::TempDir root{"vellmora-gsettings"};
  PrivateDesktop() {
    ::setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  }
  fs::path keyfile() const { return root.path() / "config" / "glib-2.0" / "settings" / "keyfile"; }
};
inline PrivateDesktop& private_desktop() {
  static PrivateDesktop desktop;
  return desktop;
}
inline const bool kPrivateDesktop = (private_desktop(), true);

inline std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the gsettings tool in this environment; its output without the last
// line break.
inline std::string gsettings(std::initializer_list<std::string_view> args) {
  std::string command = "gsettings";
  for (auto arg : args) command += " " + shell_word(arg);
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (status != 0) out = "gsettings failed: " + out;
  return out;
}
inline std::string get(std::string_view schema, std::string_view key) {
  return gsettings({"get", schema, key});
}
// What every program sees, and which keys hold a value of the user's own.
inline std::string everything() {
  return gsettings({"list-recursively", "org.gnome.system.proxy"}) + "\nstored:\n" +
         testing::stored_keys(fs::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" /
                              "keyfile");
}

}  // namespace vellmora::platform
