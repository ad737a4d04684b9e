#pragma once
// The Internet Settings over the Linux desktop's own system proxy: the
// GSettings schema "org.gnome.system.proxy", which GNOME, Cinnamon, Budgie,
// Unity and the programs that follow them (browsers, GIO's proxy resolver)
// read. Connecting then really points the user's programs at the core.
//
// The desktop has no typed values, so the layer presents a view of five
// values computed from the desktop's keys, each a DWORD or a text:
//   ProxyEnable    1 when mode is 'manual', else 0
//   AutoConfigURL  autoconfig-url when mode is 'auto' and it is not empty;
//                  absent otherwise
//   AutoDetect     1 when mode is 'auto' and autoconfig-url is empty, else 0
//   ProxyServer    "http=H:P;https=H:P;socks=H:P" from the three hosts and
//                  ports (a host may be empty)
//   ProxyOverride  ignore-hosts joined with ";"
// A key that holds no value of the user's own (it shows the schema's
// default, and follows a later change of that default) is not the same as
// one set to that value, and the view tells them apart so that a restore
// puts "not set" back as not set: both flags are big-endian DWORDs while
// mode is not set; in an endpoint's entry a host not set is "~" and a port
// not set is left out ("http=~:" for neither, "http=~:8080", "http=h:"; a
// host that really begins with "~" cannot be presented exactly);
// ignore-hosts not set is a text without its terminating NUL. Writing such
// a form resets the key, which is refused where the default differs from
// the value the view asks for.
// A value the view cannot present exactly cannot be read (an
// "unrepresentable" failure), so it is never captured in a form that would
// not give it back. A write or removal changes one value of that view; the layer then writes
// the desktop keys the new view determines (mode, autoconfig-url, hosts and
// ports, ignore-hosts), only those whose value changes. Whatever the view
// cannot represent (another type, a DWORD other than 0 or 1, a text that
// does not parse) is a failed write. Authentication, use-same-proxy, ftp and
// the legacy http "enabled" key are never written.
//
// Because everything presented has a type the restore writes back, a
// capture followed by a connect and a disconnect gives the desktop back
// exactly its keys.
//
// In a Plasma session that keeps these settings too, this layer is the
// companion of the kioslaverc store, its five values the recovery record's
// "second_original" (KdeAndGSettingsInternetSettings, internet_settings_kde.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internet_settings.hpp"

namespace vellmora::platform {

// The desktop keys the view is made of.
struct DesktopProxy {
  struct Endpoint {
    std::string host;
    std::int32_t port = 0;
    // false: the key holds no value of the user's own (it shows the default)
    bool host_set = true;
    bool port_set = true;
    // Keys that are not set are alike whatever they show.
    friend bool operator==(const Endpoint& a, const Endpoint& b) {
      return a.host_set == b.host_set && a.port_set == b.port_set &&
             (!a.host_set || a.host == b.host) && (!a.port_set || a.port == b.port);
    }
  };
  std::string mode = "none";  // 'none', 'manual' or 'auto'
  bool mode_set = true;
  std::string autoconfig_url;
  Endpoint http, https, socks;
  std::vector<std::string> ignore_hosts;
  bool ignore_hosts_set = true;

  friend bool operator==(const DesktopProxy&, const DesktopProxy&) = default;
};

// The value `name` (ASCII case-insensitive) presents; nullopt when absent,
// which every name outside the five always is.
std::optional<RegistryValue> desktop_proxy_value(const DesktopProxy& desktop,
                                                 std::string_view name);

// Whether the value `name` presents gives the desktop's keys back exactly
// when written back: not for a host or an exception containing ';' (the
// separator of the view's texts), nor for the exception list [''], which
// reads as the empty text like [].
bool desktop_proxy_presents_exactly(const DesktopProxy& desktop, std::string_view name);

// The desktop keys after `name` is set to `value` (nullopt: removed). Fails
// for a value the view cannot represent; removing a value that is not
// present leaves the keys as they are.
std::expected<DesktopProxy, SettingsFailure> desktop_proxy_after(
    const DesktopProxy& desktop, std::string_view name, const std::optional<RegistryValue>& value);

// Where the program keeps its Internet Settings.
enum class InternetSettingsStore {
  file,             // FileInternetSettings: the desktop's proxy is not ours to reach
  desktop_dconf,    // the desktop's proxy settings through dconf
  desktop_keyfile,  // the same settings in GLib's keyfile (GSETTINGS_BACKEND=keyfile)
  kde,              // KDE Plasma's kioslaverc (internet_settings_kde.hpp)
  kde_dconf,        // kioslaverc, and the desktop's proxy settings through dconf
  kde_keyfile,      // kioslaverc, and the same settings in GLib's keyfile
};

// Decided from the environment alone, so the desktop application and the
// management process it starts (same environment) always agree. The
// desktop layer is usable wherever the schema is installed and the default
// GSettings backend keeps values where another process sees them (dconf;
// the keyfile backend when GSETTINGS_BACKEND names it), not where there is
// no schema, the memory or null backend, or an unknown backend name. A
// Plasma session (XDG_CURRENT_DESKTOP names KDE) takes KDE's kioslaverc,
// together with the desktop layer where that is usable (kde_dconf,
// kde_keyfile); any other session takes the desktop layer where it is
// usable, else the file store.
InternetSettingsStore choose_internet_settings_store();
std::string_view internet_settings_store_name(
    InternetSettingsStore store);  // "file", "dconf", "keyfile", "kde", "kde+dconf", "kde+keyfile"

// The desktop layer over one GSettings backend kind (desktop_dconf or
// desktop_keyfile). Every operation reads the desktop's keys afresh, so a
// change made by the other process is always seen; every change ends with
// g_settings_sync() and is read back through a fresh handle, so a failed
// write is reported and what a kill leaves behind is what was last written.
// Nothing here loads GTK.
class GSettingsInternetSettings final : public InternetSettings {
 public:
  explicit GSettingsInternetSettings(InternetSettingsStore backend);
  // GLib's keyfile backend on this file (a test's private desktop; the
  // program itself uses the file GLib's own keyfile backend would).
  explicit GSettingsInternetSettings(std::filesystem::path keyfile);

  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override;
  // Programs that read GSettings follow its change notifications.
  void announce(std::uint32_t) override {}
  // GLib cannot parse "[::1]" without a port: every GIO program would warn
  // about it while connected.
  std::span<const std::string_view> loopback_exceptions() const override;
  std::string_view display_name() const override { return "GNOME 代理设置"; }

  // The desktop's keys as they are now (for tests and the demonstration).
  std::expected<DesktopProxy, SettingsFailure> read_desktop();
  // Writes the keys of `desktop` that differ from what is there now.
  std::expected<void, SettingsFailure> write_desktop(const DesktopProxy& desktop);

  // Called after each schema's changes reached the backend. One change of
  // the view can span several schemas (ProxyServer: http, https, socks),
  // each written on its own; crash tests kill the process here.
  void after_each_apply(std::function<void()> hook);

 private:
  InternetSettingsStore backend_;
  std::filesystem::path keyfile_;  // empty: GLib's own file
  std::function<void()> after_apply_;
};

}  // namespace vellmora::platform
