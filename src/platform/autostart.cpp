#include "platform/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/app_data.hpp"
#include "base/file_read.hpp"

namespace vellmora::platform {
namespace {

// An entry is a few lines; anything far larger is not one of ours.
constexpr std::size_t kEntryLimit = 1 << 20;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<std::filesystem::path, std::string> config_home(const std::filesystem::path& given) {
  if (!given.empty()) return given;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".config";
  return std::unexpected(std::string("the user's configuration folder is unknown"));
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string escape_desktop_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(std::string_view app_name, const std::filesystem::path& program,
                                 const std::vector<std::string>& arguments) {
  std::string exec = quote_exec_argument(program.string());
  for (const std::string& argument : arguments) exec += " " + quote_exec_argument(argument);
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + escape_desktop_value(app_name) + "\n";
  text += "Exec=" + escape_desktop_value(exec) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

bool autostart_entry_enabled(std::string_view text) {
  bool in_main_group = false;
  bool enabled = true;
  std::istringstream lines{std::string(text)};
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, equals));
    std::string value = lower(trim(line.substr(equals + 1)));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

XdgAutostart::XdgAutostart(std::string app_name, std::filesystem::path program,
                           std::vector<std::string> arguments,
                           std::filesystem::path config_home_dir)
    : app_name_(std::move(app_name)),
      program_(std::move(program)),
      arguments_(std::move(arguments)),
      config_home_(std::move(config_home_dir)) {}

std::expected<std::filesystem::path, std::string> XdgAutostart::entry_path() const {
  auto base = config_home(config_home_);
  if (!base) return base;
  return *base / "autostart" / (lower(app_name_) + ".desktop");
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::create_directories(path->parent_path(), error);
  if (error) return std::unexpected(error.message());
  const std::string text = autostart_entry_text(app_name_, program_, arguments_);
  // Written beside the entry and renamed over it, so a session that starts
  // meanwhile never reads half an entry.
  std::filesystem::path temp = *path;
  temp += ".tmp";
  int fd = open_regular_for_writing(temp, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string message = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(message);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string message = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  if (::rename(temp.c_str(), path->c_str()) != 0) {
    std::string message = std::strerror(errno);
    ::unlink(temp.c_str());
    return std::unexpected(message);
  }
  return {};
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // Read without waiting: the caller holds the desktop state, and a FIFO in
  // the entry's place must not hold it for ever. A link is followed (people
  // keep their configuration elsewhere); only a regular file is read.
  auto text = read_file(*path, kEntryLimit);
  if (text) return autostart_entry_enabled(*text);
  switch (text.error().kind) {
    case FileReadError::Kind::missing:
      // A dangling link is no entry either.
      return false;
    case FileReadError::Kind::too_large:
      return std::unexpected(std::string("the start-at-login entry is too large"));
    case FileReadError::Kind::failed:
      break;
  }
  return std::unexpected(text.error().describe());
}

std::expected<void, std::string> FakeAutostart::enable() {
  calls.push_back("enable");
  if (fail_enable) return std::unexpected(*fail_enable);
  if (!ignore_changes) enabled = true;
  return {};
}

std::expected<void, std::string> FakeAutostart::disable() {
  calls.push_back("disable");
  if (fail_disable) return std::unexpected(*fail_disable);
  if (!ignore_changes) enabled = false;
  return {};
}

std::expected<bool, std::string> FakeAutostart::is_enabled() {
  calls.push_back("is_enabled");
  if (fail_query) return std::unexpected(*fail_query);
  return enabled;
}

}  // namespace vellmora::platform
