// Node, connection and routing commands against a running stand-in core:
// picks on the controller, the GLOBAL save with its rollback, delay tests,
// the connect flow with the system proxy and its line check, disconnect.

#include <algorithm>
#include <thread>

#include "commands/connect_flow.hpp"
#include "commands/line_check.hpp"
#include "context/build_settings.hpp"
#include "engine/controller.hpp"
#include "engine/core_config.hpp"
#include "engine/engine.hpp"
#include "engine/proxy.hpp"
#include "integration/engine_host/standin.hpp"
#include "platform/internet_settings.hpp"
#include "platform/internet_settings_fake.hpp"
#include "unit/commands_bodies/rig.hpp"

namespace vellmora::commands::testing {
namespace {

// The two groups list the same two nodes in opposite order. A group starts on its first node, as
// the refused Media pick shows by staying on JP-2, so tests pick the second one (JP-2 in PROXY,
// HK-1 in Media) to make a change visible. GLOBAL is not named here; the core reports it by
// itself.
constexpr std::string_view kSubscription =
    "proxies:\n"
    "  - {name: HK-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-2, type: trojan, server: 127.0.0.1, port: 2, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-1, JP-2]}\n"
    "  - {name: Media, type: select, proxies: [JP-2, HK-1]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// The ProxyServer value as text (a REG_SZ holds UTF-16LE).
std::string registry_text(const platform::RegistryValue& value) {
  std::string text;
  // Walks the bytes in pairs. The bound i + 1 leaves out an odd last byte and makes an empty value
  // give an empty string. Zero units, such as the terminator, are dropped, and just the low byte
  // is kept, which is right for ASCII text like an address: 31 00 32 00 00 00 becomes "12".
  for (std::size_t i = 0; i + 1 < value.bytes.size(); i += 2)
    if (value.bytes[i] != 0 || value.bytes[i + 1] != 0)
      text.push_back(static_cast<char>(value.bytes[i]));
  return text;
}

class EngineCommands : public ::testing::Test {
 protected:
  // A hook for derived fixtures. It is called from SetUp, when the object is fully constructed, so
  // an override is reached; a call from the constructor would get this version.
  virtual engine::RoutingSettings start_settings() { return {}; }
  void SetUp() override {
    // The stand-in works in the engine's data folder; keep it in the
    // stand-in's home so its log and scenario are found there.
    engine::EngineState& e = rig.engine->state;
    e.data_dir = home.data();
    // The tests for the GLOBAL save later put a directory at this path to make saving fail.
    e.routing.path = home.data() / "routing.json";
    rig.core->state.data_dir = home.data();
    e.core_config = std::string(kSubscription);
    e.core_binary = home.core();
    // The targets must come from the same text as core_config, or picks would be checked against
    // nodes the core does not have. value() is taken without a test, so the constant has to stay a
    // config that the check accepts.
    e.routing.targets = engine::check_subscription_config(kSubscription).value();
    engine::EngineStartOptions options;
    options.executable = [] {
      return std::filesystem::path(vellmora::testing::management_executable());
    };
    auto started = engine::apply_engine(start_settings(), e, std::nullopt, options);
    // A fatal failure here ends SetUp and skips the test body, so no test runs against an engine
    // that did not start.
    ASSERT_TRUE(started) << started.error();
    rig.register_all();
  }
  // GoogleTest runs this even when SetUp failed, and some tests end with the engine already
  // stopped, so stop_engine is also called with no process there. Its result is dropped because
  // such a stop says nothing about the test.
  void TearDown() override {
    std::lock_guard lock(rig.engine->mutex);
    (void)engine::stop_engine(rig.engine->state);
  }
  // The pointer goes into the live list of routes, so it must not be kept across a command that
  // may rebuild that list; the tests ask again after each command. An unknown group gives nullptr,
  // which the callers do not test for, so they name groups that exist.
  const engine::GroupChoice* route(std::string_view group) {
    for (const auto& r : rig.engine->state.nodes.routes)
      if (r.group == group) return &r;
    return nullptr;
  }
  // Asks the core through its controller instead of trusting the engine's memory, so a rollback
  // that changed memory alone would show up. A failed fetch and a missing group both give "",
  // which matches no node name. The process must be running.
  std::string core_global() {
    auto groups = engine::fetch_proxies(rig.engine->state.process->controller);
    if (!groups) return "";
    for (const auto& g : *groups)
      if (g.group == "GLOBAL") return g.selected;
    return "";
  }

