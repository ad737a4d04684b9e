#pragma once
// The per-user Internet Settings that the system proxy lives in, and the
// announcement that they changed.
//
// On the desktop we ship to, these are registry values under the current
// user's hive and a WinINet call. Here they are a small store of our own that
// keeps exactly what the proxy logic relies on: each value is a type number
// and raw bytes (a DWORD as four little-endian bytes, a text as UTF-16LE code
// units with whatever NULs it holds), names compare ASCII-case-insensitively,
// absent is different from empty, and the key is opened, never created.
//
// Where the desktop keeps its own system proxy in GSettings, the program
// uses a view over those settings instead (internet_settings_gsettings.hpp);
// this file store is what it uses everywhere else.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::platform {

// Registry value type numbers.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegDwordBigEndian = 5;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// WinINet options announced after a change.
inline constexpr std::uint32_t kOptionSettingsChanged = 39;
inline constexpr std::uint32_t kOptionRefresh = 37;

// The loopback entries the Windows exception list takes, in this order.
inline constexpr std::array<std::string_view, 4> kAllLoopbackExceptions = {"localhost", "127.0.0.1",
                                                                          "::1", "[::1]"};

struct RegistryValue {
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// Why an operation failed; the proxy logic only tells success from failure.
struct SettingsFailure {
  std::string detail;  // never shown
  // The value is there, but this store cannot present it as a value that,
  // written back, gives exactly what is there now (a store that is a view
  // over other settings).
  bool unrepresentable = false;
};

enum class DeleteOutcome { deleted, not_found };

// One open key. Closing happens when it is dropped.
class SettingsKey {
 public:
  virtual ~SettingsKey() = default;
  // The value, nullopt when absent.
  virtual std::expected<std::optional<RegistryValue>, SettingsFailure> query(std::string_view name) = 0;
  virtual std::expected<void, SettingsFailure> set(std::string_view name, const RegistryValue& value) = 0;
  virtual std::expected<DeleteOutcome, SettingsFailure> remove(std::string_view name) = 0;
};

class InternetSettings {
 public:
  virtual ~InternetSettings() = default;
  // Opens the key for reading and writing; never creates it.
  virtual std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() = 0;
  // Tells running programs the settings changed (no handle, no buffer).
  virtual void announce(std::uint32_t option) = 0;
  // Whether other programs take their proxy from these settings. Where they
  // do not, pointing them at the core changes nothing anyone follows, and
  // the client must not call the system proxy on.
  virtual bool followed_by_other_programs() const { return true; }
  // The loopback entries a connect adds to the exception list where they
  // are missing: only entries the programs reading these settings accept.
  virtual std::span<const std::string_view> loopback_exceptions() const {
    return kAllLoopbackExceptions;
  }
  // A second store the same session keeps its system proxy in, read by
  // other programs than these settings (a Plasma session's GSettings): the
  // connect points both at the core, one recovery record holds both
  // originals, and the restore puts both back. None for most stores.
  virtual InternetSettings* companion() { return nullptr; }
  // What the user calls these settings, in a restore's message that says
  // which of two stores is back.
  virtual std::string_view display_name() const { return "系统代理设置"; }
};

// ---------------------------------------------------------------------------
// The store on this platform: one file, shared by the desktop application
// and the management process. Each operation takes an flock on a lock file
// beside it (shared to read, exclusive to change) and a change replaces the
// file with one rename, so a reader never sees half a write and a crash
// never leaves a torn store.
//
// File format, one value per line: "<name>\t<type>\t<hex bytes>\n". Names
// keep the spelling of their first write.
class FileInternetSettings final : public InternetSettings {
 public:
  explicit FileInternetSettings(std::filesystem::path file);

  std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> open() override;
  // Nothing on this platform listens for the announcement.
  void announce(std::uint32_t) override {}
  // The program's own record: no other program reads it.
  bool followed_by_other_programs() const override { return false; }

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// $XDG_CONFIG_HOME (or ~/.config) / <application identifier> / internet-settings.
std::expected<std::filesystem::path, std::string> default_internet_settings_file();

// The store the program uses, chosen once on first use from the
// environment (choose_internet_settings_store): the desktop's own proxy
// settings where they can be reached, else the file store.
InternetSettings& system_internet_settings();

// Parses / writes the file form (exposed for tests of the format).
std::expected<std::vector<std::pair<std::string, RegistryValue>>, SettingsFailure> parse_settings_file(
    std::string_view text);
std::string format_settings_file(const std::vector<std::pair<std::string, RegistryValue>>& values);

}  // namespace vellmora::platform
