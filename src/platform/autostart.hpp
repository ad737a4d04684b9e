#pragma once
// Start at login. On this desktop it is an XDG autostart entry in
// $XDG_CONFIG_HOME/autostart/ that starts the executable with the launch
// arguments (["--autostart"]); "enabled" means the entry exists and neither
// hides nor disables itself.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::platform {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual std::expected<bool, std::string> is_enabled() = 0;
};

// One argument of an Exec line: always quoted, with the characters that stay
// special inside quotes escaped, and "%" doubled (field codes).
std::string quote_exec_argument(std::string_view argument);
// A string value of a desktop entry: backslash and control characters escaped.
std::string escape_desktop_value(std::string_view value);
// The whole entry for the given program and arguments.
std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments);
// True when the entry's text declares the entry active at login.
bool autostart_entry_enabled(std::string_view text);

class XdgAutostart final : public Autostart {
 public:
  // `config_home` empty: $XDG_CONFIG_HOME, else ~/.config, read at each call.
  XdgAutostart(std::string app_name, std::filesystem::path program,
               std::vector<std::string> arguments, std::filesystem::path config_home = {});

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  // $config/autostart/<name in lower case>.desktop
  std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string app_name_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  std::filesystem::path config_home_;
};

// For tests: a switch with injectable failures and a call log.
class FakeAutostart final : public Autostart {
 public:
  bool enabled = false;
  std::optional<std::string> fail_enable, fail_disable, fail_query;
  // The system refuses silently: the change is reported done but not applied.
  bool ignore_changes = false;
  std::vector<std::string> calls;

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;
};

}  // namespace vellmora::platform
