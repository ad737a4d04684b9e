#include "engine/host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/file_read.hpp"
#include "base/utf.hpp"
#include "platform/ports.hpp"
#include "records/readers.hpp"

namespace vellmora::engine {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a connection to a loopback listener may take to be accepted.
constexpr milliseconds kAcceptCheck{250};

// Controller replies are not limited by size as such; this bound only keeps
// a broken core from making us hold an unbounded body.
constexpr std::uint64_t kControllerBodyLimit = 256ull * 1024 * 1024;

milliseconds left_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : milliseconds{0};
}

// A TCP connection to 127.0.0.1:port within the deadline; closed at once.
bool loopback_port_accepts(std::uint16_t port, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  platform::UniqueFd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    milliseconds left = left_until(deadline);
    if (left.count() == 0) return false;
    pollfd pfd{fd, POLLOUT, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    return err == 0;
  }
}

// Another program holds 127.0.0.1:port without listening on it (nothing
// accepted there a moment ago): a bind of our own is refused. With
// SO_REUSEADDR only a socket bound without it, or a listener, refuses us,
// so closed connections in TIME_WAIT count as free; the bind is let go at
// once.
bool loopback_port_held(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  platform::UniqueFd owned(fd);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EADDRINUSE;
}

// Something other than our core listens where its controller should be: a
// program that took the port between its choice and the core's bind. Its
// answers (a 404, a 401, or none at all) are not the core's, and the core
// cannot bind the port while it is held.
bool controller_port_taken(platform::ChildProcess& core, std::uint16_t api) {
  auto listener = platform::loopback_listener(api, core.pid());
  return listener && *listener == platform::LoopbackListener::other;
}

void write_status_line(int fd, const boost::json::object& status) {
  // Non-ASCII stays as UTF-8; a reader that is gone only costs an EPIPE.
  (void)platform::write_all(fd, boost::json::serialize(status) + "\n");
}

void write_error_line(int fd, std::string_view message) {
  boost::json::object status;
  status["error"] = message;
  write_status_line(fd, status);
}

}  // namespace

// ---------------------------------------------------------------------------

void StopChannel::send() {
  {
    std::lock_guard guard(mutex_);
    pending_ = true;
  }
  arrived_.notify_all();
}

bool StopChannel::try_take() {
  std::lock_guard guard(mutex_);
  return std::exchange(pending_, false);
}

bool StopChannel::wait_for(milliseconds limit) {
  std::unique_lock guard(mutex_);
  arrived_.wait_for(guard, limit, [&] { return pending_; });
  return std::exchange(pending_, false);
}

void stdin_stop_reader(platform::LineReader reader, std::shared_ptr<StopChannel> stop) {
  std::string line;
  // Any outcome is a stop: a line of any content, end of input, an error.
  (void)reader.read_line(line);
  stop->send();
}

std::expected<void, std::string> check_stop_or_exit(StopChannel& stop,
                                                    platform::ChildProcess& core) {
  if (stop.try_take()) return std::unexpected(std::string(kHostCancelled));
  auto state = core.try_wait();
  if (!state || state->has_value()) return std::unexpected(std::string(kHostCoreExited));
  return {};
}

std::expected<ProbeOutcome, std::string> probe_core(const http::Client& client,
                                                    const ControllerAccess& access,
                                                    const ExpectedCoreState& expected,
                                                    Clock::time_point deadline) {
  const char* paths[] = {"/configs", "/proxies", "/rules"};
  boost::json::value replies[3];
  for (int i = 0; i < 3; ++i) {
    milliseconds left = left_until(deadline);
    if (left.count() == 0) return ProbeOutcome::not_yet;
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(access.api) + paths[i];
    request.headers.push_back({"Authorization", "Bearer " + access.secret});
    request.timeout = left;
    request.body_limit = kControllerBodyLimit;
    auto outcome = client.send(request);
    if (!outcome) {
      // The core listens on its controller before its mixed port: nothing
      // accepting on the controller's port while the mixed port accepts, or
      // while another program holds the controller's port (both ports may
      // be taken), means the core runs without its controller.
      // The request that failed may have spent the probe's deadline; on
      // loopback the system accepts a connection at once wherever anything
      // listens, however busy the program behind it is.
      const auto quick = Clock::now() + kAcceptCheck;
      if (i == 0 && !loopback_port_accepts(access.api, quick) &&
          (loopback_port_held(access.api) || loopback_port_accepts(expected.mixed_port, quick)))
        return ProbeOutcome::listener_missing;
      return ProbeOutcome::not_yet;
    }
    if (outcome->status == 401 || outcome->status == 403)
      return std::unexpected(std::string(kHostAuthFailed));
    if (outcome->status < 200 || outcome->status > 299) return ProbeOutcome::not_yet;
    if (!outcome->complete()) return ProbeOutcome::not_yet;
    boost::system::error_code ec;
    replies[i] = boost::json::parse(outcome->body, ec);
    if (ec) return ProbeOutcome::not_yet;
  }
  if (!core_matches_state(expected, replies[0], replies[1], replies[2])) {
    // All applied but the mixed port, which the core reports as 0 when its
    // bind failed.
    ExpectedCoreState unbound = expected;
    unbound.mixed_port = 0;
    if (core_matches_state(unbound, replies[0], replies[1], replies[2]))
      return ProbeOutcome::listener_missing;
    return ProbeOutcome::not_yet;
  }
  return loopback_port_accepts(expected.mixed_port, deadline) ? ProbeOutcome::ready
                                                              : ProbeOutcome::not_yet;
}

