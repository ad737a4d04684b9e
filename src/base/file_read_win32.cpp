// read_file on Windows: the file opened with every kind of sharing (a writer
// replacing it meanwhile must not fail because we hold it open), and the
// Win32 error turned into the errno value the callers know.

#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/file_read.hpp"

namespace vellmora {
namespace {

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

}  // namespace

std::string FileReadError::describe() const {
  if (kind == Kind::too_large) return {};
  return std::strerror(errno_value != 0 ? errno_value : EIO);
}

std::expected<std::string, FileReadError> read_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  using Kind = FileReadError::Kind;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const int error = errno_of(::GetLastError());
    return std::unexpected(FileReadError{error == ENOENT ? Kind::missing : Kind::failed, error});
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      const int error = errno_of(::GetLastError());
      ::CloseHandle(file);
      return std::unexpected(FileReadError{Kind::failed, error});
    }
    if (got == 0) break;
    content.append(buffer, got);
    if (content.size() > limit) {
      ::CloseHandle(file);
      return std::unexpected(FileReadError{Kind::too_large, 0});
    }
  }
  ::CloseHandle(file);
  return content;
}

}  // namespace vellmora