  // Declared before the rig, so it is destroyed after it: the rig's engine and core state hold
  // paths inside this home.
  vellmora::testing::StandinHome home;
  Rig rig;
};

TEST_F(EngineCommands, SelectRoutePicksOnTheCore) {
  const std::uint64_t before = rig.engine->state.nodes.revision;
  auto reply = rig.call("select_route", {{"group", "PROXY"}, {"name", "JP-2"}});
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_EQ(reply->value().at("revision").to_number<std::uint64_t>(), before + 1);
  EXPECT_EQ(route("PROXY")->selected, "JP-2");
  EXPECT_EQ(home.count_requests("PUT", "/proxies/PROXY"), 1u);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "routing.tmp"));

  // US-9 is in neither group, so the command must refuse it from its own list. The PUT count
  // staying at 1, the value after the first pick, shows that the refusal came before any request.
  auto unlisted = rig.call("select_route", {{"group", "PROXY"}, {"name", "US-9"}});
  EXPECT_EQ(error_message(*unlisted), "节点已变更，请等待列表刷新");
  EXPECT_EQ(home.count_requests("PUT", "/proxies/PROXY"), 1u)
      << "nothing sent for an unlisted node";

  home.scenario(R"({"fail_select": ["Media"]})");
  auto refused = rig.call("select_route", {{"group", "Media"}, {"name", "HK-1"}});
  EXPECT_EQ(error_message(*refused), std::string(engine::kControllerFailed));
  EXPECT_EQ(route("Media")->selected, "JP-2") << "the routes read back from the core";
  // Counted from the start: the good pick adds one, the unlisted node adds nothing, and the
  // refused pick adds one because the routes were read again, which gives before + 2.
  EXPECT_EQ(rig.engine->state.nodes.revision, before + 2) << "one more for the read-back";
}

// The same fixture with the engine started in global mode, where a pick in GLOBAL is also a
// setting to be saved. That gives the pick a second step that can fail after the core has already
// switched.
class GlobalModeCommands : public EngineCommands {
 protected:
  engine::RoutingSettings start_settings() override {
    engine::RoutingSettings settings;
    settings.mode = engine::RoutingMode::global;
    return settings;
  }
};

TEST_F(GlobalModeCommands, GlobalPickIsSavedOrPutBack) {
  auto saved = rig.call("select_route", {{"group", "GLOBAL"}, {"name", "JP-2"}});
  ASSERT_TRUE(saved->ok()) << json::serialize(saved->value());
  // The target is held in two places in memory, the engine's settings and the running process's
  // copy, and once on disk. All three have to name the new node after a successful pick.
  EXPECT_EQ(rig.engine->state.routing.settings.global_target, std::optional<std::string>("JP-2"));
  EXPECT_EQ(rig.engine->state.process->routing.global_target, std::optional<std::string>("JP-2"));
  EXPECT_NE(read_file(home.data() / "routing.json").find("JP-2"), std::string::npos);

  // routing.json can no longer be replaced: a directory with content
  // stands where the file was (root ignores permission bits).
  std::filesystem::remove(home.data() / "routing.json");
  // The file has to be removed first, since create_directories fails when a regular file stands in
  // the path.
  std::filesystem::create_directories(home.data() / "routing.json" / "keep");
  auto refused = rig.call("select_route", {{"group", "GLOBAL"}, {"name", "HK-1"}});
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(error_code(*refused), "LOCAL_ERROR");
  // After the failed save, JP-2 must be found in the settings, in the routes and in the core. The
  // last check matters most: a rollback that merely reset memory would pass the first two and
  // leave traffic on HK-1.
  EXPECT_EQ(rig.engine->state.routing.settings.global_target, std::optional<std::string>("JP-2"));
  EXPECT_EQ(route("GLOBAL")->selected, "JP-2");
  EXPECT_EQ(core_global(), "JP-2") << "the core is back on the earlier node";
}

