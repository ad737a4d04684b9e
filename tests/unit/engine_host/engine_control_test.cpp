// The desktop side's handling of the management process without a core:
// ports, the status line, stopping, noticing an exit, and the connection
// state around them.

#include "engine/controller.hpp"
#include "engine/delay.hpp"
#include "engine/engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "platform/internet_settings_fake.hpp"

namespace vellmora::engine {
namespace {

namespace fs = std::filesystem;

// Both roles of the program ignore SIGPIPE at start; so does this test, so
// that a "stop\n" to a process that is already gone fails quietly.
const bool kSigpipeIgnored = (platform::ignore_sigpipe(), true);

// Each row feeds one name through encode_path_segment. The least obvious rule is that a percent
// sign also makes the byte after it be encoded: in "a%2Fb%%20" the first % gives %25 and its 2
// gives %32, then "Fb" stays. The next % gives %25, the second % follows a percent and gives %25,
// its own follower 2 gives %32, and the 0 stays. In "100%" nothing follows the sign, so one %25 is
// all.
TEST(PathSegment, EncodesTheControllerSet) {
  struct Case {
    const char* name;
    std::string input;
    std::string encoded;
  };
  const Case cases[] = {
      {"plain", "PROXY", "PROXY"},
      {"slash and space", "a/b c", "a%2Fb%20c"},
      {"query and fragment", "x?y#z", "x%3Fy%23z"},
      {"percent stays a percent", "100%", "100%25"},
      {"the byte after a percent sign is encoded too", "a%2Fb%%20", "a%25%32Fb%25%25%320"},
      {"quotes, angles, backtick, braces, backslash", "\"<>`{}\\", "%22%3C%3E%60%7B%7D%5C"},
      {"controls and DEL", std::string("\x01\x1f\x7f", 3), "%01%1F%7F"},
      {"tab, LF, CR dropped", "a\tb\nc\rd", "abcd"},
      {"UTF-8 upper-case hex", "节点", "%E8%8A%82%E7%82%B9"},
      {"kept punctuation", "a+b=c&d;e,f:g@h!$'()*~-._", "a+b=c&d;e,f:g@h!$'()*~-._"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.input), c.encoded) << c.name;
}

// A segment that is "." or ".." would be resolved away by URL rules, so append_path_segment leaves
// the path as it was, without even a slash. The test for dots has to look at the name after tabs
// are dropped, as the ".\t." row shows. Three dots, or a dot and a space, are ordinary names and
// get their segment.
TEST(PathSegment, DotNamesAddNoSegment) {
  struct Case {
    const char* group;
    const char* path;
  };
  const Case cases[] = {
      {"a/b", "/proxies/a%2Fb"},
      {".", "/proxies"},
      {"..", "/proxies"},
      {".\t.", "/proxies"},  // a dropped tab leaves ".."
      {"...", "/proxies/..."},
      {". ", "/proxies/.%20"},
  };
  for (const auto& c : cases) {
    // The path is built anew for each row because append_path_segment changes it in place.
    std::string path = "/proxies";
    append_path_segment(path, c.group);
    EXPECT_EQ(path, c.path) << c.group;
  }
}

// The name must stay one segment so that "/delay" still follows it: the slash and question mark of
// "a/b?c" are encoded. A ".." is treated differently from append_path_segment here: it is kept and
// written as %2E%2E, since dropping it would leave a path that names no node. The whole string is
// compared, so the order of url, timeout and expected is fixed too.
TEST(DelayProbe, UrlKeepsTheNameInOneSegmentAndTheQueryInOrder) {
  // The two ports differ on purpose of the check: 9090 must appear in the URL, and 7890 must not.
  ControllerAccess access{7890, 9090, "s"};
  EXPECT_EQ(delay_probe_url(access, "a/b?c", "https://check.example/generate_204"),
            "http://127.0.0.1:9090/proxies/a%2Fb%3Fc/delay?url=https%3A%2F%2Fcheck.example%2F"
            "generate_204&timeout=5000&expected=204");
  EXPECT_EQ(delay_probe_url(access, "..", "u"),
            "http://127.0.0.1:9090/proxies/%2E%2E/delay?url=u&timeout=5000&expected=204");
}

// allocate_controller_port takes the source of ports as a callable, so the test can script what
// each draw returns and count the draws.
TEST(Ports, ControllerPortAvoidsTheMixedPort) {
  int calls = 0;
  // Hands out the mixed port each time. The search has to end by itself, and the counter shows
  // that it gives up after ten draws.
  auto same = [&]() -> std::expected<std::uint16_t, std::string> {
    ++calls;
    return 4000;
  };
  EXPECT_EQ(allocate_controller_port(4000, same).error(), kControllerPortUnavailable);
  EXPECT_EQ(calls, 10);
  // The first draw gives 4000, which is taken by the mixed port, and the second gives 4001, which
  // is accepted.
  std::uint16_t next = 4000;
  auto then_other = [&]() -> std::expected<std::uint16_t, std::string> { return next++; };
  EXPECT_EQ(allocate_controller_port(4000, then_other).value(), 4001);
  // A failure of the source itself is passed on as it is, not turned into the "no other port"
  // error above.
  auto broken = []() -> std::expected<std::uint16_t, std::string> {
    return std::unexpected(std::string(kPortUnavailable));
  };
  EXPECT_EQ(allocate_controller_port(4000, broken).error(), kPortUnavailable);
  auto real = allocate_local_port();
  ASSERT_TRUE(real);
  EXPECT_NE(*real, 0);
}

// Gives back the read end of a pipe that already holds the content. The write end is closed first,
// so a reader gets the content and then end of input instead of blocking. Nobody reads during the
// write, so the content must fit into the pipe's buffer.
platform::UniqueFd pipe_with(std::string_view content) {
  int fds[2];
  // Close-on-exec keeps the descriptors out of the shells this test program starts; an inherited
  // write end would hold back the end of input.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(platform::write_all(fds[1], content));
  ::close(fds[1]);
  return platform::UniqueFd(fds[0]);
}

// Only the first line counts, and a line cut off by the end of output is still parsed. In the last
// row the byte C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one, so the text is
// refused even though its quotes are in place.
TEST(StatusLine, ParsesOneLineOfJson) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> json;  // serialized value, none for failure
  };
  const Case cases[] = {
      {"ready", "{\"ready\":true}\n", "{\"ready\":true}"},
      {"error text", "{\"error\":\"内核配置加载超时\"}\n", "{\"error\":\"内核配置加载超时\"}"},
      {"no newline at the end", "{\"ready\":false}", "{\"ready\":false}"},
      {"only the first line", "1\n{\"ready\":true}\n", "1"},
      {"not JSON", "ready\n", std::nullopt},
      {"empty line", "\n", std::nullopt},
      {"end of output", "", std::nullopt},
      {"not UTF-8", "\"\xc3\x28\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = engine_status_blocking_task(pipe_with(c.content));
    ASSERT_EQ(value.has_value(), c.json.has_value()) << c.name;
    if (value) {
      // The parsed value is serialized again for the comparison, so a row states the value and not
      // the spelling of the input.
      EXPECT_EQ(boost::json::serialize(*value), *c.json) << c.name;
    }
  }
}

// An EngineProcess around a shell standing in for the management process.
EngineProcess fake_manager(const std::string& script) {
  // The script decides how the "management process" reacts. Its standard input must be a pipe,
  // because the stop is a line written there and some scripts block in "read line" until it comes.
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  options.stdin_mode = platform::Stdio::pipe;
  auto child = platform::ChildProcess::spawn(options);
  // An ASSERT macro cannot be used in a function that returns a value, so a failed spawn is
  // recorded here with EXPECT.
  EXPECT_TRUE(child);
  EngineProcess process;
  // The pipe is taken out before the child is moved away; afterwards *child is a moved-from
  // object.
  process.control = child->take_stdin();
  process.child = std::move(*child);
  return process;
}

// The exit status decides the result: 0 is an orderly stop, while 1 or death by a signal means the
// restore may be incomplete. The first script exits with 5 when the line is anything but "stop",
// so a wrong message would show up as an error.
TEST(SendEngineStop, TellsAnOrderlyStopFromAnIncompleteRestore) {
  platform::ignore_sigpipe();
  struct Case {
    const char* name;
    const char* script;
    // No value means that the stop is expected to succeed.
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"reads stop, exits 0", "read line; [ \"$line\" = stop ] && exit 0; exit 5", std::nullopt},
      {"restore failed: exit 1", "read line; exit 1", kStoppedRestoreIncomplete},
      {"killed by a signal", "kill -9 $$", kStoppedRestoreIncomplete},
      {"already gone before the write", "exit 0", std::nullopt},
  };
  for (const auto& c : cases) {
    EngineProcess process = fake_manager(c.script);
    // Waiting first makes sure the shell has ended and its end of the pipe is closed. Without this
    // the write could still reach a live shell, and the row would test a different path from run
    // to run.
    if (std::string_view(c.name) == "already gone before the write") {
      ASSERT_TRUE(process.child->wait());
    }
    auto result = send_engine_stop(process);
    EXPECT_EQ(result.has_value(), !c.error) << c.name;
    if (c.error && !result) {
      EXPECT_EQ(result.error(), *c.error) << c.name;
    }
    EXPECT_FALSE(process.control.valid()) << c.name << ": the pipe is closed";
  }
}

