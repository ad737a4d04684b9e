// The management process as the desktop application runs it: the real
// executable with --vellmora-engine, the stand-in core as its core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <variant>

#include "base/http.hpp"
#include "engine/core_config.hpp"
#include "engine/host.hpp"

#include "integration/engine_host/standin.hpp"

namespace vellmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using engine::ExpectedCoreState;

constexpr auto kReadyLimit = 15s;
constexpr std::string_view kSecret = "0f8e2c1a-6b1d-4b4e-9a53-7d2c7f0b9e11";

class ManagementProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ports = free_ports();
    spit(home.runtime(), runtime_yaml(ports, kSecret));
  }
  std::string launch() const {
    return launch_line(home.data(), home.core(), ports.mixed, ports.api, kSecret);
  }
  void expect_ended(Manager& manager, int code, const char* what) {
    auto status = manager.wait(10s);
    ASSERT_TRUE(status) << what << ": the management process did not end";
    EXPECT_TRUE(status->exited) << what;
    EXPECT_EQ(status->code, code) << what;
    EXPECT_FALSE(home.core_running()) << what << ": a core is left running";
  }

  StandinHome home;
  Ports ports;
};

TEST_F(ManagementProcess, ReadyThenStopLineRestoresAndRemovesRuntimeFile) {
  Manager manager;
  manager.write(launch());
  EXPECT_EQ(manager.read_line(kReadyLimit), "{\"ready\":true}\n");
  EXPECT_TRUE(home.core_running());
  EXPECT_TRUE(fs::exists(home.runtime()));
  manager.write("stop\n");
  EXPECT_EQ(manager.rest(10s), "") << "nothing after the status line";
  expect_ended(manager, 0, "stop line");
  EXPECT_FALSE(fs::exists(home.runtime()));
  // The readiness probes carried the secret and asked in this order.
  auto log = home.log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].at("target").as_string(), "/configs");
  EXPECT_EQ(log[1].at("target").as_string(), "/proxies");
  EXPECT_EQ(log[2].at("target").as_string(), "/rules");
  bool bearer = false;
  for (const auto& header : log[0].at("headers").as_array()) {
    const auto& pair = header.as_array();
    if (pair[0].as_string() == "Authorization")
      bearer = pair[1].as_string() == "Bearer " + std::string(kSecret);
  }
  EXPECT_TRUE(bearer);
}

