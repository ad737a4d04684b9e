/*
 * Checks child process spawning, line reading, pipe writing and loopback port lookup against real
 * processes, descriptors and sockets. Many of the process tests start a shell script through
 * spawn_sh and then judge it by its output, its wait result or its entry under /proc. Results
 * often have two layers: the outer one tells whether the call itself failed, the inner one whether
 * the child has ended. Long sleeps stand in for a child that stays alive, so the test has to kill
 * it. Ignoring SIGPIPE affects the whole test process and is not undone by the tests that ask for
 * it.
 */
#include "platform/process.hpp"
#include "platform/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vellmora::platform {
namespace {

using namespace std::chrono_literals;

// The whole script travels as the single argument after -c, so the shell does all the splitting
// and a test can combine input, output and exit code in one string.
ChildProcess spawn_sh(const std::string& script, Stdio in = Stdio::null, Stdio out = Stdio::null,
                      bool end_with_parent = false) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = in;
  options.stdout_mode = out;
  options.end_with_parent = end_with_parent;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value()) << "spawn failed: " << (child ? 0 : child.error());
  return std::move(*child);
}

TEST(ChildProcess, PipesCarryLinesBothWays) {
  ChildProcess child = spawn_sh("read line; echo \"got $line\"; exit 3", Stdio::pipe, Stdio::pipe);
  ASSERT_TRUE(write_all(child.stdin_pipe().get(), "hello\n"));
  // The descriptor's ownership moves to `out`, while the reader is given only its number. `out` is
  // declared first so that it is destroyed after the reader.
  UniqueFd out = child.take_stdout();
  LineReader reader(out.get());
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "got hello\n");
  // End of file arrives once the shell has closed its end by exiting, so the wait below has little
  // left to wait for.
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::eof);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  // A normal exit is not enough for success: here `exited` is true, but the code is 3.
  EXPECT_FALSE(status->success());
}

TEST(ChildProcess, MissingProgramIsReportedAsSpawnError) {
  SpawnOptions options;
  options.program = "/nonexistent/definitely-not-here";
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  // The failed exec comes back as an errno from spawn itself, not as a child that starts and then
  // exits with some code.
  EXPECT_EQ(child.error(), ENOENT);
}

TEST(ChildProcess, ReapedStatusIsCachedAndKillAfterReapIsHarmless) {
  ChildProcess child = spawn_sh("exit 0");
  std::optional<ExitStatus> seen;
  // At most 500 polls of 10 ms, about five seconds. An empty inner value means the child is still
  // running, which is not an error.
  for (int i = 0; i < 500 && !seen; ++i) {
    auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    seen = *polled;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen) << "child never ended";
  // A second wait after the non-blocking reap must not fail with ECHILD.
  auto again = child.wait();
  ASSERT_TRUE(again) << "errno " << again.error();
  EXPECT_TRUE(again->success());
  // Killing a child that has already been reaped reports success, so callers need not check for
  // that first.
  EXPECT_TRUE(child.kill());
  auto third = child.try_wait();
  ASSERT_TRUE(third);
  ASSERT_TRUE(*third);
  EXPECT_TRUE((*third)->success());
}

TEST(ChildProcess, KilledChildCountsAsFailureAndWaitForTimesOut) {
  ChildProcess child = spawn_sh("sleep 30");
  // 50 ms against a 30 second sleep leaves no doubt about who is first. A timeout is a successful
  // call with an empty status, hence the two separate checks.
  auto early = child.wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "sleeping child reported as ended";
  ASSERT_TRUE(child.kill());
  auto status = child.wait_for(5000ms);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  // Death by signal leaves `exited` false and puts the number in `signal`, so code that looks at
  // the exit code alone would miss it.
  EXPECT_FALSE((*status)->exited);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_FALSE((*status)->success());
}

