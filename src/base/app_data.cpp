#include "base/app_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vellmora {
namespace {

// Closes a descriptor on every path out of write_app_data.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the caller has already synced, so a close error is moot.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::expected<void, std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes the rename durable. Some file systems refuse fsync on a directory;
// by then the new content is already in place and complete, so a failure
// here is not reported as a failed write.
void sync_folder(const std::filesystem::path& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  Fd dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) sync_file(dir.get());
}

}  // namespace

int open_regular_for_writing(const std::filesystem::path& path, unsigned mode) {
  // Created exclusively, never opened: O_EXCL neither follows a link nor
  // opens a FIFO or a device, and a new file has no other name. Whatever a
  // killed run or anyone else left at the name is not ours to write into,
  // so the name goes (unlinking a link or another name of a file leaves
  // what it points at as it is) and the file is made afresh. A folder is
  // left alone: it may hold more than a leftover.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return -1;
    }
    if (S_ISDIR(info.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = EEXIST;  // something keeps coming back at the name
  return -1;
}

std::filesystem::path app_data_temp_path(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::string_view content) {
  // A path without a file name ("", "dir/") has no temporary name beside it.
  if (!target.has_filename()) return fail(kAppDataCreateFailed);
  const std::filesystem::path temp = app_data_temp_path(target);
  const std::string temp_name = temp.string();
  const std::string target_name = target.string();

  Fd file(open_regular_for_writing(temp, 0600));
  if (file.get() < 0) return fail(kAppDataCreateFailed);
  // From here on the temporary file is this write's own: a failure removes
  // it, so that a full disk is not filled further by what never became data.
  const auto fail_removing = [&](std::string_view message) {
    file.close();
    ::unlink(temp_name.c_str());
    return fail(message);
  };
  // A left-over temporary file may have been created with other rights.
  if (::fchmod(file.get(), 0600) != 0) return fail_removing(kAppDataCreateFailed);

  if (!write_all(file.get(), content.data(), content.size()))
    return fail_removing(kAppDataWriteFailed);
  if (!sync_file(file.get())) return fail_removing(kAppDataSyncFailed);
  file.close();

  // rename(2) replaces an existing file atomically, so the old target stays
  // readable until the new one takes its place. When it fails, tell an
  // existing target that could not be replaced (a folder, say) from a
  // rename that failed for any other reason.
  if (::rename(temp_name.c_str(), target_name.c_str()) != 0) {
    struct stat info {};
    const bool target_exists = ::lstat(target_name.c_str(), &info) == 0;
    return fail_removing(target_exists ? kAppDataReplaceFailed : kAppDataRenameFailed);
  }
  sync_folder(target.parent_path());
  return {};
}

std::expected<void, std::string> write_app_data(const std::filesystem::path& target,
                                                std::span<const std::uint8_t> content) {
  return write_app_data(
      target, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

}  // namespace vellmora
