/*
 * Holds an exclusive flock through the descriptor kept in handle_, so closing that descriptor ends
 * the lock.
 */
#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vellmora::platform {

bool FileLock::take(const std::filesystem::path& path) {
  release();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  // flock works on a read-only descriptor too, so a file we may not write can still serve.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal only interrupts the wait; start it again.
    if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  handle_ = fd;
  return true;
}

void FileLock::release() noexcept {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));  // also drops the flock
  handle_ = -1;
}

}  // namespace vellmora::platform