TEST(ChildProcess, RunsInItsOwnProcessGroup) {
  ChildProcess child = spawn_sh("sleep 30");
  // A group id equal to the pid makes the child the leader of its own group, apart from the test
  // runner. It has to hold as soon as spawn returns, since nothing here waits for it.
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(child.wait());
}

// The write end of one child's standard input must not leak into a second,
// long-lived child: closing it must reach the first child as end of input.
TEST(ChildProcess, EndOfInputIsNotHeldBackByAnUnrelatedChild) {
  // `cat` sees end of input only when every copy of the write end is closed. The 7 then shows that
  // the script went on past `cat` instead of being killed.
  ChildProcess reader_child = spawn_sh("cat >/dev/null; exit 7", Stdio::pipe);
  // This must start while the first child's write end is still open here, otherwise there would be
  // nothing for it to inherit.
  ChildProcess bystander = spawn_sh("sleep 30", Stdio::pipe, Stdio::pipe);
  reader_child.stdin_pipe().reset();
  auto status = reader_child.wait_for(5000ms);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status) << "end of input did not arrive while another child lives";
  EXPECT_EQ((*status)->code, 7);
  ASSERT_TRUE(bystander.kill());
  ASSERT_TRUE(bystander.wait());
}

TEST(ChildProcess, ParentEndsOfPipesAreCloseOnExec) {
  ChildProcess child = spawn_sh("sleep 30", Stdio::pipe, Stdio::pipe);
  EXPECT_TRUE(::fcntl(child.stdin_pipe().get(), F_GETFD) & FD_CLOEXEC);
  UniqueFd out = child.take_stdout();
  EXPECT_TRUE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(child.wait());
}

// Drains the pipe to its end before waiting: a child blocked on a full pipe would never exit if
// the wait came first.
std::string all_output(ChildProcess& child) {
  UniqueFd out = child.take_stdout();
  LineReader reader(out.get());
  std::string all, line;
  while (reader.read_line(line) == LineReader::Outcome::line) all += line;
  (void)child.wait();
  // At end of file `line` holds whatever followed the last newline, or nothing, so adding it keeps
  // unfinished output.
  return all + line;
}

