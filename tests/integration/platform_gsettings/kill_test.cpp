// The desktop side killed with SIGKILL between the steps of connect and
// disconnect while the desktop's own proxy settings are the Internet
// Settings: once the management process (started from the same
// environment) has ended, the gsettings tool shows the desktop exactly as
// it was, with no restore by the test.

#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>

#include "integration/engine_host/standin.hpp"
#include "integration/platform_gsettings/desktop_tool.hpp"

namespace vellmora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::StandinHome;

constexpr std::string_view kSubscription =
    "proxies:\n"
    "  - {name: HK-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-1]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    const pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid || (rc < 0 && errno == ECHILD && ::kill(pid, 0) != 0)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct DesktopState {
  const char* name;
  std::vector<std::array<std::string_view, 3>> keys;
};

class DesktopKill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The management process, orphaned by the kill, becomes ours to wait for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void SetUp() override { saved_config_ = std::getenv("XDG_CONFIG_HOME"); }
  void TearDown() override { ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1); }

  // One run; true when the desktop side was killed (false: it completed).
  bool run(const DesktopState& initial, const std::string& point) {
    SCOPED_TRACE(std::string(initial.name) + " / " + point);
    StandinHome home;  // its own configuration folder, so its own desktop
    for (const auto& [schema, key, value] : initial.keys)
      EXPECT_EQ(gsettings({"set", schema, key, value}), "");
    const std::string before = everything();
    testing::spit(home.root() / "subscription.yaml", kSubscription);

    SpawnOptions options;
    options.program = VELLMORA_GSETTINGS_DESKTOP_SIDE;
    options.args = {home.data().string(), home.core().string(), testing::management_executable(),
                    (home.root() / "subscription.yaml").string(), point};
    auto side = ChildProcess::spawn(options);
    EXPECT_TRUE(side);
    if (!side) return false;
    auto ended = side->wait_for(60s);
    EXPECT_TRUE(ended && *ended) << "the desktop side hung";
    if (!ended || !*ended) {
      (void)side->kill();
      (void)side->wait();
      return false;
    }
    const ExitStatus status = **ended;
    const bool killed = !status.exited && status.signal == SIGKILL;
    EXPECT_TRUE(killed || status.success())
        << "code " << status.code << " signal " << status.signal;

    EXPECT_EQ(testing::slurp(home.data() / "store"), "desktop")
        << "the desktop side did not use the desktop's settings";
    if (fs::exists(home.data() / "manager.pid")) {
      const pid_t manager =
          static_cast<pid_t>(std::stol(testing::slurp(home.data() / "manager.pid")));
      EXPECT_TRUE(reap_within(manager, 8s)) << "the management process did not end";
    }
    EXPECT_FALSE(home.core_running()) << "a core is left running";
    EXPECT_EQ(everything(), before) << "the desktop's proxy is not what it was";
    EXPECT_FALSE(fs::exists(home.data() / "proxy-recovery.json")) << "recovery record left";
    return killed;
  }

 private:
  std::string saved_config_;
};

const std::vector<DesktopState>& states() {
  static const std::vector<DesktopState> all = {
      {"off, with the user's own proxy and script kept",
       {{"org.gnome.system.proxy", "autoconfig-url", "'http://wpad/p.pac'"},
        {"org.gnome.system.proxy", "ignore-hosts", "['*.corp']"},
        {"org.gnome.system.proxy.http", "host", "'proxy.corp'"},
        {"org.gnome.system.proxy.http", "port", "3128"}}},
      {"never set", {}},
      {"auto-detect", {{"org.gnome.system.proxy", "mode", "'auto'"}}},
  };
  return all;
}

TEST_F(DesktopKill, EveryStepOfConnectAndDisconnectForOneState) {
  const auto& initial = states()[0];
  for (const char* phase : {"connect:", "disconnect:"}) {
    int n = 1;
    for (; n < 40; ++n)
      if (!run(initial, phase + std::to_string(n))) break;
    EXPECT_GT(n, 3) << phase << " had almost no steps";
    EXPECT_LT(n, 40) << phase << " never completed";
  }
  EXPECT_TRUE(run(initial, "connected"));
}

TEST_F(DesktopKill, WhileConnectedAndMidWayForOtherStates) {
  // connect:12 falls between the writes of our proxy, disconnect:4 between
  // the writes that give the user's settings back.
  for (std::size_t i = 1; i < states().size(); ++i)
    for (const char* point : {"connect:12", "connected", "disconnect:4"})
      EXPECT_TRUE(run(states()[i], point)) << states()[i].name << " / " << point;
}

}  // namespace
}  // namespace vellmora::platform
