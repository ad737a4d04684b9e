#include "base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

namespace vellmora {

std::string FileReadError::describe() const {
  if (kind == Kind::too_large) return {};
  return std::strerror(errno_value != 0 ? errno_value : EIO);
}

std::expected<std::string, FileReadError> read_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  using Kind = FileReadError::Kind;
  // Opened without blocking and read only when it is a regular file: a FIFO
  // (or a device) in the place of a data file would otherwise hold the
  // reader, start-up included, until some writer came. Anything else is a
  // file that cannot be read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(FileReadError{error == ENOENT ? Kind::missing : Kind::failed, error});
  }
  const auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(FileReadError{Kind::failed, error});
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  if (const int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(errno);
  std::string content;
  // Room for the whole file at once: grown a block at a time, a file of
  // megabytes (the GeoIP data read at every start) was copied over and over.
  // Only a head start: a size that cannot be had at once is read as before.
  if (info.st_size > 0) {
    try {
      content.reserve(static_cast<std::size_t>(
          std::min<std::uintmax_t>(static_cast<std::uintmax_t>(info.st_size), limit)));
    } catch (const std::exception&) {
    }
  }
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > limit) {
      ::close(fd);
      return std::unexpected(FileReadError{Kind::too_large, 0});
    }
  }
  ::close(fd);
  return content;
}

}  // namespace vellmora