// The child that must end with us is started by fork and exec rather than
// posix_spawn; everything else about it stays the same.
TEST(ChildProcess, EndingWithTheParentKeepsEveryOtherRule) {
  ignore_sigpipe();
  // A descriptor some library left open without O_CLOEXEC.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // The probe prints the child's view of what it inherited: its open descriptors, its blocked and
  // ignored signals, then its group and pid. An ignored signal stays ignored across exec unless it
  // is reset, which is why SIGPIPE is ignored above.
  const std::string probe =
      "read line; echo \"got $line\"; ls /proc/self/fd; grep -E '^Sig(Ign|Blk)' /proc/self/status; "
      "ps -o pgid= -p $$ | tr -d ' '; echo $$";
  std::string outputs[2];
  for (bool ends : {false, true}) {
    ChildProcess child = spawn_sh(probe, Stdio::pipe, Stdio::pipe, ends);
    ASSERT_TRUE(write_all(child.stdin_pipe().get(), "hello\n"));
    std::string out = all_output(child);
    // The last two lines: its process group and its pid, alike.
    const auto pid_at = out.rfind('\n', out.size() - 2);
    // With "x\n42\n42\n" the search for `pid_at` starts at 6, skipping the final newline, and
    // finds 4; this one starts at 3 and finds 1. Both compared pieces are then "42\n".
    const auto group_at = out.rfind('\n', pid_at - 1);
    EXPECT_EQ(out.substr(group_at + 1, pid_at - group_at), out.substr(pid_at + 1)) << ends;
    out.resize(group_at + 1);
    // Our ignored SIGPIPE is back at its default (glibc's own signals may
    // differ between the two ways, so only this bit is compared).
    const auto ignored_at = out.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << out;
    // The label and its tab take 8 characters and the mask 16 hex digits. Signal n is bit n-1, so
    // SIGPIPE, 13, is 0x1000.
    const auto ignored = std::stoull(out.substr(ignored_at + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ends;
    // Keeps the echoed line, the descriptor list and the blocked mask, which must match between
    // the two ways of starting. The bool serves as index 0 or 1.
    outputs[ends] = out.substr(0, ignored_at);
  }
  ::close(leaked);
  EXPECT_EQ(outputs[1], outputs[0]);
  // Only the beginning is fixed, because `ls` also lists the descriptor it opened to read the
  // directory.
  EXPECT_TRUE(outputs[1].starts_with("got hello\n0\n1\n2\n")) << outputs[1];

  SpawnOptions missing;
  missing.program = "/nonexistent/definitely-not-here";
  missing.end_with_parent = true;
  // With fork and exec the failure happens in the new process, yet its errno must still reach the
  // caller here.
  auto child = ChildProcess::spawn(missing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may contain ')' itself, so the last one counts.
    // In "42 (sleep) S" it is at 9 and the state at 11. A vanished process gives empty content,
    // and a zombie counts as gone because it may still await reaping by its new parent.
    const auto close = content.rfind(')');
    if (close == std::string::npos || content.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A parent killed by SIGKILL takes the child with it only when asked to.
TEST(ChildProcess, AChildThatEndsWithItsParentDiesWhenTheParentIsKilled) {
  for (bool ends : {true, false}) {
    int pids[2];
    ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      SpawnOptions options;
      options.program = "/bin/sleep";
      options.args = {"60"};
      options.end_with_parent = ends;
      auto child = ChildProcess::spawn(options);
      // A failed spawn is reported as -1, so the reader gets an answer instead of waiting on a
      // process that only pauses.
      const pid_t pid = child ? child->pid() : -1;
      (void)::write(pids[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(pids[1]);
    // Our copy of the write end is closed by now, so if the forked process dies before writing,
    // the read returns 0 rather than blocking.
    pid_t child = -1;
    ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pids[0]);
    // This also guards the kill further down: a pid of -1 would address every process we may
    // signal.
    ASSERT_GT(child, 0);
    ::kill(parent, SIGKILL);
    int raw = 0;
    // Once this returns the parent is certainly dead, so the time limits below measure only the
    // child.
    ASSERT_EQ(::waitpid(parent, &raw, 0), parent);
    if (ends) {
      EXPECT_TRUE(gone_within(child, 10s)) << "the child outlived its killed parent";
    } else {
      // Here the full 300 ms pass in the good case. The child then has to be killed by hand, or it
      // would sleep on for a minute.
      EXPECT_FALSE(gone_within(child, 300ms)) << "a child not asked to end with its parent died";
      ::kill(child, SIGKILL);
    }
  }
}

TEST(LineReader, KeepsBytesBehindALineAndEndsWithoutNewline) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  ASSERT_TRUE(write_all(wr.get(), "{\"a\":1}\nstop\ntail"));
  wr.reset();
  LineReader reader(rd.get());
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "{\"a\":1}\n");
  LineReader moved = std::move(reader);  // handed to another owner
  EXPECT_EQ(moved.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "stop\n");
  // An unterminated last line comes together with `eof`, so a caller that stops there must still
  // look at `line`.
  EXPECT_EQ(moved.read_line(line), LineReader::Outcome::eof);
  EXPECT_EQ(line, "tail");
}

TEST(LineReader, LongLineSpansManyBuffers) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  // Three full buffers and 17 bytes more, so the newline falls inside a fourth.
  std::string big(LineReader::kBufferSize * 3 + 17, 'x');
  // The writer needs its own thread: a line larger than the pipe's capacity would block the write
  // until someone reads.
  std::thread writer([&] {
    (void)write_all(wr.get(), big + "\n");
    wr.reset();
  });
  LineReader reader(rd.get());
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  writer.join();
  EXPECT_EQ(line, big + "\n");
}

TEST(WriteAll, ClosedDescriptorFailsQuietly) {
  ignore_sigpipe();
  EXPECT_FALSE(write_all(-1, "stop\n"));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  // With the read end closed this write raises SIGPIPE, which by default would end the test
  // process; ignored, it becomes EPIPE.
  auto result = write_all(fds[1], "stop\n");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), EPIPE);
  ::close(fds[1]);
}

TEST(Ports, FreeLoopbackPortCanBeBound) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port);
  EXPECT_NE(*port, 0);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  // The bind can only work if the lookup has let go of the port by the time it returns.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A TCP socket bound to `address` (IPv4 or IPv6 text) and `port`, listening
