// write_app_data on Windows. The same contract as on Linux (a temporary file
// beside the target, forced to disk, then one replacing move), with the
// Win32 calls that give it: MoveFileExW with MOVEFILE_REPLACE_EXISTING
// replaces the target in one step, so a reader sees the old file or the new
// one; MOVEFILE_WRITE_THROUGH returns only once the move is on disk, which
// stands in for syncing the folder. The user's own AppData folder already
// carries an access list for that user alone.

#include <windows.h>

#include <cerrno>
#include <algorithm>

#include "base/app_data.hpp"

namespace vellmora {
namespace {

std::expected<void, std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

bool write_all(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

std::filesystem::path app_data_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::string_view content) {
  if (!target.has_filename()) return fail(kAppDataCreateFailed);
  const std::filesystem::path temp = app_data_temp_path(target);

  {
    // OPEN_ALWAYS with the reparse point itself, not its target: a link at
    // the temporary name is refused below instead of diverting the content.
    // Only a regular disk file with no other name is written, and it is
    // emptied only then. No sharing while it is written.
    HandleCloser file{::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) return fail(kAppDataCreateFailed);
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.handle) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(file.handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1)
      return fail(kAppDataCreateFailed);
    // From here on the temporary file is this write's own: a failure removes
    // it, so that a full disk is not filled further.
    const auto fail_removing = [&](std::string_view message) {
      ::CloseHandle(file.handle);
      file.handle = INVALID_HANDLE_VALUE;
      ::DeleteFileW(temp.c_str());
      return fail(message);
    };
    if (!::SetEndOfFile(file.handle)) return fail_removing(kAppDataCreateFailed);
    if (!write_all(file.handle, content.data(), content.size()))
      return fail_removing(kAppDataWriteFailed);
    if (!::FlushFileBuffers(file.handle)) return fail_removing(kAppDataSyncFailed);
  }

  if (!::MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Tell an existing target that could not be replaced (a folder, a file
    // held open without delete sharing) from a move that failed otherwise.
    const bool target_exists = ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    ::DeleteFileW(temp.c_str());
    return fail(target_exists ? kAppDataReplaceFailed : kAppDataRenameFailed);
  }
  return {};
}

std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> content) {
  return write_app_data(
      target, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

}  // namespace vellmora
