// The management process's pieces that need no proxy core: the stop signal,
// the launch-line handling and the failures before any core runs.

#include "engine/host.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vellmora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns both ends separately, so a test can close the write end alone and thereby signal end of
// input to the reader.
struct Pipe {
  platform::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Reads until end of input or an error. The end comes only when every copy of the write end is
// closed, so a caller that still holds one would block here.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vellmora-host-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A child that outlives the checks made on it: thirty seconds is far longer than they take, and
// the test kills it when it needs an ended process.
platform::ChildProcess sleeper() {
  platform::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"30"};
  auto child = platform::ChildProcess::spawn(options);
  EXPECT_TRUE(child);
  return std::move(*child);
}

// A stop is a message and not a lasting flag: taking it empties the channel. The second half sends
// from another thread while this one waits, so the wait must be woken by the send.
TEST(StopChannel, OneMessageIsConsumedOnce) {
  StopChannel stop;
  EXPECT_FALSE(stop.try_take());
  EXPECT_FALSE(stop.wait_for(20ms));
  stop.send();
  EXPECT_TRUE(stop.try_take());
  EXPECT_FALSE(stop.try_take()) << "a taken stop must not be seen twice";
  std::thread later([&] {
    std::this_thread::sleep_for(30ms);
    stop.send();
  });
  EXPECT_TRUE(stop.wait_for(5000ms));
  later.join();
}

// The launch line and "stop\n" in one write: the reader thread must find the
// second line in the buffer the launch line was read through.
TEST(StdinStopReader, SeesTheLineBufferedBehindTheLaunchLine) {
  Pipe pipe;
  ASSERT_TRUE(platform::write_all(pipe.write.get(), "{\"launch\":1}\nstop\n"));
  // The reader may take both lines from the pipe in one read and keep the second in its buffer. It
  // is therefore moved into the thread as a whole; a new reader on the same descriptor would not
  // see "stop".
  platform::LineReader reader(pipe.read.get());
  std::string line;
  ASSERT_EQ(reader.read_line(line), platform::LineReader::Outcome::line);
  auto stop = std::make_shared<StopChannel>();
  std::thread thread(stdin_stop_reader, std::move(reader), stop);
  // The write end is still open, so this stop can only come from the line and not from end of
  // input.
  EXPECT_TRUE(stop->wait_for(5000ms));
  thread.join();
}

TEST(StdinStopReader, EndOfInputIsAStop) {
  Pipe pipe;
  auto stop = std::make_shared<StopChannel>();
  std::thread thread(stdin_stop_reader, platform::LineReader(pipe.read.get()), stop);
  // An open pipe without data is no stop; only closing the write end below makes it one.
  EXPECT_FALSE(stop->wait_for(50ms));
  pipe.write.reset();
  EXPECT_TRUE(stop->wait_for(5000ms));
  thread.join();
}

// Walks through the states in order: running without a stop, running with one, running again after
// it was consumed, and ended. Kill is followed by wait so that the exit is certain before the last
// check.
TEST(CheckStopOrExit, StopComesFirstThenTheCoresExit) {
  StopChannel stop;
  platform::ChildProcess core = sleeper();
  EXPECT_TRUE(check_stop_or_exit(stop, core));
  stop.send();
  EXPECT_EQ(check_stop_or_exit(stop, core).error(), kHostCancelled);
  EXPECT_TRUE(check_stop_or_exit(stop, core)) << "the stop was consumed";
  ASSERT_TRUE(core.kill());
  ASSERT_TRUE(core.wait());
  EXPECT_EQ(check_stop_or_exit(stop, core).error(), kHostCoreExited);
}

// Runs the host in-process on pipes; returns (exit code, standard output).
std::pair<int, std::string> run_host(std::string input, bool* restored = nullptr) {
  Pipe in, out;
  (void)platform::write_all(in.write.get(), input);
  // Closing the write end puts an end of input behind the text, so the host cannot wait for more.
  in.write.reset();
  HostOptions options;
  // The reader thread is detached and may still read after we return: hand
  // it a descriptor that stays open for the rest of the test run.
  options.in_fd = ::dup(in.read.get());
  options.out_fd = out.write.get();
  options.readiness_limit = 2000ms;
  // Stands in for the real restore and only notes that it was called, so no proxy setting is
  // touched. The pointer is captured by value and may be null.
  options.restore = [restored](const fs::path&) -> std::expected<void, std::string> {
    if (restored) *restored = true;
    return {};
  };
  int code = run_management_process(options);
  // The host only borrowed this descriptor. It has to be closed here, or read_all would wait for
  // an end of output that never comes.
  out.write.reset();
  return {code, read_all(out.read.get())};
}

// The output depends on how far the host gets. A launch line that cannot be used ends it silently;
// once the line is parsed, a bad runtime.yaml or a missing core is reported as one line of JSON.
// The exit code is 1 in every row.
TEST(ManagementProcess, FailuresBeforeAnyCoreRuns) {
  TempDir dir;
  const fs::path runtime = dir.path() / "runtime.yaml";
  // Builds a valid launch line for the given core. The ports 1 and 2 are never used, as no row
  // gets as far as a running core.
  auto launch = [&](const std::string& binary) {
    return "{\"dir\":\"" + dir.path().string() + "\",\"binary\":\"" + binary +
           "\",\"port\":1,\"api\":2,\"secret\":\"s\"}\n";
  };
  const std::string good_yaml =
      "mixed-port: 7890\nmode: rule\nproxies: []\n"
      "proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [DIRECT]}\nrules: []\n";
  struct Case {
    const char* name;
    std::string input;
    // The file is written even for rows with a bad launch line, so that the final check can tell
    // whether the host removed it.
    std::optional<std::string> yaml;  // runtime.yaml content, none: missing
    std::string output;
  };
  const Case cases[] = {
      {"input closed at once", "", good_yaml, ""},
      {"empty line", "\n", good_yaml, ""},
      {"not JSON", "hello\n", good_yaml, ""},
      {"launch without secret",
       "{\"dir\":\"" + dir.path().string() + "\",\"binary\":\"/bin/true\",\"port\":1,\"api\":2}\n",
       good_yaml, ""},
      {"launch not UTF-8",
       "{\"dir\":\"\xff\",\"binary\":\"b\",\"port\":1,\"api\":2,\"secret\":\"s\"}\n", good_yaml,
       ""},
      {"runtime.yaml missing", launch("/bin/true"), std::nullopt,
       "{\"error\":\"无法读取内核启动配置\"}\n"},
      {"runtime.yaml without GLOBAL", launch("/bin/true"),
       "mixed-port: 7890\nmode: rule\nproxies: []\nproxy-groups: []\nrules: []\n",
       "{\"error\":\"内核缺少全局分流组\"}\n"},
      {"core binary missing", launch((dir.path() / "no-such-core").string()), good_yaml,
       "{\"error\":\"未找到代理内核，请重新安装完整客户端\"}\n"},
  };
  for (const auto& c : cases) {
    // Clears what the previous row left, so that the "missing" row really starts without the file.
    std::error_code ec;
    fs::remove(runtime, ec);
    if (c.yaml) std::ofstream(runtime) << *c.yaml;
    bool restored = false;
    auto [code, output] = run_host(c.input, &restored);
    EXPECT_EQ(code, 1) << c.name;
    EXPECT_EQ(output, c.output) << c.name;
    EXPECT_FALSE(restored) << c.name << ": no core ran, so nothing is restored";
    EXPECT_EQ(fs::exists(runtime), c.yaml.has_value()) << c.name << ": runtime.yaml is left alone";
  }
}

}  // namespace
}  // namespace vellmora::engine
