// Child processes on Windows, with a small stand-in child: no console
// window, the pipes, arguments that survive the command line, exit status,
// kill, and the management process's start-up exchange.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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
  // A console of its own (no other process on it), which the flag leaves
  // without a window: a child started without the flag would share ours
  // (2 or more) or have none at all (0).
  EXPECT_EQ(read_all(child), "console processes: 1\n");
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

// Children started from two threads at once: while one thread makes its
// child's pipe ends inheritable, the other may be starting its own child.
// Each child must still hold only its own ends: its input ends when its own
// parent end closes, and its output ends with it. A child that took a copy
// of a sibling's output end would keep that output open while it runs; the
// sibling it could take it from is one started after it, so the children
// are ended last started first, each while those before it still run.
TEST(ManagementProcessExchange, ChildrenStartedAtOnceHoldOnlyTheirOwnPipes) {
  constexpr int kPerThread = 8;
  std::mutex lock;
  std::vector<std::unique_ptr<ChildProcess>> started;  // in the order they started
  std::atomic<int> ready{0};
  auto starter = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      auto child = std::make_unique<ChildProcess>(start({"echo"}, Stdio::pipe, Stdio::pipe));
      std::lock_guard guard(lock);
      started.push_back(std::move(child));
    }
  };
  std::thread first(starter), second(starter);
  first.join();
  second.join();
  ASSERT_EQ(started.size(), 2u * kPerThread);

  for (std::size_t i = started.size(); i-- > 0;) {
    SCOPED_TRACE("child " + std::to_string(i));
    ChildProcess& child = *started[i];
    ASSERT_TRUE(write_all(child.stdin_pipe().get(), "line " + std::to_string(i) + "\n"));
    child.stdin_pipe().reset();
    auto ended = child.wait_for(10s);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->has_value()) << "end of input did not arrive";
    // The output read to its end on a thread of its own: should a sibling
    // hold it open, the read ends only when the siblings are killed below.
    auto output = std::async(std::launch::async, [&child] { return read_all(child); });
    if (output.wait_for(10s) != std::future_status::ready) {
      for (auto& other : started) (void)other->kill();
      FAIL() << "the output stayed open after the child ended: another child holds it";
    }
    EXPECT_EQ(output.get(), "line " + std::to_string(i) + "\n");
  }
}

// A read that fails is not the end of input: the management process tells
// a broken pipe (its parent gone: stop) from a handle it cannot read.
TEST(LineReader, AFailedReadIsNotEndOfInput) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 0));
  UniqueHandle read_end(read), write_end(write);
  std::string line;
  // The write end cannot be read (ERROR_ACCESS_DENIED).
  LineReader wrong_end(write_end.get());
  EXPECT_EQ(wrong_end.read_line(line), LineReader::Outcome::error);
  LineReader no_handle(nullptr);
  EXPECT_EQ(no_handle.read_line(line), LineReader::Outcome::error);

  // The writer gone is the end of input, with the unfinished line.
  ASSERT_TRUE(write_all(write_end.get(), "a\nb"));
  write_end.reset();
  LineReader reader(read_end.get());
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "a\n");
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::eof);
  EXPECT_EQ(line, "b");
}

// A child that ends with its parent: the stand-in starts a child of its own
// ("wait" forever), tied or free, and then ends, killed or at the end of its
// input. Its child's handle is opened while it still runs, so the process
// id cannot have been reused.
TEST(ChildProcess, ATiedChildEndsWithItsParentHoweverTheParentEnds) {
  struct Case {
    const char* name;
    bool parent_tied;  // the parent in a job of ours already: nested jobs
    bool child_tied;
    bool killed;
  } cases[] = {
      {"tied child, parent killed", false, true, true},
      {"tied child, parent ends by itself", false, true, false},
      {"tied child of a parent in a job, parent killed", true, true, true},
      {"free child, parent killed", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.program = windows_test::stand_in_child().string();
    options.args = {"start", c.child_tied ? "tied" : "free"};
    options.stdin_mode = Stdio::pipe;
    options.stdout_mode = Stdio::pipe;
    options.end_with_parent = c.parent_tied;
    auto parent = ChildProcess::spawn(options);
    ASSERT_TRUE(parent) << parent.error();
    UniqueHandle out = parent->take_stdout();
    LineReader reader(out.get());
    std::string line;
    ASSERT_EQ(reader.read_line(line), LineReader::Outcome::line);
    const DWORD pid = static_cast<DWORD>(std::stoul(line));
    UniqueHandle child(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    ASSERT_TRUE(child.valid()) << ::GetLastError();

    if (c.killed) {
      ASSERT_TRUE(parent->kill());
    } else {
      parent->stdin_pipe().reset();
    }
    auto ended = parent->wait_for(10s);
    ASSERT_TRUE(ended && ended->has_value());
    if (c.child_tied) {
      EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), WAIT_OBJECT_0) << "the child outlived its parent";
    } else {
      EXPECT_EQ(::WaitForSingleObject(child.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT))
          << "a free child ended with its parent";
      ::TerminateProcess(child.get(), 1);
    }
  }
}

}  // namespace
}  // namespace vellmora::platform
