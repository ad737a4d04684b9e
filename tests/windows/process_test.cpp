// Child processes on Windows, with a small stand-in child: no console
// window, the pipes, arguments that survive the command line, exit status,
// kill, and the management process's start-up exchange.

#include <gtest/gtest.h>

#include <winsock2.h>

#include <chrono>
#include <thread>

#include "platform/ports.hpp"
#include "platform/process_win32.hpp"
#include "records/writers.hpp"
#include "support.hpp"

namespace vellmora::platform {
namespace {

using namespace std::chrono_literals;

ChildProcess start(std::vector<std::string> args, Stdio in = Stdio::null, Stdio out = Stdio::pipe) {
  SpawnOptions options;
  options.program = windows_test::stand_in_child().string();
  options.args = std::move(args);
  options.stdin_mode = in;
  options.stdout_mode = out;
  auto child = ChildProcess::spawn(options);
  EXPECT_TRUE(child) << "spawn failed: " << (child ? 0 : child.error());
  return std::move(*child);
}

// Everything the child writes until it closes its output.
std::string read_all(ChildProcess& child) {
  UniqueHandle out = child.take_stdout();
  LineReader reader(out.get());
  std::string all, line;
  for (;;) {
    const auto outcome = reader.read_line(line);
    all += line;
    if (outcome != LineReader::Outcome::line) break;
  }
  return all;
}

TEST(ChildProcess, StartsWithoutAConsoleWindow) {
  ChildProcess child = start({"console"});
  EXPECT_EQ(child.creation_flags() & kCreateNoWindow, kCreateNoWindow);
  // A console of its own (no other process on it), without a window: a
  // child started without the flag would share ours or have none at all.
  EXPECT_EQ(read_all(child), "console window: no\nconsole processes: 1\n");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, ArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> args = {
      "-d", "C:\\Users\\A User\\AppData\\Roaming\\us.okrav.vellmora", "", "quote\"inside", "trailing\\",
      "trailing space\\", "\\\\server\\share\\", "back\\\\\"quote", "tab\there", "中文 路径"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess child = start(all);
  std::string want;
  for (const auto& arg : args) want += arg + "\n";
  EXPECT_EQ(read_all(child), want);
  ASSERT_TRUE(child.wait());
}

TEST(ChildProcess, ExitStatusIsCachedAndKillAfterTheEndIsHarmless) {
  ChildProcess child = start({"exit", "3"}, Stdio::null, Stdio::null);
  std::optional<ExitStatus> seen;
  for (int i = 0; i < 500 && !seen; ++i) {
    auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    seen = *polled;
    if (!seen) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(seen) << "child never ended";
  EXPECT_EQ(seen->code, 3u);
  EXPECT_FALSE(seen->success());
  EXPECT_TRUE(child.kill());
  auto again = child.wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 3u);
  EXPECT_FALSE(again->killed);
}

TEST(ChildProcess, KilledChildCountsAsFailureAndWaitForTimesOut) {
  ChildProcess child = start({"wait"}, Stdio::null, Stdio::null);
  auto early = child.wait_for(100ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child.kill());
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_TRUE((*status)->killed);
  EXPECT_FALSE((*status)->success());
}

TEST(ChildProcess, MissingProgramIsASpawnError) {
  SpawnOptions options;
  options.program = "C:\\definitely\\not\\here.exe";
  auto child = ChildProcess::spawn(options);
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error() == ERROR_FILE_NOT_FOUND || child.error() == ERROR_PATH_NOT_FOUND) << child.error();
}

std::string launch_line() {
  engine::Launch launch{"C:\\data", "C:\\app\\mihomo.exe", 7890, 9090, "secret"};
  return encode_launch(launch) + "\n";
}

TEST(ManagementProcessExchange, ReadyThenStopOnALineOrOnEndOfInput) {
  for (bool close_instead : {false, true}) {
    SCOPED_TRACE(close_instead ? "pipe closed" : "\"stop\" written");
    ChildProcess child = start({"engine"}, Stdio::pipe, Stdio::pipe);
    ASSERT_TRUE(write_all(child.stdin_pipe().get(), launch_line()));
    UniqueHandle out = child.take_stdout();
    LineReader status(out.get());
    std::string line;
    ASSERT_EQ(status.read_line(line), LineReader::Outcome::line);
    EXPECT_EQ(line, "{\"ready\":true}\n");
    if (close_instead) {
      child.stdin_pipe().reset();
    } else {
      ASSERT_TRUE(write_all(child.stdin_pipe().get(), "stop\n"));
    }
    auto ended = child.wait_for(10s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value()) << "the child did not stop";
    EXPECT_TRUE((*ended)->success());
  }
}

TEST(ManagementProcessExchange, InvalidLaunchEndsWithCodeOneAndNoOutput) {
  ChildProcess child = start({"engine"}, Stdio::pipe, Stdio::pipe);
  ASSERT_TRUE(write_all(child.stdin_pipe().get(), "{\"dir\":1}\n"));
  EXPECT_EQ(read_all(child), "");
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1u);
}

// A child started later must not hold the first child's input open: closing
// our end is the first child's end of input while the second one runs.
TEST(ManagementProcessExchange, AnotherChildDoesNotKeepTheInputOpen) {
  ChildProcess engine = start({"engine"}, Stdio::pipe, Stdio::null);
  ChildProcess other = start({"wait"}, Stdio::null, Stdio::null);
  engine.stdin_pipe().reset();
  auto ended = engine.wait_for(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->has_value()) << "end of input did not arrive";
  ASSERT_TRUE(other.kill());
}

TEST(FreeLoopbackPort, GivesAPortThatCanBeBound) {
  auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.error();
  EXPECT_GT(*port, 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::closesocket(s);
}

}  // namespace
}  // namespace vellmora::platform
