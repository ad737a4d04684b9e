#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/utf.hpp"

namespace vellmora::platform {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(
    std::string_view identifier) {
  std::filesystem::path base;
  // The base directory rules ignore a relative value.
  if (std::string xdg = env_or_empty("XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/') {
    base = xdg;
  } else if (std::string home = home_dir(); !home.empty() && home.front() == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(std::string(kDataFolderUnknown));
  }
  // Every path handed on (the management process's launch record above all)
  // is text: a folder whose name is not would fail every connect later, and
  // without a word of why.
  if (!is_valid_utf8(base.native())) return std::unexpected(std::string(kDataFolderNotText));
  return base / std::string(identifier);
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error.message());
  if (!std::filesystem::is_directory(dir, error))
    return std::unexpected(std::string(std::strerror(ENOTDIR)));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::expected<std::filesystem::path, std::string> LinuxPaths::app_data_dir() {
  auto dir = resolve_app_data_dir(identifier_);
  if (!dir) return dir;
  if (auto made = create_private_dir(*dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> LinuxPaths::resource_dir() {
  auto exe = current_executable_path();
  if (!exe) return exe;
  if (!exe->has_parent_path())
    return std::unexpected(std::string("the executable's folder is unknown"));
  return exe->parent_path();
}

std::expected<std::filesystem::path, std::string> LinuxPaths::executable_path() {
  return current_executable_path();
}

}  // namespace vellmora::platform
