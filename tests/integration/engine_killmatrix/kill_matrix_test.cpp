// The desktop side killed with SIGKILL at every step of connect and
// disconnect: the management process must notice the end of its input,
// restore the system proxy and stop the core, and one start-up restore must
// bring every Internet Settings value back exactly as it was.

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>

#include "engine/proxy.hpp"
#include "engine/routing.hpp"
#include "integration/engine_host/standin.hpp"
#include "platform/internet_settings.hpp"
#include "records/readers.hpp"
#include "records/writers.hpp"

namespace vellmora::testing {
namespace {

using namespace std::chrono_literals;
using platform::RegistryValue;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSubscription =
    "proxies:\n"
    "  - {name: HK-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-2, type: trojan, server: 127.0.0.1, port: 2, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-1, JP-2]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

RegistryValue dword(std::uint32_t v) {
  return {platform::kRegDword,
          {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}};
}

RegistryValue text(std::uint32_t type, std::u16string_view units) {
  RegistryValue value{type, {}};
  for (char16_t u : units) {
    value.bytes.push_back(std::uint8_t(u & 0xFF));
    value.bytes.push_back(std::uint8_t(u >> 8));
  }
  return value;
}

struct InitialState {
  const char* name;
  std::vector<std::pair<std::string, RegistryValue>> values;
};

const std::vector<InitialState>& initial_states() {
  static const std::vector<InitialState> states = {
      {"a proxy that is off",
       {{"ProxyEnable", dword(0)},
        {"ProxyServer", text(platform::kRegSz, u"10.0.0.1:3128\0")},
        {"ProxyOverride", text(platform::kRegSz, u"<local>;*.corp\0")},
        {"AutoDetect", dword(1)}}},
      {"nothing set", {}},
      {"odd types and bytes",
       {{"ProxyEnable", {platform::kRegBinary, {1, 0, 0, 0}}},
        {"ProxyServer", text(platform::kRegExpandSz, std::u16string_view(u"a\0b:1\0\0", 7))},
        {"AutoConfigURL", text(platform::kRegSz, std::u16string_view(u"\0\0", 2))},
        {"AutoDetect", {platform::kRegBinary, {0, 0, 0, 0, 0, 0, 0, 1}}},
        {"Unrelated", {platform::kRegMultiSz, {0x41, 0, 0, 0, 0, 0}}}}},
  };
  return states;
}

std::optional<RegistryValue> stored(std::string_view name) {
  platform::FileInternetSettings store(platform::default_internet_settings_file().value());
  auto key = store.open();
  if (!key) return std::nullopt;
  auto value = (*key)->query(name);
  return value ? *value : std::nullopt;
}

bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid || (rc < 0 && errno == ECHILD)) {
      // ECHILD: not ours to reap (it ended before it was orphaned to us).
      if (rc < 0 && ::kill(pid, 0) == 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class KillMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Orphans (the management process once its parent is killed) become
    // ours, so they can be waited for and none is left behind.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // One run; true when the helper was killed (false: it completed).
  bool run(const InitialState& initial, const std::string& point) {
    SCOPED_TRACE(std::string(initial.name) + " / " + point);
    StandinHome home;
    auto store_file = platform::default_internet_settings_file().value();
    fs::create_directories(store_file.parent_path());
    spit(store_file, platform::format_settings_file(initial.values));
    const std::string old_routing = engine::encode_routing(engine::RoutingSettings{}).value();
    spit(home.data() / "routing.json", old_routing);
    spit(home.root() / "subscription.yaml", kSubscription);

    platform::SpawnOptions options;
    options.program = VELLMORA_DESKTOP_HELPER;
    options.args = {home.data().string(), home.core().string(), management_executable(),
                    (home.root() / "subscription.yaml").string(), point};
    auto helper = platform::ChildProcess::spawn(options);
    EXPECT_TRUE(helper);
    if (!helper) return false;
    auto ended = helper->wait_for(60s);
    EXPECT_TRUE(ended && *ended) << "the desktop side hung";
    if (!ended || !*ended) {
      (void)helper->kill();
      (void)helper->wait();
      return false;
    }
    const platform::ExitStatus status = **ended;
    const bool killed = !status.exited && status.signal == SIGKILL;
    EXPECT_TRUE(killed || status.success())
        << "helper failed: code " << status.code << " signal " << status.signal;

    // The management process notices the end of its input within seconds,
    // although two unrelated children of the dead parent still run.
    if (fs::exists(home.data() / "manager.pid")) {
      pid_t manager = static_cast<pid_t>(std::stol(slurp(home.data() / "manager.pid")));
      EXPECT_TRUE(reap_within(manager, 8s)) << "the management process did not end";
    }
    EXPECT_FALSE(home.core_running()) << "a core is left running";

    // One start-up restore brings everything back.
    // The store of this run (the process-wide one would keep the first run's).
    platform::FileInternetSettings store(store_file);
    auto restored = engine::restore_system_proxy(home.data(), store);
    EXPECT_TRUE(restored) << (restored ? "" : restored.error());
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL",
                             "AutoDetect", "Unrelated"}) {
      std::optional<RegistryValue> want;
      for (const auto& [n, v] : initial.values)
        if (n == name) want = v;
      EXPECT_EQ(stored(name), want) << name << " not restored byte- and type-identical";
    }
    EXPECT_FALSE(fs::exists(home.data() / "proxy-recovery.json")) << "recovery record left";

    EXPECT_TRUE(fs::exists(home.data() / "routing.json")) << "routing.json missing";
    const std::string routing = slurp(home.data() / "routing.json");
    if (routing != old_routing) {
      auto parsed = parse_routing_settings(routing);
      EXPECT_TRUE(parsed && parsed->rules.size() == 1 && parsed->rules[0].value == "new.example")
          << "routing.json is neither the old nor the new settings: " << routing;
    }
    if (!home.core_pids().empty()) {
      EXPECT_FALSE(fs::exists(home.runtime())) << "the core ran, runtime.yaml must be gone";
    }

    for (const std::string& line : {slurp(home.data() / "bystander.pids")}) {
      std::istringstream pids(line);
      pid_t pid;
      while (pids >> pid) {
        ::kill(pid, SIGKILL);
        reap_within(pid, 2s);
      }
    }
    return killed;
  }
};

TEST_F(KillMatrix, EveryStepOfConnectAndDisconnect) {
  const char* start_points[] = {"start:runtime_written", "start:spawned", "start:launch_written",
                                "start:status_wait", "start:ready"};
  bool first = true;
  for (const auto& initial : initial_states()) {
    // The engine start does not depend on the proxy values: once is enough.
    if (first) {
      for (const char* point : start_points) EXPECT_TRUE(run(initial, point)) << point;
    }
    first = false;
    for (const char* phase : {"connect:", "disconnect:"}) {
      int n = 1;
      for (; n < 64; ++n) {
        if (!run(initial, phase + std::to_string(n))) break;
      }
      EXPECT_GT(n, 2) << initial.name << ": " << phase << " had almost no steps";
      EXPECT_LT(n, 64) << initial.name << ": " << phase << " never completed";
    }
    EXPECT_TRUE(run(initial, "connected")) << initial.name;
    EXPECT_TRUE(run(initial, "disconnected")) << initial.name;
  }
}

}  // namespace
}  // namespace vellmora::testing