// Fills every field that expect_stopped_view looks at with something other than its stopped value,
// so that a forgotten reset is noticed. The revision 7 and the test generation 3 are the starting
// points that function compares with.
EngineState state_with(EngineProcess process) {
  EngineState state;
  state.process.emplace(std::move(process));
  state.core_config = "proxies: []";
  state.core_binary = "/nonexistent/mihomo";
  state.routing.targets = {"A"};
  state.nodes.routes = {GroupChoice{"PROXY", "A", {"A"}}};
  state.nodes.delays["A"] = NodeDelay{"ok", 5};
  state.nodes.testing = true;
  state.nodes.subscription_synced_at = 1700000000;
  state.nodes.revision = 7;
  state.test_generation = 3;
  return state;
}

// What a stopped engine looks like, whatever the way it stopped. The error text is left to the
// callers because it depends on that way.
void expect_stopped_view(const EngineState& state, const char* name) {
  EXPECT_FALSE(state.process) << name;
  EXPECT_TRUE(state.nodes.routes.empty()) << name;
  EXPECT_TRUE(state.nodes.delays.empty()) << name;
  EXPECT_FALSE(state.nodes.testing) << name;
  EXPECT_TRUE(state.routing.targets.empty()) << name;
  EXPECT_FALSE(state.core_config) << name;
  EXPECT_FALSE(state.core_binary) << name;
  EXPECT_FALSE(state.nodes.subscription_synced_at) << name;
  // The counters must grow, not return to zero. A delay run carries the generation it was started
  // with, so a higher number sets the state apart from a run begun before the stop.
  EXPECT_GT(state.nodes.revision, 7u) << name;
  EXPECT_GT(state.test_generation, 3u) << name;
}