TEST_F(GlobalModeCommands, AnEmptyEarlierGlobalChoiceCannotBePutBack) {
  // The view shows no GLOBAL choice; the save fails, and putting the core
  // back on "no node" fails too: the engine is stopped rather than left on
  // a node that neither memory nor "routing.json" names.
  {
    // The choice is blanked in the engine's memory alone; the core keeps its node. The command
    // therefore takes "" as the node to go back to, and that is the step that cannot succeed.
    std::lock_guard lock(rig.engine->mutex);
    for (auto& r : rig.engine->state.nodes.routes)
      if (r.group == "GLOBAL") r.selected.clear();
  }
  std::filesystem::remove(home.data() / "routing.json");
  std::filesystem::create_directories(home.data() / "routing.json" / "keep");
  auto refused = rig.call("select_route", {{"group", "GLOBAL"}, {"name", "JP-2"}});
  EXPECT_EQ(error_message(*refused), std::string(kGlobalRollbackFailedText));
  // A stopped engine has neither a process nor routes, so later views cannot show nodes of a core
  // that is gone.
  EXPECT_FALSE(rig.engine->state.process);
  EXPECT_TRUE(rig.engine->state.nodes.routes.empty());
}

TEST_F(EngineCommands, DelayTestStartsOnceAndEnds) {
  // The slow answers keep the first run pending while the second call is made. With instant
  // answers the second reply could already hold results, or start a new run, and the comparison
  // below would depend on timing.
  home.scenario(R"({"delay_sleep_ms": 200})");
  auto first = rig.call("test_nodes");
  ASSERT_TRUE(first->ok()) << json::serialize(first->value());
  // The reply comes before any result: both nodes are listed as pending with a null time.
  // Comparing the text also fixes the order of the names and members.
  EXPECT_EQ(json::serialize(first->value().at("delays")),
            R"({"HK-1":{"status":"pending","ms":null},"JP-2":{"status":"pending","ms":null}})");
  auto second = rig.call("test_nodes");
  EXPECT_EQ(json::serialize(second->value()), json::serialize(first->value())) << "no second run";
  // The run goes on in the background, so its end is polled for at most 400 times 25 ms, about 10
  // seconds. Leaving through return is the pass; running out of turns reaches FAIL.
  for (int i = 0; i < 400; ++i) {
    auto view = rig.call("nodes_snapshot");
    if (!view->value().at("testing").as_bool()) {
      EXPECT_EQ(view->value().at("delays").at("HK-1").at("status").as_string(), "ok");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  FAIL() << "the delay test never ended";
}

TEST_F(EngineCommands, ConnectSetsTheProxyChecksTheLineAndDisconnectGivesItBack) {
  // A certificate for the check host that the line check is told to trust.
  const auto dir = home.root();
  const std::string host(build_settings::connectivity_check_url.substr(
      8, build_settings::connectivity_check_url.find('/', 8) - 8));
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + host +
      " -addext subjectAltName=DNS:" + host + " -keyout " + (dir / "check.key").string() +
      " -out " + (dir / "check.crt").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  home.scenario(R"({"tls_cert": ")" + (dir / "check.crt").string() + R"(", "tls_key": ")" +
                (dir / "check.key").string() + R"(", "check_status": 200})");
  LineCheckOptions trusted;
  // The certificate is self-signed, so it serves as its own CA. These options reach the check
  // through the line callable below; the check_connection command does not get them.
  trusted.ca_file = (dir / "check.crt").string();

  app::AppCore& core = rig.core->state;
  // The state of a signed-in user with a plan is set by hand, since connect_flow is called
  // directly and no service is running. The old error is there to prove that connecting replaces
  // it.
  core.snapshot.logged_in = true;
  core.snapshot.subscription = json::object{{"status", "active"}};
  core.snapshot.connection_error = "连接组件已退出，系统代理已尝试恢复，请重新连接";
  // Counts the plan refreshes: one for the first connect, and still one after the later switches.
  int syncs = 0;
  auto sync = [&](app::AppCore&) -> Result<void> {
    ++syncs;
    return {};
  };
  // The check runs with AppCore held and the engine lock free.
  int checks = 0;
  // Stands in for the built-in check and counts its runs. try_lock merely probes the engine lock,
  // which is given back before the check itself starts.
  auto line = [&](std::uint16_t port) {
    ++checks;
    EXPECT_TRUE(rig.engine->mutex.try_lock()) << "the line check must not hold the engine lock";
    rig.engine->mutex.unlock();
    return check_proxy_line(port, trusted);
  };
  auto check_answers = [&](int status) {
    home.scenario(R"({"tls_cert": ")" + (dir / "check.crt").string() + R"(", "tls_key": ")" +
                  (dir / "check.key").string() + R"(", "check_status": )" +
                  std::to_string(status) + "}");
  };
  // connect_flow runs on the test's own thread and not through a command, so the test holds
  // AppCore's mutex for it. The lock is released before the first rig.call.
  std::unique_lock lock(rig.core->mutex);
  auto connected = connect_flow(core, NodeChoice{"PROXY", "JP-2"}, sync, line);
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(checks, 1);
  // A failed line check does not undo the connection. The state is connected and the failure is
  // told in connection_error, so both have to be checked.
  EXPECT_EQ(core.snapshot.connection, Connection::connected);
  EXPECT_EQ(core.snapshot.connection_error, std::optional<std::string>(kLineWrongStatus))
      << "a 200 is no pass";
  EXPECT_TRUE(std::filesystem::exists(home.data() / "proxy-recovery.json"));
  const std::string record = read_file(home.data() / "proxy-recovery.json");
  auto key = engine::open_internet_settings(platform::system_internet_settings()).value();
  auto server = key->query("ProxyServer").value();
  ASSERT_TRUE(server);
  const std::string expected =
      "127.0.0.1:" + std::to_string(rig.engine->state.process->controller.port);
  EXPECT_EQ(registry_text(*server), expected);
  EXPECT_EQ(connected->routes.size(), rig.engine->state.nodes.routes.size());
  EXPECT_EQ(route("PROXY")->selected, "JP-2");

  // Already connected: no refresh and no system-proxy change, but every
  // switch is checked again, so the outcome is the new node's, both ways.
  check_answers(204);
  auto working = connect_flow(core, NodeChoice{"PROXY", "HK-1"}, sync, line);
  ASSERT_TRUE(working) << working.error().message;
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(checks, 2);
  // The program's own file store is all this environment has: the line
  // works, but no other program follows the proxy, and the status says so.
  EXPECT_EQ(core.snapshot.connection_error,
            engine::unfollowed_proxy_note(platform::system_internet_settings(),
                                          rig.engine->state.process->controller.port))
      << "a working line clears the earlier failure";
  EXPECT_EQ(route("PROXY")->selected, "HK-1");
  check_answers(200);
  auto failing = connect_flow(core, NodeChoice{"PROXY", "JP-2"}, sync, line);
  ASSERT_TRUE(failing) << failing.error().message;
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(core.snapshot.connection_error, std::optional<std::string>(kLineWrongStatus))
      << "a failing line replaces the earlier pass";
  // The record tells disconnect what to give back. Written again now, it would take this program's
  // own proxy for the user's earlier setting.
  EXPECT_EQ(read_file(home.data() / "proxy-recovery.json"), record)
      << "the record of the first connect stays";
  lock.unlock();

  // check_connection runs the check again, without holding AppCore.
  auto checked = rig.call("check_connection");
  ASSERT_TRUE(checked->ok()) << json::serialize(checked->value());
  EXPECT_EQ(checked->value().at("connection").as_string(), "connected");
  EXPECT_FALSE(checked->value().at("connection_error").is_null())
      << "the product check does not trust the test certificate";

  auto disconnected = rig.call("disconnect");
  ASSERT_TRUE(disconnected->ok()) << json::serialize(disconnected->value());
  EXPECT_EQ(disconnected->value().at("connection").as_string(), "disconnected");
  EXPECT_TRUE(disconnected->value().at("connection_error").is_null());
  EXPECT_FALSE(std::filesystem::exists(home.data() / "proxy-recovery.json"));
  EXPECT_TRUE(rig.engine->state.process) << "the engine keeps running";
}

