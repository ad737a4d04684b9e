#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vellmora::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  if (fd < 0) return std::unexpected(EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

LineReader::Outcome LineReader::read_line(std::string& out) {
  out.clear();
  for (;;) {
    if (begin_ < end_) {
      const char* start = buffer_.data() + begin_;
      const void* nl = std::memchr(start, '\n', end_ - begin_);
      if (nl != nullptr) {
        std::size_t len = static_cast<const char*>(nl) - start + 1;
        out.append(start, len);
        begin_ += len;
        return Outcome::line;
      }
      out.append(start, end_ - begin_);
      begin_ = end_ = 0;
    }
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome::error;
    }
    if (n == 0) return Outcome::eof;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // pidfd_open sets O_CLOEXEC itself; nothing else to do.
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnResources() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::expected<ChildProcess, int> ChildProcess::spawn(const SpawnOptions& options) {
  SpawnResources res;
  if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0) return std::unexpected(rc);
  res.actions_ready = true;
  if (int rc = posix_spawnattr_init(&res.attr); rc != 0) return std::unexpected(rc);
  res.attr_ready = true;

  // Child ends of the pipes; the parent ends are kept. All O_CLOEXEC: the
  // dup2 onto 0/1/2 in the child clears the flag only on the copy.
  UniqueFd child_in, child_out, parent_in, parent_out;
  if (options.stdin_mode == Stdio::pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    child_in.reset(fds[0]);
    parent_in.reset(fds[1]);
  }
  if (options.stdout_mode == Stdio::pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    parent_out.reset(fds[0]);
    child_out.reset(fds[1]);
  }

  auto add = [&](Stdio mode, int target, int pipe_fd, int open_flags) -> int {
    switch (mode) {
      case Stdio::inherit:
        return 0;
      case Stdio::null:
        return posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null", open_flags, 0);
      case Stdio::pipe:
        return posix_spawn_file_actions_adddup2(&res.actions, pipe_fd, target);
    }
    return EINVAL;
  };
  if (int rc = add(options.stdin_mode, 0, child_in.get(), O_RDONLY); rc != 0)
    return std::unexpected(rc);
  if (int rc = add(options.stdout_mode, 1, child_out.get(), O_WRONLY); rc != 0)
    return std::unexpected(rc);
  if (Stdio mode = options.stderr_mode; mode == Stdio::pipe) {
    return std::unexpected(EINVAL);  // not offered: nobody reads it
  } else if (int rc = add(mode, 2, -1, O_WRONLY); rc != 0) {
    return std::unexpected(rc);
  }
  // Whatever a library of ours left open without O_CLOEXEC stays with us.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3); rc != 0)
    return std::unexpected(rc);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&res.attr, &empty_mask);
  // An ignored SIGPIPE would survive exec; the child decides for itself.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&res.attr, 0);
  }
  posix_spawnattr_setflags(&res.attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc =
          posix_spawn(&pid, options.program.c_str(), &res.actions, &res.attr, argv.data(), environ);
      rc != 0) {
    return std::unexpected(rc);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_.reset(open_pidfd(pid));
  child.stdin_ = std::move(parent_in);
  child.stdout_ = std::move(parent_out);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      status_(other.status_) {
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ < 0 || status_) return;
  if (auto now = reap(false); !now || *now) return;
  // Still running: a thread of its own collects the status once it ends,
  // so a dropped child never stays a zombie (and nothing reaps
  // process-wide). The pid stays ours until that wait returns.
  try {
    std::thread([pid = pid_] {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread: the zombie lasts until our own process ends.
  }
}

std::expected<std::optional<ExitStatus>, int> ChildProcess::reap(bool block) {
  if (status_) return status_;
  if (pid_ < 0) return std::unexpected(ECHILD);
  for (;;) {
    int raw = 0;
    pid_t rc = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (rc == 0) return std::optional<ExitStatus>{};
    status_ = decode(raw);
    pidfd_.reset();
    return status_;
  }
}

std::expected<std::optional<ExitStatus>, int> ChildProcess::try_wait() {
  return reap(false);
}

std::expected<ExitStatus, int> ChildProcess::wait() {
  auto result = reap(true);
  if (!result) return std::unexpected(result.error());
  return **result;
}

std::expected<std::optional<ExitStatus>, int> ChildProcess::wait_for(
    std::chrono::milliseconds limit) {
  auto now = reap(false);
  if (!now || *now) return now;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return reap(false);
    if (pidfd_.valid()) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return std::unexpected(errno);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    auto again = reap(false);
    if (!again || *again) return again;
  }
}

std::expected<void, int> ChildProcess::kill() {
  if (status_) return {};
  if (pid_ < 0) return std::unexpected(ESRCH);
#ifdef SYS_pidfd_send_signal
  if (pidfd_.valid()) {
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0) return {};
    if (errno != ENOSYS) return std::unexpected(errno);
  }
#endif
  // Not reaped yet, so the pid still names our child (or its zombie).
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace vellmora::platform
