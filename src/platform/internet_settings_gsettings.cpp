#include "platform/internet_settings_gsettings.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "base/utf.hpp"
#include "platform/internet_settings_kde.hpp"

namespace vellmora::platform {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr std::array<const char*, 3> kEndpointSchemas = {
    "org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"};
constexpr std::array<std::string_view, 3> kProtocols = {"http", "https", "socks"};

constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";
constexpr std::string_view kAutoDetect = "AutoDetect";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";

std::unexpected<SettingsFailure> failure(std::string detail) {
  return std::unexpected(SettingsFailure{std::move(detail)});
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The names of the view, in one spelling.
std::optional<std::string_view> view_name(std::string_view name) {
  for (std::string_view known :
       {kProxyEnable, kAutoConfigUrl, kAutoDetect, kProxyServer, kProxyOverride})
    if (iequals(name, known)) return known;
  return std::nullopt;
}

RegistryValue dword(std::uint32_t number) {
  return {kRegDword,
          {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
           static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

// The same number as a big-endian DWORD: the flags' form while mode is not set.
RegistryValue dword_big_endian(std::uint32_t number) {
  return {kRegDwordBigEndian,
          {static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
           static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)}};
}

// A text as the registry holds it: UTF-16LE with one NUL terminator, the
// form the proxy logic writes itself.
RegistryValue sz(std::string_view text, bool terminated = true) {
  auto bytes = utf8_to_utf16le(text);
  if (!bytes) bytes = utf8_to_utf16le(utf8_lossy(text));
  RegistryValue value{kRegSz, std::move(*bytes)};
  if (terminated) {
    value.bytes.push_back(0);
    value.bytes.push_back(0);
  }
  return value;
}

bool terminated(const RegistryValue& value) {
  const auto& b = value.bytes;
  return b.size() >= 2 && b[b.size() - 2] == 0 && b[b.size() - 1] == 0;
}

struct Flag {
  bool on = false;
  bool big_endian = false;  // the form of a mode that is not set
};

std::expected<Flag, SettingsFailure> flag_of(const RegistryValue& value) {
  if ((value.type != kRegDword && value.type != kRegDwordBigEndian) || value.bytes.size() != 4)
    return failure("not a DWORD");
  auto b = value.bytes;
  if (value.type == kRegDwordBigEndian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
  if (b[1] != 0 || b[2] != 0 || b[3] != 0 || b[0] > 1) return failure("neither 0 nor 1");
  return Flag{b[0] == 1, value.type == kRegDwordBigEndian};
}

// A REG_SZ as text; trailing NULs end it, an inner NUL cannot be kept.
std::expected<std::string, SettingsFailure> text_of(const RegistryValue& value) {
  if (value.type != kRegSz) return failure("not a REG_SZ");
  auto text = utf16le_to_utf8(value.bytes);
  if (!text) return failure("not UTF-16");
  while (!text->empty() && text->back() == '\0') text->pop_back();
  if (text->find('\0') != std::string::npos) return failure("inner NUL");
  return std::move(*text);
}

std::string endpoint_text(const DesktopProxy::Endpoint& endpoint) {
  return (endpoint.host_set ? endpoint.host : std::string("~")) + ":" +
         (endpoint.port_set ? std::to_string(endpoint.port) : std::string());
}

// "H:P": the host before the last colon (so "::1:8080" works), a decimal
// port; "~" for a host that is not set, nothing for such a port.
std::optional<DesktopProxy::Endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  DesktopProxy::Endpoint endpoint;
  endpoint.host_set = host != "~";
  if (endpoint.host_set) endpoint.host = std::string(host);
  if (port.empty()) {
    endpoint.port_set = false;
    return endpoint;
  }
  if (port.size() > 5) return std::nullopt;
  std::int32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return std::nullopt;
  endpoint.port = number;
  return endpoint;
}

// "H:P" sets all three protocols; "http=H:P;https=H:P;socks=H:P" (any of
// them, each once) sets each as written and clears the ones not named.
std::expected<std::array<DesktopProxy::Endpoint, 3>, SettingsFailure> parse_server(
    std::string_view text) {
  std::array<DesktopProxy::Endpoint, 3> endpoints;
  if (text.find('=') == std::string_view::npos) {
    if (text.find(';') != std::string_view::npos) return failure("server list without protocols");
    auto endpoint = parse_endpoint(text);
    if (!endpoint) return failure("not host:port");
    endpoints.fill(*endpoint);
    return endpoints;
  }
  std::array<bool, 3> seen{};
  // A protocol not named is cleared: set to no host and port 0.
  while (true) {
    const std::size_t semicolon = text.find(';');
    const std::string_view entry = text.substr(0, semicolon);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return failure("entry without protocol");
    std::size_t index = kProtocols.size();
    for (std::size_t i = 0; i < kProtocols.size(); ++i)
      if (iequals(entry.substr(0, equals), kProtocols[i])) index = i;
    if (index == kProtocols.size()) return failure("protocol not kept by the desktop");
    if (seen[index]) return failure("protocol twice");
    seen[index] = true;
    auto endpoint = parse_endpoint(entry.substr(equals + 1));
    if (!endpoint) return failure("not host:port");
    endpoints[index] = std::move(*endpoint);
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return endpoints;
}

std::string join_hosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += ';';
    out += hosts[i];
  }
  return out;
}

std::vector<std::string> split_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  if (text.empty()) return hosts;
  while (true) {
    const std::size_t semicolon = text.find(';');
    hosts.emplace_back(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return hosts;
}

// The five values as they matter for the mode.
struct ModeView {
  bool enable = false;
  std::optional<std::string> script;  // AutoConfigURL, never empty when present
  bool detect = false;
};

ModeView mode_view(const DesktopProxy& desktop) {
  ModeView view;
  view.enable = desktop.mode == "manual";
  if (desktop.mode == "auto") {
    if (desktop.autoconfig_url.empty())
      view.detect = true;
    else
      view.script = desktop.autoconfig_url;
  }
  return view;
}

}  // namespace

std::optional<RegistryValue> desktop_proxy_value(const DesktopProxy& desktop,
                                                 std::string_view name) {
  const auto known = view_name(name);
  if (!known) return std::nullopt;
  const ModeView view = mode_view(desktop);
  const auto flag = desktop.mode_set ? dword : dword_big_endian;
  if (*known == kProxyEnable) return flag(view.enable ? 1 : 0);
  if (*known == kAutoDetect) return flag(view.detect ? 1 : 0);
  if (*known == kAutoConfigUrl) {
    if (!view.script) return std::nullopt;
    return sz(*view.script);
  }
  if (*known == kProxyServer) {
    return sz("http=" + endpoint_text(desktop.http) + ";https=" + endpoint_text(desktop.https) +
              ";socks=" + endpoint_text(desktop.socks));
  }
  return sz(join_hosts(desktop.ignore_hosts), desktop.ignore_hosts_set);
}

bool desktop_proxy_presents_exactly(const DesktopProxy& desktop, std::string_view name) {
  const auto known = view_name(name);
  auto separated = [](const std::string& text) { return text.find(';') != std::string::npos; };
  // A host of its own that begins with "~" would read as one not set.
  auto exact = [&](const DesktopProxy::Endpoint& e) {
    return !e.host_set || (!separated(e.host) && !e.host.starts_with('~'));
  };
  if (known == kProxyServer) return exact(desktop.http) && exact(desktop.https) && exact(desktop.socks);
  if (known == kProxyOverride) {
    if (desktop.ignore_hosts.size() == 1 && desktop.ignore_hosts[0].empty()) return false;
    for (const auto& host : desktop.ignore_hosts)
      if (separated(host)) return false;
  }
  return true;
}

std::expected<DesktopProxy, SettingsFailure> desktop_proxy_after(
    const DesktopProxy& desktop, std::string_view name, const std::optional<RegistryValue>& value) {
  const auto known = view_name(name);
  if (!known) {
    if (!value) return desktop;  // nothing by that name to remove
    return failure("a value the desktop does not keep");
  }
  DesktopProxy next = desktop;
  ModeView view = mode_view(desktop);
  std::optional<bool> mode_set;  // decided by a flag's form
  if (!value) {
    // Only AutoConfigURL can be absent; the other four always are there.
    if (*known != kAutoConfigUrl) return failure("cannot be absent");
    if (!view.script) return desktop;
    view.script.reset();
  } else if (*known == kProxyEnable || *known == kAutoDetect) {
    auto flag = flag_of(*value);
    if (!flag) return std::unexpected(flag.error());
    (*known == kProxyEnable ? view.enable : view.detect) = flag->on;
    mode_set = !flag->big_endian;
  } else {
    auto text = text_of(*value);
    if (!text) return std::unexpected(text.error());
    if (*known == kAutoConfigUrl) {
      view.script = text->empty() ? std::nullopt : std::optional<std::string>(*text);
    } else if (*known == kProxyServer) {
      auto endpoints = parse_server(*text);
      if (!endpoints) return std::unexpected(endpoints.error());
      next.http = (*endpoints)[0];
      next.https = (*endpoints)[1];
      next.socks = (*endpoints)[2];
    } else {
      next.ignore_hosts = split_hosts(*text);
      next.ignore_hosts_set = terminated(*value);
    }
  }

  next.mode = view.enable ? "manual" : (view.script || view.detect) ? "auto" : "none";
  next.mode_set = mode_set.value_or(desktop.mode_set || next.mode != desktop.mode);
  // The URL is part of the view only in automatic mode; elsewhere a URL the
  // user keeps stays untouched unless AutoConfigURL itself was written.
  if (*known == kAutoConfigUrl || next.mode == "auto")
    next.autoconfig_url = view.script.value_or(std::string());
  return next;
}

// ---------------------------------------------------------------------------
// GSettings

namespace {

template <typename T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct SchemaDeleter {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;

SchemaPtr lookup_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  if (!source) return nullptr;
  return SchemaPtr(g_settings_schema_source_lookup(source, id, TRUE));
}

bool has_key(GSettingsSchema* schema, const char* key, const char* type) {
  if (!g_settings_schema_has_key(schema, key)) return false;
  GSettingsSchemaKey* entry = g_settings_schema_get_key(schema, key);
  const bool matches =
      g_variant_type_equal(g_settings_schema_key_get_value_type(entry), G_VARIANT_TYPE(type));
  g_settings_schema_key_unref(entry);
  return matches;
}

// The schema with every key the view is made of, of the expected types: a
// different or partial schema is treated as not installed, since
// g_settings_new on a missing schema or key aborts the process.
bool schema_usable() {
  SchemaPtr root = lookup_schema(kSchema);
  if (!root || !has_key(root.get(), "mode", "s") || !has_key(root.get(), "autoconfig-url", "s") ||
      !has_key(root.get(), "ignore-hosts", "as"))
    return false;
  for (const char* id : kEndpointSchemas) {
    SchemaPtr child = lookup_schema(id);
    if (!child || !has_key(child.get(), "host", "s") || !has_key(child.get(), "port", "i"))
      return false;
  }
  return true;
}

// One operation's GSettings objects. The keyfile backend keeps its file in
// memory and learns of other processes' writes only through a file monitor
// dispatched on a main loop, which the management process does not run, so
// each operation opens the file afresh. dconf reads its database directly
// and is fresh anyway. The objects live on a private main context, drained
// before they go, so no change notification piles up on a context nobody
// iterates.
class Session {
 public:
  static std::expected<std::unique_ptr<Session>, SettingsFailure> open(
      InternetSettingsStore backend, const std::filesystem::path& keyfile,
      std::function<void()> after_apply = {}) {
    auto session = std::unique_ptr<Session>(new Session());
    session->after_apply_ = std::move(after_apply);
    if (backend == InternetSettingsStore::desktop_keyfile) {
      // The same file and layout as GLib's own keyfile backend, which the
      // gsettings tool and every other program under this environment use.
      char* file = keyfile.empty() ? g_build_filename(g_get_user_config_dir(), "glib-2.0",
                                                      "settings", "keyfile", nullptr)
                                   : g_strdup(keyfile.c_str());
      session->backend_.reset(g_keyfile_settings_backend_new(file, "/", nullptr));
      g_free(file);
    } else {
      session->backend_.reset(g_settings_backend_get_default());
    }
    if (!session->backend_) return failure("no GSettings backend");
    SchemaPtr root = lookup_schema(kSchema);
    if (!root) return failure("schema gone");
    session->root_.reset(g_settings_new_full(root.get(), session->backend_.get(), nullptr));
    for (std::size_t i = 0; i < kEndpointSchemas.size(); ++i) {
      SchemaPtr child = lookup_schema(kEndpointSchemas[i]);
      if (!child) return failure("schema gone");
      session->endpoints_[i].reset(
          g_settings_new_full(child.get(), session->backend_.get(), nullptr));
    }
    return session;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    root_.reset();
    for (auto& endpoint : endpoints_) endpoint.reset();
    backend_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  DesktopProxy read() {
    DesktopProxy desktop;
    desktop.mode = take_string(g_settings_get_string(root_.get(), "mode"));
    desktop.mode_set = user_set(root_.get(), "mode");
    desktop.autoconfig_url = take_string(g_settings_get_string(root_.get(), "autoconfig-url"));
    desktop.ignore_hosts = hosts_of(g_settings_get_strv(root_.get(), "ignore-hosts"));
    desktop.ignore_hosts_set = user_set(root_.get(), "ignore-hosts");
    DesktopProxy::Endpoint* endpoints[] = {&desktop.http, &desktop.https, &desktop.socks};
    for (std::size_t i = 0; i < kEndpointSchemas.size(); ++i) {
      GSettings* endpoint = endpoints_[i].get();
      endpoints[i]->host = take_string(g_settings_get_string(endpoint, "host"));
      endpoints[i]->port = g_settings_get_int(endpoint, "port");
      endpoints[i]->host_set = user_set(endpoint, "host");
      endpoints[i]->port_set = user_set(endpoint, "port");
    }
    return desktop;
  }

  // A key that is to be "not set" must then show the value the view asks
  // for, or the view could not give back what it was given.
  bool defaults_match(const DesktopProxy& next) {
    if (!next.mode_set && default_string(root_.get(), "mode") != next.mode) return false;
    if (!next.ignore_hosts_set) {
      GVariant* value = g_settings_get_default_value(root_.get(), "ignore-hosts");
      const auto hosts = hosts_of(value ? g_variant_dup_strv(value, nullptr) : nullptr);
      if (value) g_variant_unref(value);
      if (hosts != next.ignore_hosts) return false;
    }
    // An endpoint that is not set asks for no values of its own.
    return true;
  }

  // Writes the keys of `next` that differ from `now`. g_settings_set_* fails
  // for a key locked down by the administrator or a value out of range.
  std::expected<void, SettingsFailure> write(const DesktopProxy& now, const DesktopProxy& next) {
    // Each schema's keys reach the backend in one write (a host never
    // without its port), so a kill leaves fewer half-written states.
    g_settings_delay(root_.get());
    for (auto& endpoint : endpoints_) g_settings_delay(endpoint.get());
    if (!defaults_match(next)) return failure("not set, the key would show another value");
    bool ok = true;
    if (!next.mode_set) {
      if (now.mode_set) g_settings_reset(root_.get(), "mode");
    } else if (next.mode != now.mode || !now.mode_set) {
      ok = ok && g_settings_set_string(root_.get(), "mode", next.mode.c_str());
    }
    if (next.autoconfig_url != now.autoconfig_url)
      ok = ok && g_settings_set_string(root_.get(), "autoconfig-url", next.autoconfig_url.c_str());
    if (!next.ignore_hosts_set) {
      if (now.ignore_hosts_set) g_settings_reset(root_.get(), "ignore-hosts");
    } else if (next.ignore_hosts != now.ignore_hosts || !now.ignore_hosts_set) {
      std::vector<const gchar*> hosts;
      for (const auto& host : next.ignore_hosts) hosts.push_back(host.c_str());
      hosts.push_back(nullptr);
      ok = ok && g_settings_set_strv(root_.get(), "ignore-hosts", hosts.data());
    }
    const DesktopProxy::Endpoint* before[] = {&now.http, &now.https, &now.socks};
    const DesktopProxy::Endpoint* after[] = {&next.http, &next.https, &next.socks};
    for (std::size_t i = 0; i < kEndpointSchemas.size(); ++i) {
      GSettings* endpoint = endpoints_[i].get();
      if (!after[i]->host_set) {
        if (before[i]->host_set) g_settings_reset(endpoint, "host");
      } else if (after[i]->host != before[i]->host || !before[i]->host_set) {
        ok = ok && g_settings_set_string(endpoint, "host", after[i]->host.c_str());
      }
      if (!after[i]->port_set) {
        if (before[i]->port_set) g_settings_reset(endpoint, "port");
      } else if (after[i]->port != before[i]->port || !before[i]->port_set) {
        ok = ok && g_settings_set_int(endpoint, "port", after[i]->port);
      }
    }
    if (!ok) {
      g_settings_sync();
      return failure("the desktop refused a key");
    }
    // One schema after the other: GSettings has no write across schemas, so
    // a kill between two of them leaves a mix of old and new protocols,
    // which the restore's "ours" test accepts. What a kill leaves behind
    // must be what was last written, hence a sync after each.
    auto apply = [&](GSettings* settings) {
      if (!g_settings_get_has_unapplied(settings)) return;
      g_settings_apply(settings);
      g_settings_sync();
      if (after_apply_) after_apply_();
    };
    apply(root_.get());
    for (auto& endpoint : endpoints_) apply(endpoint.get());
    return {};
  }

 private:
  Session() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

  static std::string take_string(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
  static std::vector<std::string> hosts_of(gchar** hosts) {
    std::vector<std::string> out;
    for (gchar** host = hosts; host && *host; ++host) out.emplace_back(*host);
    g_strfreev(hosts);
    return out;
  }
  static bool user_set(GSettings* settings, const char* key) {
    GVariant* value = g_settings_get_user_value(settings, key);
    if (value) g_variant_unref(value);
    return value != nullptr;
  }
  static std::string default_string(GSettings* settings, const char* key) {
    GVariant* value = g_settings_get_default_value(settings, key);
    std::string out = value ? g_variant_get_string(value, nullptr) : "";
    if (value) g_variant_unref(value);
    return out;
  }

  GMainContext* context_;
  std::function<void()> after_apply_;
  GObjectPtr<GSettingsBackend> backend_;
  GObjectPtr<GSettings> root_;
  std::array<GObjectPtr<GSettings>, 3> endpoints_;
};

// One operation at a time in this process: each is a read, a computation
// and a write of several keys.
std::mutex& operation_lock() {
  static std::mutex lock;
  return lock;
}

class DesktopKey final : public SettingsKey {
 public:
  explicit DesktopKey(GSettingsInternetSettings& owner) : owner_(owner) {}

  std::expected<std::optional<RegistryValue>, SettingsFailure> query(
      std::string_view name) override {
    auto desktop = owner_.read_desktop();
    if (!desktop) return std::unexpected(desktop.error());
    if (!desktop_proxy_presents_exactly(*desktop, name))
      return std::unexpected(SettingsFailure{"not presentable exactly", true});
    return desktop_proxy_value(*desktop, name);
  }

  std::expected<void, SettingsFailure> set(std::string_view name,
                                           const RegistryValue& value) override {
    auto changed = change(name, value);
    if (!changed) return std::unexpected(changed.error());
    return {};
  }

  std::expected<DeleteOutcome, SettingsFailure> remove(std::string_view name) override {
    auto changed = change(name, std::nullopt);
    if (!changed) return std::unexpected(changed.error());
    return *changed ? DeleteOutcome::deleted : DeleteOutcome::not_found;
  }

 private:
  // True when the value was present before.
  std::expected<bool, SettingsFailure> change(std::string_view name,
                                              const std::optional<RegistryValue>& value) {
    auto now = owner_.read_desktop();
    if (!now) return std::unexpected(now.error());
    const bool present = desktop_proxy_value(*now, name).has_value();
    auto next = desktop_proxy_after(*now, name, value);
    if (!next) return std::unexpected(next.error());
    if (auto written = owner_.write_desktop(*next); !written)
      return std::unexpected(written.error());
    return present;
  }

  GSettingsInternetSettings& owner_;
};

}  // namespace

namespace {

// The desktop layer's backend where it is usable, else the file store.
InternetSettingsStore choose_gsettings_store() {
  if (!schema_usable()) return InternetSettingsStore::file;
  const char* named = std::getenv("GSETTINGS_BACKEND");
  if (named && *named) {
    if (std::strcmp(named, "keyfile") == 0) return InternetSettingsStore::desktop_keyfile;
    // memory and null keep nothing another process sees; an unknown name
    // would make GLib fall back with a warning.
    if (std::strcmp(named, "dconf") != 0) return InternetSettingsStore::file;
  }
  GObjectPtr<GSettingsBackend> backend(g_settings_backend_get_default());
  if (backend && std::strcmp(G_OBJECT_TYPE_NAME(backend.get()), "DConfSettingsBackend") == 0)
    return InternetSettingsStore::desktop_dconf;
  return InternetSettingsStore::file;
}

}  // namespace

InternetSettingsStore choose_internet_settings_store() {
  const InternetSettingsStore gsettings = choose_gsettings_store();
  if (!session_is_kde()) return gsettings;
  switch (gsettings) {
    case InternetSettingsStore::desktop_dconf:
      return InternetSettingsStore::kde_dconf;
    case InternetSettingsStore::desktop_keyfile:
      return InternetSettingsStore::kde_keyfile;
    default:
      return InternetSettingsStore::kde;
  }
}

std::string_view internet_settings_store_name(InternetSettingsStore store) {
  switch (store) {
    case InternetSettingsStore::desktop_dconf:
      return "dconf";
    case InternetSettingsStore::desktop_keyfile:
      return "keyfile";
    case InternetSettingsStore::kde:
      return "kde";
    case InternetSettingsStore::kde_dconf:
      return "kde+dconf";
    case InternetSettingsStore::kde_keyfile:
      return "kde+keyfile";
    case InternetSettingsStore::file:
      break;
  }
  return "file";
}

GSettingsInternetSettings::GSettingsInternetSettings(InternetSettingsStore backend)
    : backend_(backend) {}

GSettingsInternetSettings::GSettingsInternetSettings(std::filesystem::path keyfile)
    : backend_(InternetSettingsStore::desktop_keyfile), keyfile_(std::move(keyfile)) {}

std::span<const std::string_view> GSettingsInternetSettings::loopback_exceptions() const {
  static constexpr std::array<std::string_view, 3> kEntries = {"localhost", "127.0.0.1", "::1"};
  return kEntries;
}

std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> GSettingsInternetSettings::open() {
  if (!schema_usable()) return failure("schema not installed");
  return std::unique_ptr<SettingsKey>(std::make_unique<DesktopKey>(*this));
}

void GSettingsInternetSettings::after_each_apply(std::function<void()> hook) {
  std::lock_guard guard(operation_lock());
  after_apply_ = std::move(hook);
}

std::expected<DesktopProxy, SettingsFailure> GSettingsInternetSettings::read_desktop() {
  std::lock_guard guard(operation_lock());
  auto session = Session::open(backend_, keyfile_);
  if (!session) return std::unexpected(session.error());
  return (*session)->read();
}

std::expected<void, SettingsFailure> GSettingsInternetSettings::write_desktop(
    const DesktopProxy& desktop) {
  std::lock_guard guard(operation_lock());
  {
    auto session = Session::open(backend_, keyfile_, after_apply_);
    if (!session) return std::unexpected(session.error());
    const DesktopProxy now = (*session)->read();
    if (now == desktop) return {};
    if (auto written = (*session)->write(now, desktop); !written) return written;
  }
  // Read back through a fresh handle: the keyfile backend ignores a failed
  // file write, and dconf drops a change its service refused.
  auto check = Session::open(backend_, keyfile_);
  if (!check) return std::unexpected(check.error());
  if ((*check)->read() != desktop) return failure("the desktop did not keep the change");
  return {};
}

}  // namespace vellmora::platform