// However the management process ends, its core ends with it, even when it
// is killed without a chance to stop it: while the core loads, once it is
// ready, and while the core carries a connection through the mixed port.
TEST_F(ManagementProcess, KilledItTakesItsCoreAlong) {
  auto core_gone_within = [&](std::chrono::milliseconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      if (!home.core_running()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  for (const std::string moment : {"loading", "ready", "connected"}) {
    SCOPED_TRACE(moment);
    ports = free_ports();
    spit(home.runtime(), runtime_yaml(ports, kSecret));
    home.scenario(moment == "loading" ? R"({"bind_delay_ms": 20000})" : "{}");
    Manager manager;
    manager.write(launch());
    platform::UniqueFd tunnel;
    if (moment == "loading") {
      for (const auto end = Clock::now() + 10s; !home.core_running() && Clock::now() < end;)
        std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(home.core_running()) << "no core was started";
    } else {
      ASSERT_EQ(manager.read_line(kReadyLimit), "{\"ready\":true}\n");
    }
    if (moment == "connected") {
      tunnel.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(ports.mixed);
      ASSERT_EQ(::connect(tunnel.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const std::string request =
          "CONNECT 127.0.0.1:" + std::to_string(ports.api) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_TRUE(platform::write_all(tunnel.get(), request));
      char reply[64] = {};
      ASSERT_GT(::recv(tunnel.get(), reply, sizeof reply - 1, 0), 0);
      ASSERT_TRUE(std::string_view(reply).starts_with("HTTP/1.1 200")) << reply;
    }
    manager.kill();
    EXPECT_TRUE(core_gone_within(10s)) << "the core outlived its management process";
    home.kill_leftover_cores();
  }
}

TEST_F(ManagementProcess, EmptyLineAndEndOfInputStopLikeStop) {
  for (const bool close : {false, true}) {
    const char* what = close ? "end of input" : "empty line";
    spit(home.runtime(), runtime_yaml(ports, kSecret));
    Manager manager;
    manager.write(launch());
    ASSERT_EQ(manager.read_line(kReadyLimit), "{\"ready\":true}\n") << what;
    if (close)
      manager.close_input();
    else
      manager.write("\n");
    expect_ended(manager, 0, what);
    EXPECT_FALSE(fs::exists(home.runtime())) << what;
  }
}

TEST_F(ManagementProcess, CoreExitingAfterReadyEndsTheProcessQuietly) {
  home.scenario(R"({"exit_after_ms": 4000})");
  Manager manager;
  manager.write(launch());
  ASSERT_EQ(manager.read_line(kReadyLimit), "{\"ready\":true}\n");
  auto status = manager.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(manager.rest(2s), "");
  EXPECT_FALSE(fs::exists(home.runtime()));
}

TEST_F(ManagementProcess, FailedReadinessWritesTheMessageAndCleansUp) {
  struct Case {
    const char* name;
    const char* scenario;
    const char* status;
  };
  const Case cases[] = {
      {"controller refuses the secret", R"({"always_401": true})",
       "{\"error\":\"本地连接组件鉴权失败，请重新启动客户端\"}\n"},
      {"core cannot load its file", R"({"refuse_start": true})",
       "{\"error\":\"内核未能加载配置，请检查线路配置或重新连接\"}\n"},
      {"core exits during the wait", R"({"exit_on_request": 2})",
       "{\"error\":\"内核未能加载配置，请检查线路配置或重新连接\"}\n"},
  };
  for (const auto& c : cases) {
    spit(home.runtime(), runtime_yaml(ports, kSecret));
    std::error_code ec;
    fs::remove(home.data() / "standin-log.jsonl", ec);
    home.scenario(c.scenario);
    Manager manager;
    manager.write(launch());
    EXPECT_EQ(manager.read_line(kReadyLimit), c.status) << c.name;
    expect_ended(manager, 1, c.name);
    EXPECT_FALSE(fs::exists(home.runtime())) << c.name << ": the core ran, so the file goes";
  }
  // 401 is final: one probe, no retries.
  home.scenario(R"({"always_401": true})");
  spit(home.runtime(), runtime_yaml(ports, kSecret));
  std::error_code ec;
  fs::remove(home.data() / "standin-log.jsonl", ec);
  Manager manager;
  manager.write(launch());
  EXPECT_EQ(manager.read_line(kReadyLimit),
            "{\"error\":\"本地连接组件鉴权失败，请重新启动客户端\"}\n");
  expect_ended(manager, 1, "401 once");
  EXPECT_EQ(home.log().size(), 1u);
}

TEST_F(ManagementProcess, StopArrivingWithTheLaunchLineCancels) {
  Manager manager;
  manager.write(launch() + "stop\n");
  EXPECT_EQ(manager.read_line(kReadyLimit), "{\"error\":\"连接已取消\"}\n");
  expect_ended(manager, 1, "launch and stop in one write");
  EXPECT_FALSE(fs::exists(home.runtime()));
}

// A controller that never answers holds no probe longer than 0.8 s: a stop
// is still noticed within about a second.
TEST_F(ManagementProcess, HangingControllerDoesNotHoldTheStop) {
  home.scenario(R"({"hang": ["/configs"]})");
  Manager manager;
  manager.write(launch());
  // Count from the first probe: on a loaded machine the stand-in core alone
  // can take seconds to start.
  for (int i = 0; i < 400 && home.count_requests("GET", "/configs") == 0; ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(3s);
  const auto stopped = Clock::now();
  manager.write("stop\n");
  EXPECT_EQ(manager.read_line(kReadyLimit), "{\"error\":\"连接已取消\"}\n");
  EXPECT_LT(Clock::now() - stopped, 2500ms);
  expect_ended(manager, 1, "hanging controller");
  EXPECT_GE(home.count_requests("GET", "/configs"), 2u) << "hung probes are abandoned and retried";
}

TEST_F(ManagementProcess, LateCoreIsPolledUntilReadyAndMixedPortComesFromRuntimeFile) {
  home.scenario(R"({"controller_delay_ms": 700, "bind_delay_ms": 800})");
  Manager manager;
  // The launch record's port is carried only for completeness.
  manager.write(launch_line(home.data(), home.core(), 1, ports.api, kSecret));
  EXPECT_EQ(manager.read_line(kReadyLimit), "{\"ready\":true}\n");
  manager.close_input();
  expect_ended(manager, 0, "late core");
}

TEST_F(ManagementProcess, FailedRestoreDecidesStatusAndExitCode) {
  // An unreadable recovery record makes every restore fail.
  spit(home.data() / "proxy-recovery.json", "{broken");
  {
    home.scenario(R"({"always_401": true})");
    Manager manager;
    manager.write(launch());
    EXPECT_EQ(manager.read_line(kReadyLimit), "{\"error\":\"代理恢复失败，请重启应用修复\"}\n");
    expect_ended(manager, 1, "failed start, failed restore");
  }
  {
    home.scenario("{}");
    spit(home.runtime(), runtime_yaml(ports, kSecret));
    Manager manager;
    manager.write(launch());
    ASSERT_EQ(manager.read_line(kReadyLimit), "{\"ready\":true}\n");
    manager.write("stop\n");
    expect_ended(manager, 1, "orderly stop, failed restore");
    EXPECT_FALSE(fs::exists(home.runtime()));
  }
}

TEST_F(ManagementProcess, NothingIsWrittenForAnUnreadableLaunchLine) {
  Manager manager;
  manager.write("{\"dir\":\"/tmp\"}\n");
  EXPECT_EQ(manager.rest(10s), "");
  expect_ended(manager, 1, "bad launch");
  EXPECT_TRUE(fs::exists(home.runtime())) << "no core ran: runtime.yaml stays";
}

// One readiness probe against a core started directly, per scenario.
TEST_F(ManagementProcess, ProbeJudgesStatusesContentAndTheMixedPort) {
  ExpectedCoreState expected = engine::check_runtime_config(runtime_yaml(ports, kSecret)).value();
  const engine::ControllerAccess access{ports.mixed, ports.api, std::string(kSecret)};
  struct Case {
    const char* name;
    const char* scenario;
    std::variant<bool, std::string> result;
  };
  const Case cases[] = {
      {"everything matches", "{}", true},
      {"403 on /proxies after a good /configs", R"({"status": {"/proxies": 403}})",
       std::string(engine::kHostAuthFailed)},
      {"500 is only not ready", R"({"status": {"/rules": 500}})", false},
      {"GLOBAL picks the second member", R"({"report": {"global_now": "HK-1"}})", false},
      {"GLOBAL members reordered", R"({"report": {"global_reverse": true}})", false},
      {"one rule more", R"({"report": {"extra_rules": 1}})", false},
      {"another mixed port", R"({"report": {"mixed_port": 1}})", false},
      {"nothing listens on the mixed port", R"({"mixed_refuse": true})", false},
  };
  auto client = http::build_http_client().value();
  for (const auto& c : cases) {
    home.scenario(c.scenario);
    platform::SpawnOptions options;
    options.program = home.core().string();
    options.args = {"-d", home.data().string(), "-f", home.runtime().string()};
    auto core = platform::ChildProcess::spawn(options).value();
    // The stand-in writes its state file once its configuration is applied
    // (on a loaded machine it can take seconds to start).
    for (int i = 0; i < 400 && !fs::exists(home.data() / "standin-state.json"); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(home.data() / "standin-state.json")) << c.name << ": core not up";
    // A deadline no loaded machine reaches: what is judged here is the
    // answers, not how fast they come.
    auto probe = engine::probe_controller(client, access, expected, Clock::now() + 10s);
    std::variant<bool, std::string> got = false;
    if (probe)
      got = *probe;
    else
      got = probe.error();
    EXPECT_EQ(got, c.result) << c.name;
    (void)core.kill();
    (void)core.wait();
    std::error_code ec;
    fs::remove(home.data() / "standin-log.jsonl", ec);
    fs::remove(home.data() / "standin-state.json", ec);
  }
}

// A start made again after a port clash hands its management process what
// is left of the readiness limit; the wait ends there, not 35 s later.
TEST_F(ManagementProcess, ALaunchLimitShortensTheReadinessWait) {
  home.scenario(R"({"report": {"mode": "global"}})");
  Manager manager;
  std::string line = launch();
  line.insert(line.rfind('}'), ",\"limit_ms\":1000");
  manager.write(line);
  EXPECT_EQ(manager.read_line(kReadyLimit),
            "{\"error\":\"内核配置加载超时，请检查线路配置或安全软件\"}\n");
  expect_ended(manager, 1, "shortened wait");
}

// The one slow test: a core that keeps reporting another mode never becomes
// ready, and the wait gives up at its 35-second limit.
TEST_F(ManagementProcess, ConfigurationThatNeverMatchesTimesOut) {
  home.scenario(R"({"report": {"mode": "global"}})");
  Manager manager;
  const auto start = Clock::now();
  manager.write(launch());
  EXPECT_EQ(manager.read_line(60s), "{\"error\":\"内核配置加载超时，请检查线路配置或安全软件\"}\n");
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 34s);
  EXPECT_LT(took, 40s);
  expect_ended(manager, 1, "never matching");
  EXPECT_FALSE(fs::exists(home.runtime()));
}

}  // namespace
}  // namespace vellmora::testing
