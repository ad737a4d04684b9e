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
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vellmora::platform {
namespace {

using namespace std::chrono_literals;

ChildProcess spawn_sh(const std::string& script, Stdio in = Stdio::null, Stdio out = Stdio::null) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = in;
  options.stdout_mode = out;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child.has_value()) << "spawn failed: " << (child ? 0 : child.error());
  return std::move(*child);
}

TEST(ChildProcess, PipesCarryLinesBothWays) {
  ChildProcess child = spawn_sh("read line; echo \"got $line\"; exit 3", Stdio::pipe, Stdio::pipe);
  ASSERT_TRUE(write_all(child.stdin_pipe().get(), "hello\n"));
  UniqueFd out = child.take_stdout();
  LineReader reader(out.get());
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "got hello\n");
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::eof);
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
}

TEST(ChildProcess, MissingProgramIsReportedAsSpawnError) {
  SpawnOptions options;
  options.program = "/nonexistent/definitely-not-here";
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);
}

TEST(ChildProcess, ReapedStatusIsCachedAndKillAfterReapIsHarmless) {
  ChildProcess child = spawn_sh("exit 0");
  std::optional<ExitStatus> seen;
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
  EXPECT_TRUE(child.kill());
  auto third = child.try_wait();
  ASSERT_TRUE(third);
  ASSERT_TRUE(*third);
  EXPECT_TRUE((*third)->success());
}

TEST(ChildProcess, KilledChildCountsAsFailureAndWaitForTimesOut) {
  ChildProcess child = spawn_sh("sleep 30");
  auto early = child.wait_for(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "sleeping child reported as ended";
  ASSERT_TRUE(child.kill());
  auto status = child.wait_for(5000ms);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  EXPECT_FALSE((*status)->exited);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_FALSE((*status)->success());
}

TEST(ChildProcess, RunsInItsOwnProcessGroup) {
  ChildProcess child = spawn_sh("sleep 30");
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  ASSERT_TRUE(child.kill());
  ASSERT_TRUE(child.wait());
}

// The write end of one child's standard input must not leak into a second,
// long-lived child: closing it must reach the first child as end of input.
TEST(ChildProcess, EndOfInputIsNotHeldBackByAnUnrelatedChild) {
  ChildProcess reader_child = spawn_sh("cat >/dev/null; exit 7", Stdio::pipe);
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
  EXPECT_EQ(moved.read_line(line), LineReader::Outcome::eof);
  EXPECT_EQ(line, "tail");
}

TEST(LineReader, LongLineSpansManyBuffers) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd rd(fds[0]), wr(fds[1]);
  std::string big(LineReader::kBufferSize * 3 + 17, 'x');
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
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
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
  return close == std::string::npos || content.size() < close + 3 || content[close + 2] == 'Z';
}

TEST(ChildProcess, DroppedRunningChildIsReapedOnceItEnds) {
  pid_t pid = -1;
  {
    ChildProcess child = spawn_sh("sleep 0.2");
    pid = child.pid();
  }
  // Gone from the process table altogether: not left as a zombie.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "dropped child left as a zombie";
  EXPECT_TRUE(is_zombie_or_gone(pid));
}

}  // namespace
}  // namespace vellmora::platform