// Whether the status may call the system proxy on depends on whether any
// other program follows the store it was written to; a working line does not
// make it so, at connect nor at a later check.
TEST_F(EngineCommands, TheSystemProxyIsOnlyOnWhereOtherProgramsFollowIt) {
  const auto dir = home.root();
  const std::string host(build_settings::connectivity_check_url.substr(
      8, build_settings::connectivity_check_url.find('/', 8) - 8));
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + host +
      " -addext subjectAltName=DNS:" + host + " -keyout " + (dir / "check.key").string() +
      " -out " + (dir / "check.crt").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  home.scenario(R"({"tls_cert": ")" + (dir / "check.crt").string() + R"(", "tls_key": ")" +
                (dir / "check.key").string() + R"(", "check_status": 204})");

  // The engine is not restarted between the cases, so one port serves both, and the expected
  // status text can be built from it up front.
  const std::uint16_t port = rig.engine->state.process->controller.port;
  platform::FakeInternetSettings desktop;  // a store the desktop's programs read
  platform::FileInternetSettings own(home.root() / "own-store");
  struct Case {
    const char* name;
    platform::InternetSettings* store;
    // The expected connection_error; nullopt means that no error is shown.
    std::optional<std::string> status;
  };
  const Case cases[] = {
      {"a desktop store", &desktop, std::nullopt},
      {"no desktop store, only the program's own file", &own,
       "当前桌面没有其他程序会读取的系统代理设置，系统代理未开启。请在需要代理的程序中手动设置 "
       "HTTP 或 SOCKS5 代理 127.0.0.1:" +
           std::to_string(port)},
  };
  app::AppCore& core = rig.core->state;
  // connect_flow gets no check callable in this test, so the test certificate is made trusted
  // through AppCore. This also covers the check_connection command further down.
  core.line_check_ca_file = (dir / "check.crt").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core.internet_settings = c.store;
    core.snapshot.logged_in = true;
    core.snapshot.subscription = json::object{{"status", "active"}};
    auto sync = [](app::AppCore&) -> Result<void> { return {}; };
    std::unique_lock lock(rig.core->mutex);
    // No node is chosen, so the core stays on its present one; what differs between the cases is
    // the store.
    auto connected = connect_flow(core, std::nullopt, sync, {});
    lock.unlock();
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(core.snapshot.connection, Connection::connected);
    EXPECT_EQ(core.snapshot.connection_error, c.status) << "after connecting, the line working";
    auto key = c.store->open();
    ASSERT_TRUE(key);
    auto server = (*key)->query("ProxyServer");
    // Two things are tested: that the query worked, and that it found a value. Both are needed
    // before the double dereference below.
    ASSERT_TRUE(server && *server) << "the store is written either way: it is the record";
    EXPECT_EQ(registry_text(**server), "127.0.0.1:" + std::to_string(port));

    auto checked = rig.call("check_connection");
    ASSERT_TRUE(checked->ok()) << json::serialize(checked->value());
    // Null is expected exactly when the case has no status: the desktop store gives true on both
    // sides, the program's own file false on both.
    EXPECT_EQ(checked->value().at("connection_error").is_null(), !c.status);
    if (c.status) {
      EXPECT_EQ(checked->value().at("connection_error").as_string(), *c.status);
    }

    // Gives the store back and marks the connection as down, so the second case takes the full
    // connect path. Left as connected, the flow would treat it as a switch and leave the second
    // store unwritten.
    ASSERT_TRUE(engine::restore_system_proxy(home.data(), *c.store));
    core.snapshot.connection = Connection::disconnected;
  }
  // AppCore holds a plain pointer to stores that are locals of this test, while the rig lives on
  // into TearDown, so the pointer is cleared before they go.
  core.internet_settings = nullptr;
}

