#pragma once
// UTF-8 <-> UTF-16 for the wide Win32 calls. Only for the Win32 layers; the
// rest of the program keeps UTF-8 texts.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace vellmora::platform::win32 {

// Strict: text that is not UTF-8 (or holds a NUL, which no Win32 name or
// path can carry) gives nullopt instead of a name that differs from the one
// asked for.
inline std::optional<std::wstring> widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.empty()) return std::wstring();
  const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), size);
  return wide;
}

// Lossy: an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
  return text;
}

// A failure detail naming the Win32 error code (details are never shown).
inline std::string error_text(DWORD code) {
  return "Win32 error " + std::to_string(code);
}

}  // namespace vellmora::platform::win32
