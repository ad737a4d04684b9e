/*
 * Holds an exclusive byte-range lock for as long as the handle in handle_ stays open.
 */
#include <windows.h>

#include "platform/file_lock.hpp"

namespace vellmora::platform {

bool FileLock::take(const std::filesystem::path& path) {
  release();
  // Full sharing lets a second process open the file and then wait for the lock instead of failing
  // here.
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED whole{};
  // Without the fail-immediately flag this blocks. The range may reach past the end, so an empty
  // file locks too.
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    ::CloseHandle(handle);
    return false;
  }
  handle_ = reinterpret_cast<long long>(handle);
  return true;
}

void FileLock::release() noexcept {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // also drops the lock
  handle_ = -1;
}

}  // namespace vellmora::platform