// or only bound; invalid when that cannot be done here.
UniqueFd socket_on(const char* address, std::uint16_t port, bool listening) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  }
  // If neither form parsed, the family is still zero and no socket is made. IPV6_V6ONLY is left
  // alone, so whether "::" also takes IPv4 connections follows the system's default.
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      (listening && ::listen(fd.get(), 4) != 0))
    fd.reset();
  return fd;
}

TEST(Ports, LoopbackListenerNamesWhoTakesTheConnection) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  // A live process that holds none of the sockets: it starts before them, and they are
  // close-on-exec.
  auto other = ChildProcess::spawn(options).value();
  struct Case {
    const char* what;
    const char* address;
    bool listening;
    LoopbackListener ours, theirs;  // asked for this process, for another
  };
  const Case cases[] = {
      {"a listener on 127.0.0.1", "127.0.0.1", true, LoopbackListener::process, LoopbackListener::other},
      {"a listener on every IPv4 address", "0.0.0.0", true, LoopbackListener::process, LoopbackListener::other},
      {"a listener on every address", "::", true, LoopbackListener::process, LoopbackListener::other},
      {"a socket bound without listening", "127.0.0.1", false, LoopbackListener::none, LoopbackListener::none},
      {"a listener on another loopback address", "127.0.0.2", true, LoopbackListener::none,
       LoopbackListener::none},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = free_loopback_port().value();
    UniqueFd fd = socket_on(c.address, port, c.listening);
    if (!fd.valid()) {
      std::cout << "skipped here: " << c.what << "\n";
      continue;
    }
    // The same socket is asked about twice, so the answer must depend on the owner's pid and not
    // merely on the port being taken.
    EXPECT_EQ(loopback_listener(port, ::getpid()), c.ours) << c.what;
    EXPECT_EQ(loopback_listener(port, other.pid()), c.theirs) << c.what;
  }
  const std::uint16_t unused = free_loopback_port().value();
  EXPECT_EQ(loopback_listener(unused, ::getpid()), LoopbackListener::none);
  (void)other.kill();
  (void)other.wait();
}

}  // namespace
}  // namespace vellmora::platform

namespace vellmora::platform {
namespace {

bool is_zombie_or_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), {});
  auto close = content.rfind(')');
  // The length check comes before the index, so a line cut off after ')' counts as gone instead of
  // being read past its end.
  return close == std::string::npos || content.size() < close + 3 || content[close + 2] == 'Z';
}

TEST(ChildProcess, DroppedRunningChildIsReapedOnceItEnds) {
  pid_t pid = -1;
  {
    // The child is still asleep when the handle is destroyed, so the reaping has to happen
    // afterwards, without any call from the test.
    ChildProcess child = spawn_sh("sleep 0.2");
    pid = child.pid();
  }
  // Gone from the process table altogether: not left as a zombie.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    // A zombie keeps its /proc entry, so the entry disappears only after somebody has reaped it.
    // The loop allows 300 × 20 ms, six seconds.
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "dropped child left as a zombie";
  EXPECT_TRUE(is_zombie_or_gone(pid));
}

}  // namespace
}  // namespace vellmora::platform