TEST_F(EngineCommands, SelectAndConnectWhileConnectedSwitchesTheNodeAndChecksTheLine) {
  // Connected: no refresh, no plan test, no system proxy; the line check
  // runs for the new node (the product check does not trust the stand-in's
  // certificate for the check host, so this line reaches no check site).
  rig.core->state.snapshot.connection = Connection::connected;
  // An older failure with its own wording, so the test can tell whether the new check's outcome
  // has replaced it.
  rig.core->state.snapshot.connection_error = "线路连通检测未通过，可切换线路或重试";
  const std::uint64_t before = rig.engine->state.nodes.revision;
  auto reply = rig.call("select_and_connect", {{"group", "Media"}, {"name", "HK-1"}});
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  // A named copy, so that the reference to its object below has something lasting to point into.
  const json::value answer = reply->value();
  ASSERT_TRUE(answer.is_object());
  const json::object& both = answer.as_object();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.begin()->key(), "view");
  // Both halves are compared as text with the encoders' output for the present state, so this
  // reply cannot drift from what the separate snapshots show.
  EXPECT_EQ(json::serialize(both.at("view")), encode_app_snapshot(rig.core->state.snapshot));
  EXPECT_EQ(both.at("view").at("connection_error").as_string(), kLineNoReply)
      << "the earlier node's outcome must not be shown for the new one";
  EXPECT_EQ(json::serialize(both.at("nodes")),
            engine::encode_nodes_snapshot(rig.engine->state.nodes));
  EXPECT_EQ(both.at("nodes").at("revision").to_number<std::uint64_t>(), before + 1);
  EXPECT_EQ(route("Media")->selected, "HK-1");
  // The connection was marked as up by hand and no proxy was ever set, so a recovery file here
  // would mean that the switch had touched the system proxy.
  EXPECT_FALSE(std::filesystem::exists(home.data() / "proxy-recovery.json"));

  auto connect = rig.call("connect");
  ASSERT_TRUE(connect->ok()) << json::serialize(connect->value());
  // connect answers with the bare view, not with the view and nodes pair of select_and_connect.
  EXPECT_EQ(json::serialize(connect->value()), encode_app_snapshot(rig.core->state.snapshot));
}

