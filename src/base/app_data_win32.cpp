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
#include "platform/win32_calls.hpp"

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
    if (!platform::win32::calls().write_file(file, data, chunk, &written, nullptr) || written == 0)
      return false;
    data += written;
    size -= written;
  }
  return true;
}

HANDLE open_temp(const std::filesystem::path& temp, DWORD disposition) {
  return ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// A regular disk file that has no other name: writing it changes nothing
// but the temporary file.
bool is_own_plain_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         info.nNumberOfLinks == 1;
}

// Removes what stands at the temporary name when it is a name only: a link
// of either kind (the link goes, not what it points to) or a file's second
// name. A real folder may hold anything and stays, and so does whatever
// cannot be removed; the write then fails, and the next one tries again.
// True when nothing is left at the name.
bool remove_leftover(const std::filesystem::path& temp) {
  const DWORD attributes = ::GetFileAttributesW(temp.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return ::DeleteFileW(temp.c_str());
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  return ::RemoveDirectoryW(temp.c_str());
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
    // the temporary name is never followed. Only a regular disk file with
    // no other name is written, and it is emptied only then. No sharing
    // while it is written.
    HandleCloser file{open_temp(temp, OPEN_ALWAYS)};
    if (file.handle == INVALID_HANDLE_VALUE || !is_own_plain_file(file.handle)) {
      // Anything else there (a link, a second name of some other file) was
      // left by something that is not this writer. Refusing it would fail
      // every later write of this target too: its name is removed instead,
      // which leaves whatever it points to or shares its content with as it
      // is, and the temporary file is made anew, failing should anything
      // appear at the name meanwhile.
      if (file.handle != INVALID_HANDLE_VALUE) ::CloseHandle(file.handle);
      file.handle = INVALID_HANDLE_VALUE;
      if (!remove_leftover(temp)) return fail(kAppDataCreateFailed);
      file.handle = open_temp(temp, CREATE_NEW);
      if (file.handle == INVALID_HANDLE_VALUE) return fail(kAppDataCreateFailed);
      if (!is_own_plain_file(file.handle)) {
        ::CloseHandle(file.handle);
        file.handle = INVALID_HANDLE_VALUE;
        ::DeleteFileW(temp.c_str());
        return fail(kAppDataCreateFailed);
      }
    }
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
    if (!platform::win32::calls().flush_file_buffers(file.handle))
      return fail_removing(kAppDataSyncFailed);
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
