#include "platform/opener_win32.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cctype>

#include "platform/win32_text.hpp"

namespace vellmora::platform {

bool shell_opener_scheme_allowed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

std::expected<void, std::string> ShellOpener::open_url(std::string_view url) {
  if (!shell_opener_scheme_allowed(url)) return std::unexpected(std::string("this kind of address is not opened"));
  const auto wide = win32::widen(url);
  if (!wide) return std::unexpected(std::string("this kind of address is not opened"));
  // The shell may hand the address to an extension over COM; this thread
  // needs COM for that (any mode will do if it already has it).
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // ShellExecuteW reports success as a value above 32.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (result <= 32) return std::unexpected(std::string("the address could not be opened"));
  return {};
}

}  // namespace vellmora::platform