// Three ways through stop_engine with the same final view but a different message: a pending
// interval warning is shown after an orderly stop, the restore error takes its place when the
// process exits with 1, and without a process there is nothing to report.
TEST(StopEngine, ResetsTheViewWithOrWithoutAProcess) {
  EngineState running = state_with(fake_manager("read line; exit 0"));
  running.interval_warning = "warn";
  EXPECT_TRUE(stop_engine(running));
  expect_stopped_view(running, "orderly stop");
  EXPECT_EQ(running.nodes.error, "warn");

  EngineState failing = state_with(fake_manager("read line; exit 1"));
  failing.interval_warning = "warn";
  EXPECT_EQ(stop_engine(failing).error(), kStoppedRestoreIncomplete);
  expect_stopped_view(failing, "restore incomplete");
  EXPECT_EQ(failing.nodes.error, kStoppedRestoreIncomplete);

  // The shell serves only to build a filled state; it is waited for and removed, so stop_engine
  // finds old view data but no process.
  EngineState idle = state_with(fake_manager("exit 0"));
  (void)idle.process->child->wait();
  idle.process.reset();
  EXPECT_TRUE(stop_engine(idle));
  expect_stopped_view(idle, "no engine");
  EXPECT_FALSE(idle.nodes.error);
}

// An engine that ended by itself goes through the same reset as a stopped one, and its exit status
// picks the text: 0 gives the generic exit message, 1 the incomplete restore.
TEST(CheckEngineExited, OnlyAnEndedProcessStopsTheEngine) {
  // The state holds the write end of the pipe, so the shell stays blocked in "read line" and is
  // certain to be alive during the check.
  EngineState running = state_with(fake_manager("read line; exit 0"));
  check_engine_exited(running);
  EXPECT_TRUE(running.process) << "a running process is left alone";
  // An unchanged revision shows that the view was not touched at all.
  EXPECT_EQ(running.nodes.revision, 7u);

  // Ended by itself with 0: the reaping query must not make the stop's wait
  // fail (the status is cached), so the generic exit text shows.
  EngineState ended = state_with(fake_manager("exit 0"));
  // try_wait has two layers: the outer one says whether the query worked, the inner one is filled
  // once the child has ended.
  while (true) {
    auto polled = ended.process->child->try_wait();
    ASSERT_TRUE(polled);
    if (*polled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  check_engine_exited(ended);
  expect_stopped_view(ended, "exited with 0");
  EXPECT_EQ(ended.nodes.error, kNodesComponentExited);

  EngineState failed = state_with(fake_manager("exit 1"));
  (void)failed.process->child->wait_for(std::chrono::milliseconds(5000));
  check_engine_exited(failed);
  expect_stopped_view(failed, "exited with 1");
  EXPECT_EQ(failed.nodes.error, kStoppedRestoreIncomplete);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/vellmora-engine-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One snapshot passes through all the steps, so each step first sets the connection and message it
// starts from.
TEST(Connection, DisconnectAndEngineLoss) {
  TempDir dir;
  platform::FakeInternetSettings settings;

  AppSnapshot snapshot;
  snapshot.connection = Connection::connected;
  snapshot.connection_error = "线路检查失败";
  EXPECT_TRUE(mark_disconnected(snapshot, dir.path(), settings));
  EXPECT_EQ(snapshot.connection, Connection::disconnected);
  EXPECT_FALSE(snapshot.connection_error) << "an earlier line-check message goes away";

  // A record that cannot be read makes the restore fail; the state still
  // becomes "disconnected" and carries the message.
  std::ofstream(dir.path() / "proxy-recovery.json") << "not json";
  // The call above left the snapshot disconnected; it must be connected again for the change to be
  // visible.
  snapshot.connection = Connection::connected;
  auto failed = mark_disconnected(snapshot, dir.path(), settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "LOCAL_ERROR");
  EXPECT_EQ(snapshot.connection, Connection::disconnected);
  EXPECT_EQ(snapshot.connection_error, failed.error().message);
  // The unreadable record has to go, or its restore error would get in the way of the engine-exit
  // text expected next.
  fs::remove(dir.path() / "proxy-recovery.json");

  // Engine gone while connected: disconnected with the engine-exit text.
  SharedEngine engine(state_with(fake_manager("exit 0")));
  (void)engine.state.process->child->wait();
  snapshot.connection = Connection::connected;
  snapshot.connection_error.reset();
  check_engine_alive(snapshot, dir.path(), engine, settings);
  EXPECT_EQ(snapshot.connection, Connection::disconnected);
  EXPECT_EQ(snapshot.connection_error, kEngineExitedWhileConnected);
  // The loss is recorded twice with different texts: one for the connection in the snapshot, one
  // for the node view in the engine state.
  EXPECT_EQ(engine.state.nodes.error, kNodesComponentExited);

  // Already disconnected: nothing more is said.
  snapshot.connection_error.reset();
  check_engine_alive(snapshot, dir.path(), engine, settings);
  EXPECT_FALSE(snapshot.connection_error);
}

// Both halves fail here: the record is unreadable and the process exits with 1. The caller gets
// the restore's message, the engine state keeps the stop's, and the engine is stopped in spite of
// the failed restore.
TEST(Connection, StopConnectionReportsTheRestoreFirst) {
  TempDir dir;
  platform::FakeInternetSettings settings;
  std::ofstream(dir.path() / "proxy-recovery.json") << "not json";
  SharedEngine engine(state_with(fake_manager("read line; exit 1")));
  AppSnapshot snapshot;
  snapshot.connection = Connection::connected;
  auto result = stop_connection(snapshot, dir.path(), engine, settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, snapshot.connection_error.value())
      << "the restore's message wins over the stop's";
  expect_stopped_view(engine.state, "stop after failed restore");
  EXPECT_EQ(engine.state.nodes.error, kStoppedRestoreIncomplete);

  fs::remove(dir.path() / "proxy-recovery.json");
  // With the record gone and an engine that never ran, neither half has anything left to fail on.
  SharedEngine idle(EngineState{});
  EXPECT_TRUE(stop_connection(snapshot, dir.path(), idle, settings));
}

// A record the test cannot delete although it is root: immutable, where the
// file system allows it (chattr on ext4, xfs, btrfs).
bool make_immutable(const fs::path& file, bool on) {
  // The quotes keep the path one word for the shell. The messages of chattr are dropped because a
  // refusal is expected on some systems; callers learn of it from the result and skip.
  const std::string command =
      std::string("chattr ") + (on ? "+i " : "-i ") + "'" + file.string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Builds a string value as the registry stores it: UTF-16 with the low byte first and a two-byte
// zero at the end. For example, u"1" becomes 31 00 00 00.
platform::RegistryValue sz(std::u16string_view units) {
  platform::RegistryValue value{platform::kRegSz, {}};
  for (char16_t u : units) {
    value.bytes.push_back(std::uint8_t(u & 0xFF));
    value.bytes.push_back(std::uint8_t(u >> 8));
  }
  value.bytes.push_back(0);
  value.bytes.push_back(0);
  return value;
}

// The management process exits with 1 for any message of its restore; what
// the desktop then says must be what is really left.
TEST(SettleAfterFailedStop, SaysWhatIsReallyLeft) {
  // Every original value is null, meaning it did not exist before the connection, so putting it
  // back means removing it. The port 40000 matches the ProxyServer rows, which is what marks that
  // value as the core's own.
  constexpr std::string_view kRecord =
      R"({"port":40000,"original":{"AutoConfigURL":null,"AutoDetect":null,"ProxyEnable":null,)"
      R"("ProxyOverride":null,"ProxyServer":null}})";
  struct Case {
    const char* name;
    std::optional<std::string_view> record;
    // No value leaves the store empty, which already equals the record's originals.
    std::optional<std::u16string_view> server;  // ProxyServer in the store now
    bool stuck = false;                          // the record cannot be deleted
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {"no record left", std::nullopt, std::nullopt, false, kStoppedRestoreIncomplete},
      {"the record is unreadable", "not json", u"127.0.0.1:40000", false, kStoppedRestoreIncomplete},
      {"the proxy still points at the core: put back here", kRecord, u"127.0.0.1:40000", false,
       std::nullopt},
      {"every value back, only the record stays", kRecord, std::nullopt, true,
       "无法清除代理恢复记录"},
      {"the proxy still ours and the record stuck", kRecord, u"127.0.0.1:40000", true,
       "无法清除代理恢复记录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    platform::FakeInternetSettings settings;
    if (c.server) settings.put("ProxyServer", sz(*c.server));
    const fs::path record = dir.path() / "proxy-recovery.json";
    if (c.record) std::ofstream(record) << *c.record;
    // The flag is set after the record is written, since an immutable file cannot be written
    // either.
    if (c.stuck && !make_immutable(record, true)) GTEST_SKIP() << "no immutable files here";
    auto settled = settle_after_failed_stop(dir.path(), settings);
    // The flag must be off again before the folder is removed, or the record and its folder would
    // stay behind.
    if (c.stuck) make_immutable(record, false);
    EXPECT_EQ(settled.has_value(), !c.error);
    if (c.error && !settled) {
      EXPECT_EQ(settled.error(), *c.error);
    }
    // Rows with a readable record must end with ProxyServer gone, even where the record itself
    // could not be deleted. Without a readable record there is no original value to hold the store
    // to.
    if (c.record && std::string_view(*c.record) == kRecord) {
      EXPECT_FALSE(settings.get("ProxyServer")) << "every value is back";
    }
  }
}

TEST(StopEngine, AStuckRecordIsNoIncompleteRestore) {
  // The system's store for this process: the file store in a private folder.
  TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  TempDir data;
  const fs::path record = data.path() / "proxy-recovery.json";
  std::ofstream(record) << R"({"port":40000,"original":{"ProxyServer":null}})";
  if (!make_immutable(record, true)) GTEST_SKIP() << "no immutable files here";
  EngineState stopping = state_with(fake_manager("read line; exit 1"));
  // This folder lets stop_engine find the record after the exit with 1 and settle what is left. In
  // the earlier tests no folder is set, and the same exit status is reported as an incomplete
  // restore.
  stopping.data_dir = data.path();
  auto stopped = stop_engine(stopping);
  // Cleared before the assertions, because a failing ASSERT returns at once and the folder could
  // then not be removed.
  make_immutable(record, false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "无法清除代理恢复记录");
  EXPECT_EQ(stopping.nodes.error, "无法清除代理恢复记录");
}

// begin_delay_test can refuse with an error, start a run, or succeed without starting one because
// a test is already going. The order of the steps matters, as each builds on the state left by the
// one before.
TEST(DelayRunStart, RefusesWithoutEngineOrNodesAndResetsTheView) {
  EngineState state;
  EXPECT_EQ(begin_delay_test(state).error(), kNodesNotLoaded);
  state = state_with(fake_manager("read line; exit 0"));
  // state_with marks a test as running, which would hide the "no nodes" refusal looked for here.
  state.nodes.testing = false;
  state.nodes.routes = {GroupChoice{"B", "", {}}};
  EXPECT_EQ(begin_delay_test(state).error(), kNoNodesToTest);

  // The two groups share "a": the lists b, a and a, c become the run a, b, c.
  state.nodes.routes = {GroupChoice{"PROXY", "b", {"b", "a"}},
                        GroupChoice{"AUTO", "a", {"a", "c"}}};
  const auto generation = state.test_generation;
  auto run = begin_delay_test(state);
  ASSERT_TRUE(run);
  // The outer layer is the refusal, the inner one tells whether a run was started.
  ASSERT_TRUE(*run);
  EXPECT_EQ((*run)->names, (std::vector<std::string>{"a", "b", "c"})) << "distinct, byte order";
  EXPECT_EQ((*run)->generation, state.test_generation);
  EXPECT_GT(state.test_generation, generation);
  EXPECT_TRUE(state.nodes.testing);
  // Exactly three entries also shows that the old delay of "A" from state_with is gone.
  ASSERT_EQ(state.nodes.delays.size(), 3u);
  for (const auto& [name, delay] : state.nodes.delays) {
    EXPECT_EQ(delay.status, "pending") << name;
    EXPECT_FALSE(delay.ms) << name;
  }
  auto again = begin_delay_test(state);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a second start while testing starts nothing";
  (void)stop_engine(state);
}

}  // namespace
}  // namespace vellmora::engine