TEST_F(EngineCommands, AnotherSystemProxyKeepsTheConnectionDown) {
  {
    auto key = engine::open_internet_settings(platform::system_internet_settings());
    ASSERT_TRUE(key) << key.error();
    // Plays another program's proxy: ProxyEnable as a DWORD of 1, lowest byte first. The block
    // closes the key before the flow opens the same store.
    ASSERT_TRUE(
        (*key)->set("ProxyEnable", platform::RegistryValue{platform::kRegDword, {1, 0, 0, 0}}));
  }
  app::AppCore& core = rig.core->state;
  core.snapshot.logged_in = true;
  core.snapshot.subscription = json::object{{"status", "active"}};
  auto sync = [](app::AppCore&) -> Result<void> { return {}; };
  // Must not be reached. ADD_FAILURE is used because FAIL returns without a value, which does not
  // compile in a lambda that returns one.
  auto line = [](std::uint16_t) -> std::optional<std::string> {
    ADD_FAILURE() << "no line check without a connection";
    return std::nullopt;
  };
  std::unique_lock lock(rig.core->mutex);
  auto refused = connect_flow(core, NodeChoice{"PROXY", "JP-2"}, sync, line);
  lock.unlock();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "请先关闭其他系统代理或自动代理，再连接维尔莫拉");
  EXPECT_EQ(core.snapshot.connection, Connection::disconnected);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "proxy-recovery.json"));
  EXPECT_EQ(route("PROXY")->selected, "JP-2") << "the pick came before the proxy step";
  {
    auto key = engine::open_internet_settings(platform::system_internet_settings());
    ASSERT_TRUE(key);
    // Takes the foreign setting out again, so whoever uses the same store next does not find a
    // proxy that blocks connecting.
    ASSERT_TRUE((*key)->remove("ProxyEnable"));
  }
}

TEST_F(EngineCommands, AnEngineThatEndedIsSeenByTheNextPoll) {
  rig.core->state.snapshot.connection = Connection::connected;
  // The core dies without the engine being told. Nothing but the polling below gives the engine a
  // chance to notice.
  home.kill_leftover_cores();
  // Waits at most 200 times 25 ms, about 5 seconds. An empty list of routes also ends the loop,
  // and the checks after it decide whether the process was really dropped.
  for (int i = 0; i < 200 && rig.engine->state.process; ++i) {
    auto view = rig.call("nodes_snapshot");
    if (view->value().at("routes").as_array().empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(rig.engine->state.process);
  // Noticing the exit in a nodes poll has to reach the app's state too: the connection set by hand
  // above is now down, with the reason given.
  auto snapshot = rig.call("snapshot");
  EXPECT_EQ(snapshot->value().at("connection").as_string(), "disconnected");
  EXPECT_EQ(snapshot->value().at("connection_error").as_string(),
            "连接组件已退出，系统代理已尝试恢复，请重新连接");
  auto status = rig.call("routing_snapshot");
  EXPECT_FALSE(status->value().at("ready").as_bool());
}

}  // namespace
}  // namespace vellmora::commands::testing