std::expected<bool, std::string> probe_controller(const http::Client& client,
                                                  const ControllerAccess& access,
                                                  const ExpectedCoreState& expected,
                                                  Clock::time_point deadline) {
  auto outcome = probe_core(client, access, expected, deadline);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return *outcome == ProbeOutcome::ready;
}

std::expected<void, std::string> wait_core_config_loaded(milliseconds limit,
                                                         const ControllerAccess& access,
                                                         const ExpectedCoreState& expected,
                                                         StopChannel& stop,
                                                         platform::ChildProcess& core) {
  auto client = http::build_http_client();
  if (!client) return std::unexpected(client.error());
  const auto start = Clock::now();
  const auto end = start + limit;
  // Since when one listener has been missing; max() while none is.
  Clock::time_point missing_since = Clock::time_point::max();
  for (;;) {
    if (auto go_on = check_stop_or_exit(stop, core); !go_on) return go_on;
    milliseconds remaining = left_until(end);
    if (remaining.count() == 0) return std::unexpected(std::string(kHostTimeout));
    auto probe =
        probe_core(*client, access, expected, Clock::now() + std::min(remaining, kProbeBound));
    if (probe && *probe == ProbeOutcome::ready) return check_stop_or_exit(stop, core);
    // Before its verdict counts, whatever answered must be our core.
    if (controller_port_taken(core, access.api)) {
      if (auto go_on = check_stop_or_exit(stop, core); !go_on) return go_on;
      return std::unexpected(std::string(kHostPortTaken));
    }
    if (!probe) return std::unexpected(probe.error());
    if (*probe != ProbeOutcome::listener_missing) {
      missing_since = Clock::time_point::max();
    } else if (missing_since == Clock::time_point::max()) {
      missing_since = Clock::now();
    } else if (Clock::now() - missing_since >= kListenerGrace) {
      // The real core never binds again: waiting on only ends in the time-out.
      if (auto go_on = check_stop_or_exit(stop, core); !go_on) return go_on;
      return std::unexpected(std::string(kHostPortTaken));
    }
    std::this_thread::sleep_for(std::min(left_until(end), kProbePause));
  }
}

// ---------------------------------------------------------------------------

int run_management_process(const HostOptions& options) {
  platform::LineReader reader(options.in_fd);
  std::string line;
  if (reader.read_line(line) == platform::LineReader::Outcome::error) return 1;
  if (!is_valid_utf8(line)) return 1;
  auto launch = parse_launch(line);
  if (!launch) return 1;

  const std::filesystem::path dir = std::filesystem::path(launch->dir);
  const std::filesystem::path runtime_file = dir / "runtime.yaml";

  auto text = read_file(runtime_file);
  if (!text || !is_valid_utf8(*text)) {
    write_error_line(options.out_fd, kHostConfigUnreadable);
    return 1;
  }
  auto expected = check_runtime_config(*text);
  if (!expected) {
    write_error_line(options.out_fd, expected.error());
    return 1;
  }

  platform::SpawnOptions spawn;
  spawn.program = launch->binary;
  spawn.args = {"-d", dir.string(), "-f", runtime_file.string()};
  // The core runs under us: killed with us, it would otherwise keep its
  // ports and run on with its folder gone. This is the main thread, which
  // lives as long as the process.
  spawn.end_with_parent = true;
  auto started = platform::ChildProcess::spawn(spawn);
  if (!started) {
    write_error_line(options.out_fd, kHostCoreMissing);
    return 1;
  }
  platform::ChildProcess core = std::move(*started);

  auto remove_runtime = [&] {
    std::error_code ignored;
    std::filesystem::remove(runtime_file, ignored);
  };
  auto stop_core = [&] {
    (void)core.kill();
    (void)core.wait();
  };

  auto stop = std::make_shared<StopChannel>();
  try {
    std::thread(stdin_stop_reader, std::move(reader), stop).detach();
  } catch (const std::system_error&) {
    // Without a reader nobody could stop us: end as a failed start.
    stop_core();
    auto restored = options.restore(dir);
    write_error_line(options.out_fd, restored ? kHostStartFailed : kHostRestoreFailed);
    remove_runtime();
    return 1;
  }

  ControllerAccess access{launch->port, launch->api, launch->secret};
  auto limit = options.readiness_limit;
  if (launch->limit_ms != 0 && launch->limit_ms < static_cast<std::uint64_t>(limit.count()))
    limit = milliseconds(static_cast<milliseconds::rep>(launch->limit_ms));
  auto ready = wait_core_config_loaded(limit, access, *expected, *stop, core);
  if (!ready) {
    stop_core();
    auto restored = options.restore(dir);
    write_error_line(options.out_fd,
                     restored ? std::string_view(ready.error()) : kHostRestoreFailed);
    remove_runtime();
    return 1;
  }

  boost::json::object status;
  status["ready"] = true;
  write_status_line(options.out_fd, status);

  for (;;) {
    if (stop->wait_for(kRunningWait)) break;
    auto state = core.try_wait();
    if (!state || state->has_value()) break;
  }
  // The proxy goes back before the core goes away, so the system never
  // points at a port that is already closed for longer than needed.
  auto restored = options.restore(dir);
  stop_core();
  remove_runtime();
  return restored ? 0 : 1;
}

}  // namespace vellmora::engine
