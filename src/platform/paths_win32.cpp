#include "platform/paths_win32.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>
#include <system_error>

#include "platform/win32_text.hpp"

namespace vellmora::platform {

std::expected<std::filesystem::path, std::string> roaming_app_data_folder() {
  PWSTR raw = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(raw, &::CoTaskMemFree);
  if (FAILED(result) || raw == nullptr)
    return std::unexpected(std::string("the user's application data folder is unknown"));
  return std::filesystem::path(raw);
}

std::expected<std::filesystem::path, std::string> current_executable_path() {
  // Paths may be longer than MAX_PATH; grow until the name fits.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(win32::error_text(::GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::unexpected(std::string("the executable's path is too long"));
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> WindowsPaths::app_data_dir() {
  auto base = roaming_app_data_folder();
  if (!base) return base;
  const auto name = win32::widen(identifier_);
  if (!name || name->empty()) return std::unexpected(std::string("invalid application identifier"));
  std::filesystem::path dir = *base / *name;
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return std::unexpected(error.message());
  if (!std::filesystem::is_directory(dir, error)) return std::unexpected(std::string("not a folder"));
  return dir;
}

std::expected<std::filesystem::path, std::string> WindowsPaths::resource_dir() {
  auto exe = current_executable_path();
  if (!exe) return exe;
  if (!exe->has_parent_path()) return std::unexpected(std::string("the executable's folder is unknown"));
  return exe->parent_path();
}

std::expected<std::filesystem::path, std::string> WindowsPaths::executable_path() {
  return current_executable_path();
}

}  // namespace vellmora::platform
