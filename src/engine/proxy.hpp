#pragma once
// Pointing the current user's system proxy at the core's mixed port, and
// putting the user's own settings back afterwards, crash-safely.
//
// Before any value changes, the five values we are about to touch are
// written byte for byte, with their types, to "proxy-recovery.json" in the
// application data folder. Whoever finds that record later (disconnect, the
// management process's end, the next connect, the next start after a crash)
// restores the values while the proxy still points at our port, then
// deletes the record. Every failure before the deletion keeps the record,
// so the next call tries again.
//
// Whether the proxy "still points at our port" is told from ProxyServer
// alone: "127.0.0.1:" and the recorded port (or that in each protocol's
// entry). So a user who, after a crash that left the record, points the
// proxy at a service of their own on 127.0.0.1 with that very port number
// has it replaced by the recorded settings at the next restore. We keep
// that: nothing else in the store tells such a setting from ours cut short
// by the crash, and the other choice, leaving every such state alone, would
// leave the far likelier crashed connection pointing at a port that closed
// with the core, so that no program of the user reaches anything. The
// exception list is still never overwritten once changed since.
//
// A store with a companion (a Plasma session that also keeps GSettings)
// is two stores under one record: both are checked and captured before the
// record is written, the record holds both originals, the connect writes
// the store and then its companion, and the restore puts back each one that
// still points at our port and deletes the record only when both are
// settled. A restore that settles one and fails on the other keeps the
// record and names the one left.
//
// Failures are the Chinese sentences the callers show.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/json/value.hpp>

#include "platform/internet_settings.hpp"
#include "records/records.hpp"

namespace vellmora::engine {

using proxy::Snapshot;

inline constexpr std::string_view kRecoveryFileName = "proxy-recovery.json";
// The restore's message when every value is back but the record stays.
inline constexpr std::string_view kCannotDeleteRecord = "无法清除代理恢复记录";

// The value names, in the order they are captured and restored.
inline constexpr std::string_view kProxyOverride = "ProxyOverride";
inline constexpr std::string_view kProxyEnable = "ProxyEnable";
inline constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";
inline constexpr std::string_view kAutoDetect = "AutoDetect";
inline constexpr std::string_view kProxyServer = "ProxyServer";

// The key opened for reading and writing, never created;
// "无法读取 Windows 代理设置".
std::expected<std::unique_ptr<platform::SettingsKey>, std::string> open_internet_settings(
    platform::InternetSettings& settings);

// One saved member of `original` (null, or {"type","bytes"}) as the
// exception-list text; "Windows 代理例外格式无效，请先在系统代理设置中修复".
std::expected<std::string, std::string> parse_proxy_override_value(const boost::json::value& saved);

// The exception list a connect writes: the saved list plus each missing
// loopback entry. None when `original` has no ProxyOverride member.
std::expected<std::optional<std::string>, std::string> proxy_override_list(const boost::json::value& original);
// The same with the loopback entries a store takes (its loopback_exceptions()).
std::expected<std::optional<std::string>, std::string> proxy_override_list(
    const boost::json::value& original, std::span<const std::string_view> loopback);

// Puts the recorded values back and removes the record; nothing to do
// without a record.
std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& data_dir,
                                                      platform::InternetSettings& settings);
std::expected<void, std::string> restore_system_proxy(const std::filesystem::path& data_dir);

// Records the current values, then points the proxy at 127.0.0.1:port.
std::expected<void, std::string> set_system_proxy(const std::filesystem::path& data_dir, std::uint16_t port,
                                                  platform::InternetSettings& settings);
std::expected<void, std::string> set_system_proxy(const std::filesystem::path& data_dir, std::uint16_t port);

// What the connection's status says while connected through `settings`
// when no other program follows them: the system proxy is not on, and
// programs can be pointed at the core by hand. None where programs follow
// the settings.
std::optional<std::string> unfollowed_proxy_note(const platform::InternetSettings& settings,
                                                 std::uint16_t port);

// The record as written: compact JSON, "port" then "original" with its five
// members in byte order, each null or {"bytes":[…],"type":n}; then, for a
// store with a companion, "second_original" with the companion's five in
// the same form.
std::string encode_recovery_record(const Snapshot& snapshot);

}  // namespace vellmora::engine
