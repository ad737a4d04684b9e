#pragma once
// An exclusive lock that two processes of the same user take on a file, held
// until the holder lets go or ends.

#include <filesystem>

namespace vellmora::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  // Creates the file when it is missing (0600) and blocks until the lock is
  // ours; false when the file cannot be opened or locked. Never opens
  // through a link or waits on a FIFO left under the name.
  bool take(const std::filesystem::path& path);
  void release() noexcept;

 private:
  // A file descriptor, or on Windows a HANDLE; -1 when none is held.
  long long handle_ = -1;
};

}  // namespace vellmora::platform
