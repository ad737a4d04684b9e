#include "base/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellmora {

std::string FileReadError::describe() const {
  if (kind == Kind::too_large) return {};
  return std::strerror(errno_value != 0 ? errno_value : EIO);
}

std::expected<std::string, FileReadError> read_file(const std::filesystem::path& path,
                                                    std::size_t limit) {
  using Kind = FileReadError::Kind;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return std::unexpected(FileReadError{error == ENOENT ? Kind::missing : Kind::failed, error});
  }
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(FileReadError{Kind::failed, error});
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
