#pragma once
// The Internet Settings over KDE Plasma's own system proxy: the group
// "Proxy Settings" of the user's kioslaverc, which KDE's programs, Chromium
// and libproxy's KConfig reader follow.
//
// As with the GSettings layer, the proxy logic sees five values computed
// from the group's keys. The keys are kept as the raw text KConfig stores
// (escapes and all), and every value is presented so that writing it back
// gives exactly that text again, or the key's absence:
//   ProxyEnable    absent without ProxyType; else 1 when ProxyType is 1
//                  (manual) or 4 (taken from the environment), else 0
//   AutoDetect     absent without ProxyType; else 1 when ProxyType is 3
//                  (WPAD), else 0
//   AutoConfigURL  "Proxy Config Script" when ProxyType is 2; absent
//                  otherwise
//   ProxyServer    absent when httpProxy, httpsProxy and socksProxy all are;
//                  else "http=E;https=E;socks=E", each E from its key: the
//                  empty entry for an absent key, the value without its
//                  scheme when it starts with the protocol's usual one
//                  ("http://" for http and https, "socks://" for socks),
//                  and "~" followed by the whole value otherwise
//   ProxyOverride  absent without NoProxyFor; else NoProxyFor with each ","
//                  as ";"
// ProxyType is written as a decimal number: 1 while ProxyEnable is 1, else
// 2 with a script, 3 for AutoDetect, else 0; a removal of ProxyEnable or
// AutoDetect that leaves 0 removes the key. "127.0.0.1:P" as ProxyServer
// becomes "http://127.0.0.1:P" in httpProxy and httpsProxy and
// "socks://127.0.0.1:P" in socksProxy, the forms KDE itself writes with a
// colon; the three loopback entries join NoProxyFor with ",".
// The view cannot give back, and so refuses to present: another ProxyType,
// ProxyType 2 without a script, a value with ";" in it or one a line
// could not give back as it is (a control character, a NUL, bytes that are
// not UTF-8: the same rule every write of a value keeps), ReversedException
// other than false (the list would then name the only hosts that use a
// proxy), any of these keys given twice or with KConfig options
// ("key[$e]="), and a header that carries one of the marks below with
// nothing after it (a disconnect would take it for one it added).
//
// Each change replaces the whole file with one rename, all of the value's
// keys at once; every other byte of the file (other groups, comments, the
// spacing around "=", the last line's break or its absence) stays as it
// was. A group this layer had to add is marked by white space after its
// header, and only such a group goes again once it is empty; a user's own
// empty group stays. A kioslaverc that is a symbolic link stays one (its
// target is written), the file keeps its owner, group and mode, one with
// another name is refused, and a save by KDE between our read and our
// rename is read again rather than overwritten. A file larger than any
// KDE writes (1 MiB) is refused unread. announce() tells running KDE
// programs to read the file again with the D-Bus signal KDE's own settings
// module sends.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/internet_settings.hpp"
#include "platform/internet_settings_gsettings.hpp"

namespace vellmora::platform {

// The keys of the group the view is made of, as stored (nullopt: absent).
struct KdeProxy {
  std::optional<std::string> type;    // ProxyType
  std::optional<std::string> script;  // Proxy Config Script
  std::optional<std::string> http, https, socks;
  std::optional<std::string> no_proxy;  // NoProxyFor
  std::optional<std::string> reversed;  // ReversedException

