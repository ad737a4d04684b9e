#include "engine/proxy.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/app_data.hpp"
#include "base/file_read.hpp"
#include "base/utf.hpp"
#include "engine/routing.hpp"
#include "platform/file_lock.hpp"
#include "records/json_writer.hpp"
#include "records/readers.hpp"

namespace vellmora::engine {

namespace {

// --- texts ------------------------------------------------------------------
constexpr std::string_view kCannotOpenSettings = "无法读取 Windows 代理设置";
constexpr std::string_view kOverrideInvalid = "Windows 代理例外格式无效，请先在系统代理设置中修复";
constexpr std::string_view kRecordUnreadable = "无法读取代理恢复记录";
constexpr std::string_view kRecordCorrupt = "代理恢复记录损坏";
constexpr std::string_view kOverrideUnreadable = "无法读取 Windows 代理例外，恢复记录已保留";
constexpr std::string_view kCannotRestore = "无法恢复 Windows 代理";
constexpr std::string_view kRecordBytesInvalid = "代理恢复记录无效";
constexpr std::string_view kRecordTypeUnsupported = "代理恢复记录类型不支持";
constexpr std::string_view kOtherProxyActive = "请先关闭其他系统代理或自动代理，再连接维尔莫拉";
constexpr std::string_view kCannotSetServer = "无法设置代理地址";
constexpr std::string_view kCannotSetOverride = "无法设置本地代理例外";
constexpr std::string_view kCannotDisableAutoDetect = "无法关闭自动代理检测";
constexpr std::string_view kCannotEnableProxy = "无法启用系统代理";
constexpr std::string_view kSettingsNotKeepable =
    "系统代理设置中的主机或例外含有无法原样保存的内容（如分号），请先在系统代理设置中修改";
constexpr std::string_view kRestoreIncomplete = "；代理恢复未完成，请重启维尔莫拉修复";
// "<message>；<store back>已恢复，<store left>未恢复，恢复记录已保留"
constexpr std::string_view kPartBack = "已恢复，";
constexpr std::string_view kPartLeft = "未恢复，恢复记录已保留";
constexpr std::string_view kUnfollowedBefore =
    "当前桌面没有其他程序会读取的系统代理设置，系统代理未开启。请在需要代理的程序中手动设置 HTTP 或 "
    "SOCKS5 代理 127.0.0.1:";

constexpr std::array<std::string_view, 5> kCaptureOrder = {kProxyOverride, kProxyEnable, kAutoConfigUrl, kAutoDetect,
                                                          kProxyServer};

// Registry types above this are not values we know how to carry; the
// capture records them as absent, the restore refuses them.
constexpr std::uint32_t kHighestKnownType = 11;
// A real record is a few kilobytes; this only bounds a broken file.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::filesystem::path record_path(const std::filesystem::path& dir) { return dir / kRecoveryFileName; }

// The desktop application and the management process both change the
// system proxy: a connect (capture, record, several writes per store) and a
// restore (read, writes, delete) in either. Run side by side, a restore
// takes a store its connect has not reached yet as settled and deletes the
// record, and the connect then points the proxy at a port that closes with
// the core, with nothing left to undo it. An exclusive lock on a file in
// the data folder, held over each whole operation, lets each see the
// other's work whole. It is not reentrant: the operations below take it
// once and call only unlocked steps.
constexpr std::string_view kLockFileName = "proxy-recovery.lock";

// "Its file information can be read" (std::filesystem, so that the same
// code builds for Windows).
bool record_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  // Our own texts are ASCII or come from decoded UTF-16, so this is exact.
  std::vector<std::uint8_t> bytes = utf8_to_utf16le(text).value_or(std::vector<std::uint8_t>{});
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

platform::RegistryValue sz_value(std::string_view text) { return {platform::kRegSz, text_bytes(text)}; }

platform::RegistryValue dword_value(std::uint32_t number) {
  return {platform::kRegDword,
          {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
           static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

// Reading "as a number": only a 4-byte DWORD (either byte order).
std::optional<std::uint32_t> as_number(const platform::RegistryValue& value) {
  if (value.bytes.size() != 4) return std::nullopt;
  const auto& b = value.bytes;
  if (value.type == platform::kRegDword)
    return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
  if (value.type == platform::kRegDwordBigEndian)
    return static_cast<std::uint32_t>(b[3] | (b[2] << 8) | (b[1] << 16) | (static_cast<std::uint32_t>(b[0]) << 24));
  return std::nullopt;
}

// Reading "as a text": the three string types, decoded leniently, trailing
// NULs removed; inner NULs of a multi-string count as line breaks.
std::optional<std::string> as_text(const platform::RegistryValue& value) {
  if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz && value.type != platform::kRegMultiSz)
    return std::nullopt;
  std::string text = utf16le_to_utf8_lossy(value.bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (value.type == platform::kRegMultiSz)
    for (char& c : text)
      if (c == '\0') c = '\n';
  return text;
}

std::optional<platform::RegistryValue> query_quietly(platform::SettingsKey& key, std::string_view name) {
  auto result = key.query(name);
  if (!result) return std::nullopt;
  return *result;
}

// The saved form of one captured value: {"bytes":[…],"type":n} or null.
boost::json::value saved_form(const std::optional<platform::RegistryValue>& value) {
  if (!value || value->type > kHighestKnownType) return nullptr;
  boost::json::array bytes;
  bytes.reserve(value->bytes.size());
  for (std::uint8_t b : value->bytes) bytes.emplace_back(static_cast<std::uint64_t>(b));
  boost::json::object object;
  object["bytes"] = std::move(bytes);
  object["type"] = static_cast<std::uint64_t>(value->type);
  return object;
}

// An integer JSON number within [low, high].
std::optional<std::uint64_t> json_integer(const boost::json::value& value, std::uint64_t low, std::uint64_t high) {
  std::uint64_t number = 0;
  if (value.is_uint64()) {
    number = value.get_uint64();
  } else if (value.is_int64()) {
    if (value.get_int64() < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(value.get_int64());
  } else {
    return std::nullopt;
  }
  if (number < low || number > high) return std::nullopt;
  return number;
}

// The "bytes" member as raw bytes; none when missing or malformed.
std::optional<std::vector<std::uint8_t>> saved_bytes(const boost::json::value& saved) {
  const auto* object = saved.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains("bytes");
  if (!member || !member->is_array()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(member->get_array().size());
  for (const auto& item : member->get_array()) {
    auto b = json_integer(item, 0, 255);
    if (!b) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*b));
  }
  return bytes;
}

std::optional<std::uint32_t> saved_type(const boost::json::value& saved, std::uint64_t low, std::uint64_t high) {
  const auto* object = saved.if_object();
  if (!object) return std::nullopt;
  const auto* member = object->if_contains("type");
  if (!member) return std::nullopt;
  auto type = json_integer(*member, low, high);
  if (!type) return std::nullopt;
  return static_cast<std::uint32_t>(*type);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 3> kServerProtocols = {"http=", "https=", "socks="};

// The three entries of the per-protocol form "http=…;https=…;socks=…" in
// that order, as the desktop's view presents it; none for any other text.
std::optional<std::array<std::string_view, 3>> protocol_entries(std::string_view server) {
  std::array<std::string_view, 3> entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!server.starts_with(kServerProtocols[i])) return std::nullopt;
    const std::size_t end = i + 1 < entries.size() ? server.find(';') : server.size();
    if (end == std::string_view::npos) return std::nullopt;
    entries[i] = server.substr(kServerProtocols[i].size(), end - kServerProtocols[i].size());
    server.remove_prefix(std::min(end + 1, server.size()));
  }
  return entries;
}

// Whether the proxy still points at our port. A store that keeps each
// protocol apart (the desktop's view) takes one write of ProxyServer in
// several steps, so a crash in the middle of ours or of the restore's
// leaves a mix: each protocol either ours or the user's own recorded one.
// That is ours too, or the restore would give up and leave the protocols
// already written pointing at a port that closes with the core.
bool is_our_server(std::string_view server, std::uint16_t port, std::string_view original) {
  const std::string ours = "127.0.0.1:" + std::to_string(port);
  if (server == ours) return true;
  const auto now = protocol_entries(server);
  if (!now) return false;
  const auto before = protocol_entries(original);
  bool any_ours = false;
  for (std::size_t i = 0; i < now->size(); ++i) {
    if ((*now)[i] == ours)
      any_ours = true;
    else if (!before || (*before)[i] != (*now)[i])
      return false;  // someone has changed this protocol since
  }
  return any_ours;
}

// A recorded value read as a text; empty when absent or not a text.
std::string recorded_text(const boost::json::object& original, std::string_view name) {
  const auto* saved = original.if_contains(name);
  if (!saved) return {};
  auto data = saved_bytes(*saved);
  auto type = saved_type(*saved, platform::kRegNone, kHighestKnownType);
  if (!data || !type) return {};
  return as_text(platform::RegistryValue{*type, std::move(*data)}).value_or(std::string());
}

// What the restore's failure texts call the store. They name the Windows
// proxy, the store they were written for; a store that names itself for the
// user (KDE's or GNOME's settings) is named instead, as the message about
// two stores does.
constexpr std::string_view kUnnamedStore = "系统代理设置";

std::string naming_store(std::string_view text, const platform::InternetSettings& settings) {
  const std::string_view name = settings.display_name();
  if (name == kUnnamedStore) return std::string(text);
  struct Form {
    std::string_view windows, after_name;
  };
  constexpr Form kForms[] = {
      {"Windows 代理设置", ""}, {"Windows 代理例外", "中的代理例外"}, {"Windows 代理", ""}};
  for (const Form& form : kForms) {
    const std::size_t at = text.find(form.windows);
    if (at == std::string_view::npos) continue;
    std::string out(text.substr(0, at));
    out += name;
    out += form.after_name;
    out += text.substr(at + form.windows.size());
    return out;
  }
  return std::string(text);
}

std::expected<void, std::string> delete_record(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);  // a missing record is no error
  if (error) return fail(kCannotDeleteRecord);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<platform::SettingsKey>, std::string> open_internet_settings(
    platform::InternetSettings& settings) {
  auto key = settings.open();
  if (!key) return fail(kCannotOpenSettings);
  return std::move(*key);
}

std::expected<std::string, std::string> parse_proxy_override_value(const boost::json::value& saved) {
  if (saved.is_null()) return std::string();
  if (!saved_type(saved, platform::kRegSz, platform::kRegExpandSz)) return fail(kOverrideInvalid);
  auto bytes = saved_bytes(saved);
  if (!bytes || bytes->size() % 2 != 0) return fail(kOverrideInvalid);
  auto text = utf16le_to_utf8(*bytes);
  if (!text) return fail(kOverrideInvalid);
  while (!text->empty() && text->back() == '\0') text->pop_back();
  if (text->find('\0') != std::string::npos) return fail(kOverrideInvalid);
  return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> proxy_override_list(const boost::json::value& original) {
  return proxy_override_list(original, platform::kAllLoopbackExceptions);
}

std::expected<std::optional<std::string>, std::string> proxy_override_list(
    const boost::json::value& original, std::span<const std::string_view> loopback) {
  const auto* object = original.if_object();
  const auto* member = object ? object->if_contains(kProxyOverride) : nullptr;
  if (!member) return std::optional<std::string>();
  auto saved = parse_proxy_override_value(*member);
  if (!saved) return std::unexpected(std::move(saved.error()));

  // The saved entries, compared without outer white space and ASCII case.
  std::vector<std::string_view> entries;
  std::string_view rest = *saved;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    entries.push_back(trim_unicode_space(rest.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  std::string result = *saved;
  for (std::string_view entry : loopback) {
    bool present = false;
    for (std::string_view existing : entries)
      if (ascii_iequals(existing, entry)) present = true;
    if (present) continue;
    if (!result.empty() && result.back() != ';') result += ';';
    result += entry;
  }
  return std::optional<std::string>(std::move(result));
}

namespace {

// Puts one store's recorded values back while its proxy still points at
// our port; a store pointing elsewhere is left as it is. Either way the
// store is settled when this succeeds.
std::expected<void, std::string> restore_store_as_windows_says(
    platform::InternetSettings& settings, const boost::json::object& original, std::uint16_t port) {
  auto opened = open_internet_settings(settings);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<platform::SettingsKey> key = std::move(*opened);

  // A value that cannot be read right now is not "pointing elsewhere":
  // settling then would strand the user's settings while the proxy still
  // points at our port. Keep the record for the next attempt.
  // One the store cannot present was set by someone else since: not ours.
  const auto server_value = key->query(kProxyServer);
  if (!server_value && !server_value.error().unrepresentable) return fail(kCannotOpenSettings);
  const std::string server = server_value && *server_value
                                 ? as_text(**server_value).value_or(std::string())
                                 : std::string();
  // Someone has pointed the proxy elsewhere since: their settings stand.
  if (!is_our_server(server, port, recorded_text(original, kProxyServer))) return {};

  // The list this store's connect writes; a record from before the store
  // took fewer loopback entries was written with all four.
  const boost::json::value original_value(original);
  auto written_list = proxy_override_list(original_value, settings.loopback_exceptions());
  if (!written_list) return std::unexpected(std::move(written_list.error()));
  const auto full_list = proxy_override_list(original_value);

  bool override_unchanged = false;
  if (*written_list) {
    auto current = key->query(kProxyOverride);
    if (!current && !current.error().unrepresentable) return fail(kOverrideUnreadable);
    auto is_current = [&](const std::string& list) {
      return current && current->has_value() && (*current)->type == platform::kRegSz &&
             (*current)->bytes == text_bytes(list);
    };
    override_unchanged = is_current(**written_list) ||
                         (full_list && *full_list && is_current(**full_list));
  }

  for (std::string_view name : kCaptureOrder) {
    const auto* saved = original.if_contains(name);
    if (!saved) continue;
    if (name == kProxyOverride && !override_unchanged) continue;
    if (saved->is_null()) {
      if (!key->remove(name)) return fail(kCannotRestore);
      continue;
    }
    auto data = saved_bytes(*saved);
    if (!data) return fail(kRecordBytesInvalid);
    // Every type the capture can record goes back as exactly that type:
    // refusing some of them would leave the proxy on a port that closes
    // with the core, with a record no later attempt could settle.
    auto type = saved_type(*saved, platform::kRegNone, kHighestKnownType);
    if (!type) return fail(kRecordTypeUnsupported);
    if (!key->set(name, platform::RegistryValue{*type, std::move(*data)})) return fail(kCannotRestore);
  }

  settings.announce(platform::kOptionSettingsChanged);
  settings.announce(platform::kOptionRefresh);
  return {};
}

std::expected<void, std::string> restore_store(platform::InternetSettings& settings,
                                               const boost::json::object& original, std::uint16_t port) {
  auto restored = restore_store_as_windows_says(settings, original, port);
  if (!restored) return std::unexpected(naming_store(restored.error(), settings));
  return restored;
}

std::expected<void, std::string> restore_holding_lock(const std::filesystem::path& data_dir,
                                                      platform::InternetSettings& settings) {
  const std::filesystem::path path = record_path(data_dir);
  if (!record_exists(path)) return {};

  auto bytes = read_file(path, kMaxRecordBytes);
  if (!bytes) {
    return fail(bytes.error().kind == FileReadError::Kind::too_large ? kRecordCorrupt
                                                                     : kRecordUnreadable);
  }
  auto snapshot = parse_recovery_snapshot(*bytes);
  if (!snapshot || !snapshot->original.is_object()) return fail(kRecordCorrupt);
  const bool has_second = !snapshot->second_original.is_null();
  if (has_second && !snapshot->second_original.is_object()) return fail(kRecordCorrupt);

  // Each store on its own: one that fails keeps the record for both, and a
  // later attempt finds the one already back pointing elsewhere, so it
  // leaves that one alone and settles only the other. A record from before
  // the store had its companion names no second original: the connect that
  // wrote it never changed the companion. A companion the session no longer
  // has cannot be reached, and the store itself still has to be settled.
  auto first = restore_store(settings, snapshot->original.get_object(), snapshot->port);
  platform::InternetSettings* second_store = settings.companion();
  std::expected<void, std::string> second;
  if (has_second && second_store)
    second = restore_store(*second_store, snapshot->second_original.get_object(), snapshot->port);
  if (first && second) return delete_record(path);
  if (!has_second || !second_store || (!first && !second)) {
    return std::unexpected(std::move(first ? second.error() : first.error()));
  }
  // One of the two is back: say which one is left.
  const bool first_back = first.has_value();
  std::string message = first_back ? second.error() : first.error();
  message += "；";
  message += first_back ? settings.display_name() : second_store->display_name();
  message += kPartBack;
  message += first_back ? second_store->display_name() : settings.display_name();
  message += kPartLeft;
  return std::unexpected(std::move(message));
}

}  // namespace

std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& data_dir,
                                                      platform::InternetSettings& settings) {
  // Taken even when there is no record yet: a connect in the middle of its
  // writes has one once it lets go, and this restore must then undo it.
  platform::FileLock lock;
  if (!lock.take(data_dir / kLockFileName)) {
    // A folder that cannot hold the lock file holds no record either, or
    // the record is out of reach until it can.
    if (!record_exists(record_path(data_dir))) return {};
    return fail(kRecordUnreadable);
  }
  return restore_holding_lock(data_dir, settings);
}

std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& data_dir) {
  return restore_system_proxy(data_dir, platform::system_internet_settings());
}

std::optional<std::string> unfollowed_proxy_note(const platform::InternetSettings& settings,
                                                 std::uint16_t port) {
  if (settings.followed_by_other_programs()) return std::nullopt;
  return std::string(kUnfollowedBefore) + std::to_string(port);
}

std::string encode_recovery_record(const Snapshot& snapshot) {
  records::JsonWriter writer(records::JsonWriter::Style::compact, 512);
  writer.begin_object();
  writer.member("port", snapshot.port);
  writer.key("original");
  writer.value(snapshot.original);  // object keys in byte order
  // Only where there is a second store: a record without one is exactly
  // what it always was.
  if (!snapshot.second_original.is_null()) {
    writer.key("second_original");
    writer.value(snapshot.second_original);
  }
  writer.end_object();
  return writer.take();
}

namespace {

// The five values of one store as the record keeps them; refused while the
// user's own proxy or script is on, or where a value is there but cannot be
// read or kept exactly.
std::expected<boost::json::object, std::string> capture_store(platform::InternetSettings& settings) {
  auto opened = open_internet_settings(settings);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<platform::SettingsKey> key = std::move(*opened);

  if (auto enable = query_quietly(*key, kProxyEnable)) {
    if (auto number = as_number(*enable); number && *number != 0) return fail(kOtherProxyActive);
  }
  if (auto script = query_quietly(*key, kAutoConfigUrl)) {
    if (auto text = as_text(*script); text && !text->empty()) return fail(kOtherProxyActive);
  }

  boost::json::object original;
  for (std::string_view name : kCaptureOrder) {
    // A value that exists but cannot be read right now must not be
    // recorded as absent: the restore would then delete it.
    auto current = key->query(name);
    if (!current)
      return fail(current.error().unrepresentable ? kSettingsNotKeepable : kCannotOpenSettings);
    boost::json::value saved = saved_form(*current);
    if (name == kProxyOverride) {
      if (auto parsed = parse_proxy_override_value(saved); !parsed) return std::unexpected(std::move(parsed.error()));
    }
    original[name] = std::move(saved);
  }
  return original;  // the key is closed before anything is written
}

// Points one store at 127.0.0.1:port, its exception list being `original`'s
// with the loopback entries it takes.
std::expected<void, std::string> apply_store(platform::InternetSettings& settings,
                                             const boost::json::value& original, std::uint16_t port) {
  auto opened = open_internet_settings(settings);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<platform::SettingsKey> key = std::move(*opened);
  auto list = proxy_override_list(original, settings.loopback_exceptions());
  if (!list) return std::unexpected(std::move(list.error()));
  if (!key->set(kProxyServer, sz_value("127.0.0.1:" + std::to_string(port)))) return fail(kCannotSetServer);
  if (!key->set(kProxyOverride, sz_value(list->value_or(std::string())))) return fail(kCannotSetOverride);
  if (!key->set(kAutoDetect, dword_value(0))) return fail(kCannotDisableAutoDetect);
  if (!key->set(kProxyEnable, dword_value(1))) return fail(kCannotEnableProxy);
  settings.announce(platform::kOptionSettingsChanged);
  settings.announce(platform::kOptionRefresh);
  return {};
}

}  // namespace

std::expected<void, std::string> set_system_proxy(const std::filesystem::path& data_dir, std::uint16_t port,
                                                  platform::InternetSettings& settings) {
  const std::filesystem::path path = record_path(data_dir);
  // From the capture to the last write: a restore of the other process
  // waits, and then finds the record and every value it undoes.
  platform::FileLock lock;
  if (!lock.take(data_dir / kLockFileName)) return fail(kAppDataCreateFailed);
  if (record_exists(path)) {
    if (auto restored = restore_holding_lock(data_dir, settings); !restored) return restored;
  }

  // Every store is checked and captured before anything is written, so a
  // refusal in either changes nothing in both.
  std::vector<platform::InternetSettings*> stores = {&settings};
  if (platform::InternetSettings* second = settings.companion()) stores.push_back(second);
  std::vector<boost::json::object> originals;
  for (platform::InternetSettings* store : stores) {
    auto captured = capture_store(*store);
    if (!captured) return std::unexpected(std::move(captured.error()));
    originals.push_back(std::move(*captured));
  }

  Snapshot snapshot;
  snapshot.port = port;
  snapshot.original = std::move(originals[0]);
  if (originals.size() > 1) snapshot.second_original = std::move(originals[1]);
  if (auto written = write_app_data(path, encode_recovery_record(snapshot)); !written)
    return std::unexpected(std::move(written.error()));

  // From here on a failure puts the recorded values back: in the store
  // written so far, as the restore finds the other still pointing elsewhere.
  auto step = [&]() -> std::expected<void, std::string> {
    if (auto applied = apply_store(settings, snapshot.original, port); !applied) return applied;
    if (stores.size() > 1) return apply_store(*stores[1], snapshot.second_original, port);
    return {};
  };
  auto applied = step();
  if (applied) return {};
  std::string message = std::move(applied.error());
  if (!restore_holding_lock(data_dir, settings)) message += kRestoreIncomplete;
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> set_system_proxy(const std::filesystem::path& data_dir, std::uint16_t port) {
  return set_system_proxy(data_dir, port, platform::system_internet_settings());
}

}  // namespace vellmora::engine