  friend bool operator==(const KdeProxy&, const KdeProxy&) = default;
};

// The value `name` presents (ASCII case-insensitive), nullopt when absent;
// an "unrepresentable" failure where the view could not give it back.
std::expected<std::optional<RegistryValue>, SettingsFailure> kde_proxy_value(
    const KdeProxy& kde, std::string_view name);
// The keys after `name` is set to `value` (nullopt: removed); fails for a
// value the keys cannot hold.
std::expected<KdeProxy, SettingsFailure> kde_proxy_after(const KdeProxy& kde,
                                                         std::string_view name,
                                                         const std::optional<RegistryValue>& value);

// The group's keys in a kioslaverc text; fails for a group the view cannot
// hold exactly (a key twice, a key with options).
std::expected<KdeProxy, SettingsFailure> read_kioslaverc(std::string_view text);
// `text` with the group's keys changed to `next`, every other byte kept.
std::string rewrite_kioslaverc(std::string_view text, const KdeProxy& next);

class KioslavercInternetSettings final : public InternetSettings {
 public:
  // `file`: the kioslaverc; `lock`: a file of this program's own, locked
  // (flock) around each operation so that the desktop application and the
  // management process never interleave a read and a rename.
  KioslavercInternetSettings(std::filesystem::path file, std::filesystem::path lock);

  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override;
  // The settings-changed announcement becomes KDE's reparse signal on the
  // session bus (when there is one).
  void announce(std::uint32_t option) override;
  std::span<const std::string_view> loopback_exceptions() const override;
  std::string_view display_name() const override { return "KDE 代理设置"; }

  const std::filesystem::path& file() const { return file_; }
  // Called once the new file is written and synced, right before its
  // rename; crash tests kill the process here.
  void before_each_rename(std::function<void()> hook) { before_rename_ = std::move(hook); }

  // The group's keys now, and a change of them (one rename).
  std::expected<KdeProxy, SettingsFailure> read_kde();
  std::expected<void, SettingsFailure> change(
      const std::function<std::expected<KdeProxy, SettingsFailure>(const KdeProxy&)>& edit);

 private:
  std::filesystem::path file_;
  std::filesystem::path lock_;
  std::function<void()> before_rename_;
};

// A Plasma session that also keeps GSettings other programs read (dconf, or
// GLib's keyfile backend where GSETTINGS_BACKEND names it): GTK programs
// and GIO's proxy resolver follow "org.gnome.system.proxy" there, KDE's
// programs and Chromium follow kioslaverc, so both are pointed at the core
// and both are put back. The kioslaverc store is the one the proxy logic
// opens, and its values are the record's "original", as in a Plasma
// session without GSettings; the GSettings layer is its companion, its
// values the record's "second_original". Each keeps its own mapping (above,
// and internet_settings_gsettings.hpp), its own refusals and its own
// loopback entries; the connect writes kioslaverc first, then GSettings.
class KdeAndGSettingsInternetSettings final : public InternetSettings {
 public:
  KdeAndGSettingsInternetSettings(std::unique_ptr<KioslavercInternetSettings> kde,
                                  std::unique_ptr<GSettingsInternetSettings> gsettings)
      : kde_(std::move(kde)), gsettings_(std::move(gsettings)) {}

  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override { return kde_->open(); }
  void announce(std::uint32_t option) override { kde_->announce(option); }
  std::span<const std::string_view> loopback_exceptions() const override {
    return kde_->loopback_exceptions();
  }
  InternetSettings* companion() override { return gsettings_.get(); }
  std::string_view display_name() const override { return kde_->display_name(); }

  KioslavercInternetSettings& kde() { return *kde_; }
  GSettingsInternetSettings& gsettings() { return *gsettings_; }

 private:
  std::unique_ptr<KioslavercInternetSettings> kde_;
  std::unique_ptr<GSettingsInternetSettings> gsettings_;
};

// $XDG_CONFIG_HOME (or ~/.config) / kioslaverc, where KDE's own programs
// read it. Chromium reads $HOME/.config/kioslaverc instead (or
// $KDEHOME/share/config/kioslaverc), whatever XDG_CONFIG_HOME says: it
// follows this file only where the two are one folder, as in a session that
// leaves XDG_CONFIG_HOME at its default.
std::expected<std::filesystem::path, std::string> default_kioslaverc();

// Whether the session is KDE Plasma: XDG_CURRENT_DESKTOP names KDE.
bool session_is_kde();

}  // namespace vellmora::platform
