// The desktop side against a running stand-in core: starting the engine
// through the management process, re-applying settings with rollback, the
// controller operations and the delay tests.

#include "engine/controller.hpp"
#include "engine/delay.hpp"
#include "engine/engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/clock.hpp"
#include "base/http.hpp"
#include "context/build_settings.hpp"
#include "engine/core_config.hpp"
#include "engine/host.hpp"
#include "integration/engine_host/standin.hpp"

namespace vellmora::engine {
namespace {

using namespace std::chrono_literals;
using testing::StandinHome;
namespace fs = std::filesystem;

// Names and order here carry the tests. "US/3" holds a slash and "Media Group" a space, so both
// must be encoded in controller paths. HK-1 comes first and is therefore the default global
// target. PROXY is listed before Media Group, so a sorted view can be told from the subscription's
// order. Media Group lacks US/3, which one mode switch below depends on.
constexpr std::string_view kSubscription =
    "proxies:\n"
    "  - {name: HK-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-2, type: trojan, server: 127.0.0.1, port: 2, password: x}\n"
    "  - {name: \"US/3\", type: trojan, server: 127.0.0.1, port: 3, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-1, JP-2, \"US/3\"]}\n"
    "  - {name: \"Media Group\", type: select, proxies: [JP-2, HK-1]}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,PROXY\n"
    "  - MATCH,PROXY\n";

class EngineControl : public ::testing::Test {
 protected:
  // Calling this again replaces the engine and its whole state, while the home folder and the
  // files in it stay. It also puts `options.executable` back to the real management executable.
  // The other options, such as `on_step`, survive and must be reassigned by the round that needs
  // new ones.
  void SetUp() override {
    engine =
        std::make_shared<SharedEngine>(load_settings_at_setup(home.data(), 3600, std::nullopt));
    EngineState& state = engine->state;
    state.core_config = std::string(kSubscription);
    state.core_binary = home.core();
    // The allowed rule targets are derived from the same text as the configuration, so the two
    // cannot disagree. A rejected subscription would make value() throw and fail the test here.
    state.routing.targets = check_subscription_config(kSubscription).value();
    options.executable = [] { return fs::path(testing::management_executable()); };
  }
  // The result is dropped because many tests arrive here with the engine already stopped or not
  // started at all.
  void TearDown() override { (void)stop_engine(engine->state); }
  EngineState& state() { return engine->state; }
  // The assertions inside return from this helper alone, not from the calling test. A caller that
  // must not go on after a failed start wraps the call in ASSERT_NO_FATAL_FAILURE.
  void start(RoutingSettings settings = {}) {
    auto started = apply_engine(settings, state(), std::nullopt, options);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(state().process);
  }
  // Asks the core itself instead of reading `nodes.routes`, because the routes of rule mode leave
  // GLOBAL out. The result is empty if the core lists no such group.
  std::string global_now() {
    auto groups = fetch_proxies(state().process->controller).value();
    for (const auto& g : groups)
      if (g.group == "GLOBAL") return g.selected;
    return "";
  }

  // Members are destroyed in reverse order, so the home folder outlives the engine that uses it.
  StandinHome home;
  std::shared_ptr<SharedEngine> engine;
  EngineStartOptions options;
};

TEST_F(EngineControl, StartsAVerifiedCoreAndShowsItsGroups) {
  start();
  const EngineState& s = state();
  EXPECT_EQ(s.routing.settings.mode, RoutingMode::rule);
  EXPECT_FALSE(s.nodes.error);
  // The core also lists GLOBAL, but in rule mode only the two groups of the subscription are
  // shown.
  ASSERT_EQ(s.nodes.routes.size(), 2u);
  // 'M' sorts before 'P', so Media Group leads although the subscription lists PROXY first.
  EXPECT_EQ(s.nodes.routes[0].group, "Media Group") << "byte order of the names";
  EXPECT_EQ(s.nodes.routes[1].group, "PROXY");
  EXPECT_EQ(s.nodes.routes[1].selected, "HK-1");
  EXPECT_EQ(s.nodes.routes[1].choices, (std::vector<std::string>{"HK-1", "JP-2", "US/3"}));
  EXPECT_TRUE(fs::exists(home.data() / "routing.json"));
  // `port` is the mixed port for traffic and `api` the controller's port; both are chosen for this
  // start and have to differ.
  EXPECT_NE(s.process->controller.port, s.process->controller.api);
  EXPECT_EQ(s.process->controller.secret.size(), 36u);
  EXPECT_EQ(global_now(), "HK-1") << "the first node is the global target";
  // Request counts cover the whole life of the home folder, so this says that a plain start sets
  // the global target exactly once.
  EXPECT_EQ(home.count_requests("PUT", "/proxies/GLOBAL"), 1u);
}

TEST_F(EngineControl, SelectionSendsTheGroupAsOneEncodedSegment) {
  start();
  const ControllerAccess access = state().process->controller;
  ASSERT_TRUE(select_group_node(access, "Media Group", "HK-1"));
  // The space has to arrive as %20. Further down, the slash of "no/such" arrives as %2F; sent raw
  // it would split the name into two path segments and address something else.
  EXPECT_EQ(home.count_requests("PUT", "/proxies/Media%20Group"), 1u);
  // An unknown node in a known group and an unknown group both come back as the same operation
  // failure, without telling which part was wrong.
  EXPECT_EQ(select_group_node(access, "PROXY", "nobody").error(), kControllerFailed);
  EXPECT_EQ(select_group_node(access, "no/such", "HK-1").error(), kControllerFailed);
  // A refused request is counted too, so the encoded path can be checked even though the selection
  // failed.
  EXPECT_EQ(home.count_requests("PUT", "/proxies/no%2Fsuch"), 1u);
  ControllerAccess wrong = access;
  wrong.secret = "wrong";
  EXPECT_EQ(fetch_proxies(wrong).error(), kControllerFailed) << "401 is an operation failure";
  // This access differs from the good one just in its controller port. With no core behind that
  // port there is no HTTP reply at all, which is reported differently from a reply with an error
  // status such as the 401 above.
  ControllerAccess closed = access;
  closed.api = testing::free_ports().api;
  EXPECT_EQ(fetch_proxies(closed).error(), kControllerNoAnswer);
}

TEST_F(EngineControl, ControllerRepliesMapToTheirMessages) {
  start();
  const ControllerAccess access = state().process->controller;
  struct Case {
    const char* name;
    const char* scenario;
    std::string_view error;
  };
  // Each row sets the reply to GET /proxies and the error expected for it. A reply that parses but
  // holds no object under "proxies" gives kRoutesInvalid, a body that is no JSON gives
  // kControllerBadReply, an error status gives kControllerFailed, and silence gives
  // kControllerNoAnswer.
  const Case cases[] = {
      {"204 has no proxies", R"({"status": {"/proxies": 204}})", kRoutesInvalid},
      {"empty 200 body", R"({"status": {"/proxies": {"status": 200, "body": ""}}})",
       kControllerBadReply},
      {"body not JSON", R"({"status": {"/proxies": {"status": 200, "body": "<html>"}}})",
       kControllerBadReply},
      {"proxies not an object",
       R"({"status": {"/proxies": {"status": 200, "body": "{\"proxies\":[]}"}}})", kRoutesInvalid},
      {"server error", R"({"status": {"/proxies": 503}})", kControllerFailed},
      {"no answer within 3 s", R"({"hang": ["/proxies"]})", kControllerNoAnswer},
  };
  for (const auto& c : cases) {
    // The scenario changes under a core that is already running, so one start serves all the rows.
    home.scenario(c.scenario);
    const auto before = std::chrono::steady_clock::now();
    auto result = fetch_proxies(access);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // The bound matters for the hanging row: the client gives up after 3 s, which leaves one
    // second for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s) << c.name;
  }
  // Back to ordinary replies, so that the selection below gets the core's normal 204. A 204 is a
  // success with a null value at this level; the first row above fails because fetch_proxies needs
  // an object and finds that null.
  home.scenario("{}");
  auto null_reply = controller_request(access, ControllerMethod::put, "/proxies/PROXY",
                                       boost::json::value(boost::json::object{{"name", "JP-2"}}));
  ASSERT_TRUE(null_reply);
  EXPECT_TRUE(null_reply->is_null()) << "204 counts as null";
}

TEST_F(EngineControl, ModeCheckOffersTheRoutesOfEachMode) {
  start();
  // Runs the check against the one running core while claiming a different mode for the engine, so
  // no reload is needed to try each of them.
  auto check = [&](RoutingMode mode) {
    EngineProcess view;  // only the controller and the mode are read
    view.controller = state().process->controller;
    view.routing.mode = mode;
    return verify_engine_mode(view);
  };
  auto rule = check(RoutingMode::rule).value();
  ASSERT_EQ(rule.size(), 2u);
  EXPECT_EQ(rule[0].group, "Media Group");
  EXPECT_EQ(rule[1].group, "PROXY");

  // This succeeds although the core runs rule mode: global routing is expressed through the
  // configuration and the GLOBAL group, not through the core's own mode.
  auto global = check(RoutingMode::global).value();
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].group, "GLOBAL");
  EXPECT_EQ(global[0].choices, (std::vector<std::string>{"HK-1", "JP-2", "US/3"}))
      << "DIRECT, REJECT and GLOBAL are not offered";

  // Taken before both direct checks, so the comparison below shows that neither the failing nor
  // the passing one fetched the routes.
  const auto proxies_before = home.count_requests("GET", "/proxies");
  // The core runs rule mode; a direct engine must see "direct".
  EXPECT_EQ(check(RoutingMode::direct).error(), kModeNotApplied);
  // Changes what the core reports about its mode, which is the value the check reads.
  home.scenario(R"({"report": {"mode": "direct"}})");
  EXPECT_TRUE(check(RoutingMode::direct).value().empty());
  EXPECT_EQ(home.count_requests("GET", "/proxies"), proxies_before) << "direct reads no routes";

  // Rule and global both expect the core to report "rule", and direct expects "direct". A core
  // reporting "global" therefore fits none of the three, not even the engine's global mode.
  home.scenario(R"({"report": {"mode": "global"}})");
  for (RoutingMode mode : {RoutingMode::rule, RoutingMode::global, RoutingMode::direct})
    EXPECT_EQ(check(mode).error(), kModeNotApplied) << routing_mode_name(mode);
}

TEST_F(EngineControl, ReloadKeepsOnlyChoicesThatStillExist) {
  start();
  const ControllerAccess access = state().process->controller;
  const RoutingSettings settings = state().routing.settings;
  // The text is built with the running core's own ports and secret, so `access` stays valid after
  // the reload.
  const std::string text =
      build_core_config(kSubscription, access.port, access.api, access.secret, settings).value();
  // The group and the selected node are filled in here and the choices left empty, because
  // membership is judged by the new configuration and not by what the earlier list said.
  const std::vector<GroupChoice> earlier = {
      {"GLOBAL", "US/3", {}},       // the global target comes from the settings
      {"PROXY", "Gone", {}},        // no longer a member
      {"Media Group", "HK-1", {}},  // kept
      {"Vanished", "HK-1", {}},     // no longer a group
  };
  // The start has already sent one selection, for GLOBAL. The prefix count therefore goes from 1
  // to 3 here: Media Group once, and GLOBAL once more. The counts for single groups need no
  // baseline, since the start touched none of them.
  const auto selections_before = home.count_requests("PUT", "/proxies/");
  ASSERT_TRUE(reload_engine_config(access, text, kSubscription, settings, earlier));
  EXPECT_EQ(home.count_requests("PUT", "/proxies/Media%20Group"), 1u);
  EXPECT_EQ(home.count_requests("PUT", "/proxies/PROXY"), 0u);
  EXPECT_EQ(home.count_requests("PUT", "/proxies/Vanished"), 0u);
  // One re-selection plus the global target of the final check.
  EXPECT_EQ(home.count_requests("PUT", "/proxies/") - selections_before, 2u);
  // The earlier list asked for US/3, so seeing HK-1 shows that its GLOBAL entry was passed over.
  EXPECT_EQ(global_now(), "HK-1") << "GLOBAL follows the settings, not the earlier choice";
}

// Routing saves and mode switches reload the core. Each reload starts every
// select group on the node chosen before it, so no connection is carried on
// another node, not even until the re-selection; the node list keeps the
// subscription's order although the core lists the chosen node first.
TEST_F(EngineControl, ReloadsNeverRunAGroupOnAnotherNode) {
  start();
  const ControllerAccess access = state().process->controller;
  // JP-2 is not the first member of PROXY. A reload that fell back to the default would move the
  // group to HK-1 and be noticed.
  ASSERT_TRUE(select_group_node(access, "PROXY", "JP-2"));
  const fs::path selections = home.data() / "standin-selections.jsonl";
  // The length of the log up to now. The move to JP-2 just made is a wanted change, so only what
  // is appended after this point is examined.
  const auto chosen_at = testing::slurp(selections).size();

  std::atomic<bool> polling = true;
  // Plain integers are enough: the poller alone writes them, and they are read after join(), which
  // orders the two threads.
  int polls = 0, elsewhere = 0;
  std::thread poller([&] {
    while (polling) {
      auto groups = fetch_proxies(access);
      // A poll without an answer says nothing about the selection, so it counts neither as a poll
      // nor as a deviation.
      if (!groups) continue;
      for (const auto& g : *groups)
        if (g.group == "PROXY") {
          ++polls;
          if (g.selected != "JP-2") ++elsewhere;
        }
    }
  });
  // Ten updates, each with its own rule from u0.example to u9.example, so no two of them ask for
  // the same settings.
  std::vector<RoutingSettings> updates(10);
  for (std::size_t i = 0; i < updates.size(); ++i)
    updates[i].rules.push_back(CustomRule{RuleKind::domain, "u" + std::to_string(i) + ".example", "PROXY"});
  updates[4].mode = RoutingMode::global;  // and back to rule with the next one
  for (const auto& update : updates) {
    // The group name tells a mode switch where the node is carried from and to. Update 4 takes
    // JP-2 from PROXY into GLOBAL, and update 5 hands it back to PROXY.
    auto applied = apply_engine(update, state(), std::string("PROXY"), options);
    ASSERT_TRUE(applied) << applied.error();
  }
  polling = false;
  poller.join();
  std::cout << "PROXY polled " << polls << " times during 10 reloads, " << elsewhere
            << " on another node than JP-2\n";

  // Every change of a selection the core made, not only those a poll caught.
  std::istringstream changes(testing::slurp(selections).substr(chosen_at));
  // The log holds one JSON object per line with the group and its node at that moment. It closes
  // the gap left by polling, which can miss a change that lasts less than one round trip.
  for (std::string line; std::getline(changes, line);) {
    const auto change = boost::json::parse(line).as_object();
    if (change.at("group").as_string() == "PROXY" && change.at("now").as_string() != "JP-2")
      ADD_FAILURE() << "PROXY ran on another node: " << line;
  }
  EXPECT_EQ(elsewhere, 0);
  // Each update must have caused exactly one reload; fewer would mean that the observation above
  // covered less than it claims.
  EXPECT_EQ(home.count_requests("PUT", "/configs"), 10u);

  auto proxy = std::find_if(state().nodes.routes.begin(), state().nodes.routes.end(),
                            [](const GroupChoice& g) { return g.group == "PROXY"; });
  ASSERT_NE(proxy, state().nodes.routes.end());
  EXPECT_EQ(proxy->selected, "JP-2");
  EXPECT_EQ(proxy->choices, (std::vector<std::string>{"HK-1", "JP-2", "US/3"}))
      << "the node list shows the subscription's order";
  // The same group is read from the core directly, where the chosen node leads. Together with the
  // check above, this shows that the order is put back on the desktop side.
  auto core_order = fetch_proxies(access).value();
  auto core_proxy = std::find_if(core_order.begin(), core_order.end(),
                                 [](const GroupChoice& g) { return g.group == "PROXY"; });
  EXPECT_EQ(core_proxy->choices.front(), "JP-2") << "the core was sent the chosen node first";
}

TEST_F(EngineControl, ModeSwitchCarriesTheNodeBothWays) {
  start();
  ASSERT_TRUE(select_group_node(state().process->controller, "PROXY", "US/3"));

  RoutingSettings global;
  // No global target is set here on purpose: it has to be filled in from the node PROXY uses at
  // the moment of the switch, US/3.
  global.mode = RoutingMode::global;
  auto to_global = apply_engine(global, state(), std::string("PROXY"), options);
  ASSERT_TRUE(to_global) << to_global.error();
  EXPECT_EQ(state().routing.settings.global_target, "US/3");
  EXPECT_EQ(global_now(), "US/3");
  // In global mode GLOBAL is the one route offered, and the groups of the subscription disappear
  // from the list.
  ASSERT_EQ(state().nodes.routes.size(), 1u);
  EXPECT_EQ(state().nodes.routes[0].group, "GLOBAL");
  EXPECT_EQ(state().nodes.routes[0].choices, (std::vector<std::string>{"HK-1", "JP-2", "US/3"}))
      << "the global target leads GLOBAL in the core, not in the node list";

  // The node is changed while global mode is active, so the way back must carry JP-2 and not the
  // US/3 that PROXY had before.
  ASSERT_TRUE(select_group_node(state().process->controller, "GLOBAL", "JP-2"));
  RoutingSettings rule;
  auto to_rule = apply_engine(rule, state(), std::string("PROXY"), options);
  ASSERT_TRUE(to_rule) << to_rule.error();
  auto proxy = std::find_if(state().nodes.routes.begin(), state().nodes.routes.end(),
                            [](const GroupChoice& g) { return g.group == "PROXY"; });
  ASSERT_NE(proxy, state().nodes.routes.end());
  EXPECT_EQ(proxy->selected, "JP-2") << "the node GLOBAL used becomes the rule group's choice";
  EXPECT_EQ(proxy->choices, (std::vector<std::string>{"HK-1", "JP-2", "US/3"}))
      << "the members keep the subscription's order through both reloads";
  // Compares addresses, not contents: two equal strings at different places would fail.
  EXPECT_EQ(&*state().process->core_config, &*state().core_config)
      << "the running engine holds the subscription's text itself, not a copy of it";
}

TEST_F(EngineControl, LeavingGlobalForAGroupWithoutTheNodeChangesNothing) {
  RoutingSettings global;
  global.mode = RoutingMode::global;
  // US/3 is a member of PROXY but not of Media Group, whose members are JP-2 and HK-1. Leaving
  // global mode for Media Group therefore has no node to hand over.
  global.global_target = "US/3";
  start(global);
  // Read after the start, so the comparison below covers just the refused switch.
  const auto reloads = home.count_requests("PUT", "/configs");
  const RoutingSettings before = state().routing.settings;
  auto result = apply_engine(RoutingSettings{}, state(), std::string("Media Group"), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前分流组不包含已选节点，请先在全局模式选择该组支持的节点");
  EXPECT_EQ(home.count_requests("PUT", "/configs"), reloads) << "nothing was reloaded";
  // The settings exist twice, in the engine state and in the record of the running process. Both
  // must be unchanged, or later steps would work from different ideas of what the core runs.
  EXPECT_EQ(state().routing.settings, before);
  EXPECT_EQ(state().process->routing, before);
}

TEST_F(EngineControl, FailedReloadIsRolledBack) {
  start();
  // A choice other than the default makes a rollback that forgets selections visible, as the group
  // would be back on HK-1.
  ASSERT_TRUE(select_group_node(state().process->controller, "PROXY", "JP-2"));
  const RoutingSettings before = state().routing.settings;
  // Holds the routing settings of the process record, to be compared after the rollback.
  const auto reloads = state().process->routing;
  // The first start loads its configuration without PUT /configs, so reload 1 is the update and
  // reload 2 the rollback. Only the update fails here; the next test lets both fail.
  home.scenario(R"({"fail_reloads": [1]})");

  RoutingSettings changed;
  changed.rules.push_back(CustomRule{RuleKind::domain_suffix, "example.org", "PROXY"});
  auto result = apply_engine(changed, state(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kControllerFailed);
  EXPECT_EQ(home.count_requests("PUT", "/configs"), 2u) << "the update, then the rollback";
  ASSERT_TRUE(state().process);
  EXPECT_EQ(state().process->routing, reloads) << "the process keeps its old settings";
  EXPECT_EQ(state().routing.settings, before);
  // Read from the core, because the rollback has to restore the running selection and not just the
  // desktop side's record of it.
  auto proxy = fetch_proxies(state().process->controller).value();
  auto group = std::find_if(proxy.begin(), proxy.end(),
                            [](const GroupChoice& g) { return g.group == "PROXY"; });
  EXPECT_EQ(group->selected, "JP-2") << "the rollback keeps the choice";
}

TEST_F(EngineControl, FailedRollbackStopsTheManagementProcess) {
  start();
  // With the update and the rollback both refused, it is no longer known which configuration the
  // core holds, so the engine is stopped instead of being left in that state.
  home.scenario(R"({"fail_reloads": [1, 2]})");
  RoutingSettings changed;
  changed.rules.push_back(CustomRule{RuleKind::domain, "a.example", "PROXY"});
  auto result = apply_engine(changed, state(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kUpdateAndRollbackFailed);
  ASSERT_TRUE(state().process) << "the record stays until the next exit check";
  // Two answers in one: the outer value says that the query worked, the inner one that the process
  // has ended.
  auto ended = state().process->child->try_wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << "the management process was stopped and waited for";
  EXPECT_FALSE(home.core_running());
  // The exit check is what clears the record and puts the reason into the node view. Until it
  // runs, the state still shows a process.
  check_engine_exited(state());
  EXPECT_FALSE(state().process);
  EXPECT_EQ(state().nodes.error, kNodesComponentExited);
}

TEST_F(EngineControl, FailedStartReportsTheManagementProcessMessage) {
  home.scenario(R"({"always_401": true})");
  // The core rejects every request, so the management process gives up and its own message has to
  // reach the caller unchanged.
  auto result = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "本地连接组件鉴权失败，请重新启动客户端");
  EXPECT_FALSE(state().process);
  EXPECT_FALSE(home.core_running());
  EXPECT_FALSE(fs::exists(home.runtime())) << "the core ran: the management process removed it";
}

// A loopback TCP port held by someone else: bound, not listening, without
// SO_REUSEADDR, as an outgoing connection or another program's socket.
platform::UniqueFd hold_port(std::uint16_t port) {
  // The caller owns the returned descriptor, and the port stays taken as long as it is open. Port
  // 0 lets the system pick a free port, which the churn further down uses.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On failure the descriptor is closed and returned invalid, so callers tell success by valid().
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// The port after `key: ` (and an optional quote and "127.0.0.1:") in
// runtime.yaml.
std::uint16_t runtime_port(const fs::path& runtime, std::string_view key) {
  const std::string text = testing::slurp(runtime);
  std::size_t at = text.find(std::string(key) + ": ");
  // A key that is not in the file gives 0, which is no usable port number.
  if (at == std::string::npos) return 0;
  at += key.size() + 2;
  if (text[at] == '"' || text[at] == '\'') ++at;
  if (text.compare(at, 10, "127.0.0.1:") == 0) at += 10;
  return static_cast<std::uint16_t>(std::stoul(text.substr(at)));
}

// Another program takes a chosen port right after the engine released it,
// before the core binds it: the core runs without that listener, and the
// start is made again with fresh ports. A core that fails for any other
// reason ends the start at once with its own message, and a port that is
// never bound ends it after a few attempts.
TEST_F(EngineControl, APortTakenBeforeTheCoreBindsItStartsAgainWithFreshPorts) {
  const std::vector<std::vector<std::string_view>> takings = {
      {"mixed-port"}, {"external-controller"}, {"mixed-port", "external-controller"}};
  for (const auto& keys : takings) {
    SCOPED_TRACE(keys.size() == 2 ? "both" : keys[0]);
    std::vector<platform::UniqueFd> held;
    std::vector<std::uint16_t> taken;
    int spawns = 0;
    // The hook captures this round's locals by reference, so it is assigned anew before another
    // start uses it.
    options.on_step = [&](std::string_view step, int) {
      if (step == "spawned") ++spawns;
      // At this step the chosen ports stand in runtime.yaml and the core has not bound them yet.
      // The check on `held` limits the taking to the first attempt, so the second one finds its
      // fresh ports free.
      if (step != "runtime_written" || !held.empty()) return;
      for (std::string_view key : keys) {
        taken.push_back(runtime_port(home.runtime(), key));
        held.push_back(hold_port(taken.back()));
      }
    };
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(held.size(), keys.size());
    for (const auto& fd : held) EXPECT_TRUE(fd.valid()) << "the port could not be taken";
    // One core for the attempt that lost its port and one for the attempt that worked.
    EXPECT_EQ(spawns, 2);
    const ControllerAccess& access = state().process->controller;
    // "mixed-port" in the file corresponds to `port` and "external-controller" to `api`. The port
    // in use now must not be the one that is still held.
    for (std::size_t k = 0; k < keys.size(); ++k)
      EXPECT_NE(keys[k] == "mixed-port" ? access.port : access.api, taken[k]);
    EXPECT_EQ(global_now(), "HK-1") << "the second core is the one in use";
    // The two starts are counted by the engine's own steps above, not by the
    // cores' records: on a loaded machine the first core can be stopped
    // before its interpreter reaches the line that records it. Every core
    // that did record itself must be gone after the stop.
    EXPECT_FALSE(home.core_pids().empty());
    ASSERT_TRUE(stop_engine(state()));
    EXPECT_FALSE(home.core_running()) << "the first core is left running";
    // The next round gets a new engine state. The old one is stopped first, because TearDown sees
    // only the last engine.
    SetUp();
    // The record of started cores is emptied, so the next round's check speaks about its own cores
    // alone.
    fs::remove(home.data() / "standin-pids");
  }

  struct Case {
    const char* name;
    const char* scenario;
    std::string message;
    int spawns;
  };
  // The last number is the count of cores expected. The first two failures are not about ports and
  // end after a single core. The third looks like a port clash each time, so it is tried five
  // times before the message is given.
  const Case cases[] = {
      {"a core that cannot load its file", R"({"refuse_start": true})",
       "内核未能加载配置，请检查线路配置或重新连接", 1},
      {"a core that is refused by its controller", R"({"always_401": true})",
       "本地连接组件鉴权失败，请重新启动客户端", 1},
      {"a mixed port that is never bound", R"({"report": {"mixed_port": 0}})",
       "本地端口被其他程序占用，请重新连接", 5},
  };
  for (const auto& c : cases) {
    home.scenario(c.scenario);
    int spawns = 0;
    options.on_step = [&](std::string_view step, int) {
      if (step == "spawned") ++spawns;
    };
    // A failed start leaves no process behind, so the rows can follow one another without a stop
    // or a new SetUp.
    auto result = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(spawns, c.spawns) << c.name;
    EXPECT_FALSE(home.core_running()) << c.name;
  }
}

// Another program listening on a loopback port: it answers every request
// with `reply` (closing the connection), or, with an empty reply, accepts
// and never says anything.
class ForeignListener {
 public:
  // The socket is bound and listening before the constructor returns, so a connection made right
  // afterwards is queued even if the thread has not run yet. A failed bind or listen leaves
  // listening() false.
  ForeignListener(std::uint16_t port, std::string reply) : reply_(std::move(reply)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Lets the bind succeed although earlier connections on this port are still in TIME_WAIT.
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 64) != 0)
      listener_.reset();
    if (listener_.valid()) thread_ = std::thread([this] { serve(); });
  }
  ~ForeignListener() {
    // Without a listener no thread was started, and joining one that does not exist would throw.
    if (!listener_.valid()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The shutdown above wakes the blocked accept4, which then fails and ends the loop. The
    // descriptor is closed after the join, when the members are destroyed, so the thread cannot be
    // left using a number that has been given to another file.
    thread_.join();
  }
  bool listening() const { return listener_.valid(); }

 private:
  void serve() {
    for (;;) {
      platform::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) return;  // shut down
      if (reply_.empty()) {
        // Keeping the descriptor holds the connection open. If it were closed here, the client
        // would see an end of stream at once instead of silence.
        silent_.push_back(std::move(connection));
        continue;
      }
      std::string head;
      char buf[4096];
      // The request head may arrive in several pieces, so reading goes on to the blank line that
      // ends it. If the client closes or the read fails first, the reply is still attempted. The
      // connection closes when this round of the loop ends.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)platform::write_all(connection.get(), reply_);
    }
  }

  std::string reply_;
  platform::UniqueFd listener_;
  std::vector<platform::UniqueFd> silent_;
  std::thread thread_;
};

// A program that listens on the chosen controller port before the core can
// bind it is not the core, whatever it answers: the start is made again with
// fresh ports, as for a port held without listening.
TEST_F(EngineControl, AnotherProgramOnTheControllerPortStartsAgainWithFreshPorts) {
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"answers 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"accepts and says nothing", ""},
      {"answers 401",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 27\r\n"
       "Connection: close\r\n\r\n{\"message\":\"Unauthorized\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ForeignListener> foreign;
    std::uint16_t taken = 0;
    int spawns = 0;
    options.on_step = [&](std::string_view step, int) {
      if (step == "spawned") ++spawns;
      // The listener is set up once, during the first attempt, and stays there until the round
      // ends. The second attempt therefore has to use another port.
      if (step != "runtime_written" || foreign) return;
      taken = runtime_port(home.runtime(), "external-controller");
      foreign.emplace(taken, c.reply);
    };
    const auto began = std::chrono::steady_clock::now();
    auto started = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "controller port taken by a program that " << c.name << ": "
              << (started ? std::string("started") : started.error()) << " after " << took.count() << " ms, "
              << spawns << " cores\n";
    ASSERT_TRUE(foreign && foreign->listening()) << "the port could not be taken";
    EXPECT_TRUE(started) << started.error();
    // A failed start is reported without leaving the test, so the clean-up below runs and the
    // remaining rows are still tried.
    if (started) {
      EXPECT_EQ(spawns, 2);
      EXPECT_NE(state().process->controller.api, taken);
      EXPECT_EQ(global_now(), "HK-1") << "the second core is the one in use";
    }
    ASSERT_TRUE(stop_engine(state()));
    EXPECT_FALSE(home.core_running()) << "the first core is left running";
    SetUp();
    fs::remove(home.data() / "standin-pids");
  }
}

// Management processes that each report a port clash: the attempts share the
// first one's readiness limit (each is handed what is left of it) and none
// begins once it has passed.
TEST_F(EngineControl, StartsMadeAgainShareOneReadinessLimit) {
  const fs::path script = home.root() / "manager-clash";
  const fs::path launches = home.root() / "launches";
  // The script notes the launch line it was given, reports the port clash and closes its output.
  // It then waits for the stop line, so it is still alive when the desktop side ends it.
  testing::spit(script, "#!/bin/sh\nread launch\necho \"$launch\" >> " + launches.string() +
                            "\nprintf '{\"error\":\"" + std::string(kHostPortTaken) +
                            "\"}\\n'\nexec 1>&-\nread stop\nexit 0\n");
  fs::permissions(script, fs::perms::owner_all);
  options.executable = [script]() -> std::expected<fs::path, std::string> { return script; };
  VirtualClock clock;
  // Time passes just when the hook advances this clock, so the limit can run out without any
  // waiting. The clock has to live as long as the start that uses it.
  options.clock = &clock;
  // Each attempt takes 15 s of the limit's 35.
  options.on_step = [&](std::string_view step, int) {
    if (step == "spawned") clock.advance(15s);
  };
  // The first attempt begins at 0 s with all 35 s. The second begins at 15 s with 20 s left and
  // the third at 30 s with 5 s left. After that the clock shows 45 s, past the limit, so there is
  // no fourth.
  auto result = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kHostPortTaken);
  std::vector<std::uint64_t> limits;
  std::istringstream lines(testing::slurp(launches));
  for (std::string line; std::getline(lines, line);) {
    const auto launch = boost::json::parse(line).as_object();
    // A launch line without the member is written down as 0, to keep one entry per attempt.
    limits.push_back(launch.contains("limit_ms") ? launch.at("limit_ms").to_number<std::uint64_t>() : 0);
  }
  EXPECT_EQ(limits, (std::vector<std::uint64_t>{0, 20'000, 5'000}))
      << "the first attempt has the whole limit (no member), the others what is left";
}

// Another program on the machine binding ephemeral loopback ports all the
// time: up to 1,000 held at once, the oldest given up for a new one about
// every millisecond, so any port the engine chooses may be taken before the
// core binds it.
class PortChurn {
 public:
  static constexpr std::size_t kHeld = 1000;
  static constexpr auto kPause = 1ms;
  PortChurn() {
    thread_ = std::thread([this] {
      // Owned by the thread itself, so nothing is shared but the stop flag, and all the ports are
      // given up when the thread ends.
      std::deque<platform::UniqueFd> held;
      while (!stop_) {
        // The oldest socket goes before a new one is added, which keeps the number at 1,000 or
        // below. With a pause of at least 1 ms after each bind, it takes a second or more to fill
        // up.
        if (held.size() >= kHeld) held.pop_front();
        if (auto fd = hold_port(0); fd.valid()) held.push_back(std::move(fd));
        std::this_thread::sleep_for(kPause);
      }
    });
  }
  ~PortChurn() {
    // The flag is looked at once per round, so the join waits for about one pause at most.
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST_F(EngineControl, SixtyStartsBesideAChurnOfPortBindsAllSucceed) {
  PortChurn churn;
  int failures = 0, spawns = 0;
  std::string last_error;
  options.on_step = [&](std::string_view step, int) {
    if (step == "spawned") ++spawns;
  };
  for (int i = 0; i < 60; ++i) {
    // A failed start is counted and the loop goes on, so the test reports how often it happened
    // along with the last message.
    auto started = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
    if (!started) {
      ++failures;
      last_error = started.error();
    }
    (void)stop_engine(state());
    SetUp();
  }
  EXPECT_EQ(failures, 0) << last_error;
  // A number of cores above 60 shows how many attempts lost a port and were made again.
  std::cout << "60 starts: " << failures << " failed, " << spawns << " cores started\n";
}

// Management processes that read the launch line, answer one scripted line,
// close their output and end once told to stop (or at end of input). The
// desktop side has no time limit of its own on the status line.
TEST_F(EngineControl, OnlyReadyTrueIsReady) {
  struct Case {
    const char* name;
    const char* answer;  // printf format of the status line
    std::string_view error;
  };
  // The answers are printf formats inside single quotes. The `\n` reaches the shell as two
  // characters and printf turns it into the line end. An answer must therefore hold no percent
  // sign and no single quote.
  const Case cases[] = {
      {"error text", R"({"error":"内核配置加载超时，请检查线路配置或安全软件"}\n)",
       "内核配置加载超时，请检查线路配置或安全软件"},
      {"ready false", R"({"ready":false}\n)", kCoreStartFailed},
      {"ready as a string", R"({"ready":"true"}\n)", kCoreStartFailed},
      {"error not a string", R"({"error":42}\n)", kCoreStartFailed},
      {"not JSON", "ready\\n", kCoreStartFailed},
      {"empty line", "\\n", kCoreStartFailed},
      {"end of output", "", kCoreStartFailed},
  };
  // Each row has its own script and stop file, so a file written for one row cannot satisfy the
  // check of the next.
  int index = 0;
  for (const auto& c : cases) {
    const fs::path script = home.root() / ("manager-" + std::to_string(index++));
    // After its answer the script closes its output, waits for one line on its input and writes
    // that line to the stop file. In the last row printf prints nothing, so the reader meets the
    // end of output without a status line.
    testing::spit(script, "#!/bin/sh\nread launch\nprintf '" + std::string(c.answer) +
                              "'\nexec 1>&-\nread stop\necho \"$stop\" > " + script.string() +
                              ".stop\nexit 0\n");
    fs::permissions(script, fs::perms::owner_all);
    options.executable = [script]() -> std::expected<fs::path, std::string> { return script; };
    auto result = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_FALSE(state().process) << c.name;
    // Had the input merely been closed, `read` would have left an empty value and the file would
    // hold a bare line end. The word proves that a stop was sent, and finding it now proves that
    // the script was waited for.
    EXPECT_EQ(testing::slurp(script.string() + ".stop"), "stop\n")
        << c.name << ": told to stop and waited for";
    EXPECT_TRUE(fs::exists(home.runtime())) << c.name << ": the desktop side leaves runtime.yaml";
  }
}

TEST_F(EngineControl, NothingToStartOnlySavesTheSettings) {
  // Without a configuration text there is no engine to start, and applying comes down to saving
  // the settings.
  state().core_config.reset();
  // An old error and a failed load are put in place first, so the checks below show that a
  // successful save clears both.
  state().routing.error = "旧的错误";
  state().routing.load_failed = true;
  RoutingSettings settings;
  settings.mode = RoutingMode::direct;
  ASSERT_TRUE(apply_engine(settings, state(), std::nullopt, options));
  EXPECT_FALSE(state().process);
  EXPECT_EQ(state().routing.settings.mode, RoutingMode::direct);
  EXPECT_FALSE(state().routing.error);
  EXPECT_FALSE(state().routing.load_failed);
  EXPECT_NE(testing::slurp(home.data() / "routing.json").find("\"direct\""), std::string::npos);
  EXPECT_TRUE(home.core_pids().empty());
}

// "routing.json" made unwritable structurally: a non-empty folder in its place.
void block_routing_file(const fs::path& data) {
  // The error is ignored because the file may not exist yet, which is fine here.
  std::error_code ec;
  fs::remove(data / "routing.json", ec);
  // A file cannot be written over or renamed onto a folder with content. This also holds when the
  // tests run as root, where permission bits would not stop the write.
  fs::create_directories(data / "routing.json" / "inside");
}

TEST_F(EngineControl, SaveFailureAfterAFreshStartStopsTheNewEngine) {
  // Blocked before the start, so the core comes up normally and it is the save at the end that
  // fails.
  block_routing_file(home.data());
  auto result = apply_engine(RoutingSettings{}, state(), std::nullopt, options);
  ASSERT_FALSE(result);
  EXPECT_FALSE(state().process);
  // Cores recorded but none running means that the failure came after the start and that the new
  // engine was taken down again.
  EXPECT_FALSE(home.core_pids().empty()) << "the engine had started";
  EXPECT_FALSE(home.core_running());
}

TEST_F(EngineControl, SaveFailureOnARunningEngineRestoresTheOldConfiguration) {
  start();
  const RoutingSettings before = state().routing.settings;
  const auto routes = state().nodes.routes;
  // Blocked only now, because the start above saves its settings as well and has to succeed.
  block_routing_file(home.data());
  RoutingSettings changed;
  changed.rules.push_back(CustomRule{RuleKind::domain, "b.example", "PROXY"});
  auto result = apply_engine(changed, state(), std::nullopt, options);
  ASSERT_FALSE(result);
  ASSERT_TRUE(state().process);
  EXPECT_EQ(state().process->routing, before);
  EXPECT_EQ(state().routing.settings, before);
  EXPECT_EQ(state().nodes.routes, routes);
  // The new configuration was already loaded when the save failed, so a second reload is needed to
  // bring back the old one.
  EXPECT_EQ(home.count_requests("PUT", "/configs"), 2u) << "the update, then the old one again";
  // Compares the core itself with the old settings. The records checked above could be right while
  // the core still ran the new rules.
  EXPECT_TRUE(verify_engine_state(state().process->controller, *state().core_config, before));
}

TEST_F(EngineControl, DelayResultsPerNodeBehaviour) {
  start();
  // "delays" sets a behaviour per node: a number is the delay to answer with, a word picks a kind
  // of failure, and "raw" gives the body as it is sent.
  home.scenario(R"({"delays": {"HK-1": 87, "JP-2": "timeout", "US/3": "error",
                  "DIRECT": "empty204", "REJECT": {"raw": "{\"delay\":12.5}"},
                  "PASS": {"raw": "{\"delay\":0}"}, "COMPATIBLE": "stall"}})");
  const ControllerAccess access = state().process->controller;
  struct Case {
    const char* node;
    // Holds the delay in milliseconds or the message. The expected values are spelled with their
    // exact types, so that the variant picks the intended alternative.
    std::variant<std::uint64_t, std::string> outcome;
  };
  // The odd rows are REJECT and PASS. Both answer with well-formed JSON, but 12.5 is no whole
  // number and 0 is no delay, so both count as unreachable. An empty or broken-off reply is a bad
  // reply instead.
  const Case cases[] = {
      {"HK-1", std::uint64_t{87}},
      {"JP-2", std::string(kDelayTimeout)},
      {"US/3", std::string(kDelayUnreachable)},
      {"DIRECT", std::string(kDelayBadReply)},
      {"REJECT", std::string(kDelayUnreachable)},
      {"PASS", std::string(kDelayUnreachable)},
      {"COMPATIBLE", std::string(kDelayBadReply)},
      {"nobody", std::string(kDelayUnreachable)},
  };
  for (const auto& c : cases) {
    DelayResult result = probe_node_delay(access, c.node);
    EXPECT_EQ(result.name, c.node);
    EXPECT_EQ(result.outcome, c.outcome) << c.node;
  }
  // The slash in the node name and the colon and slashes of the test address all have to be
  // encoded. Left raw, the name would add a path segment.
  EXPECT_EQ(home.count_requests("GET", "/proxies/US%2F3/delay?url=https%3A%2F%2F"), 1u);
  // Kept apart from the table because it lasts until the client gives up.
  home.scenario(R"({"delays": {"HK-1": "hang"}})");
  EXPECT_EQ(probe_node_delay(access, "HK-1").outcome,
            (std::variant<std::uint64_t, std::string>(std::string(kDelayNoReply))));
}

TEST_F(EngineControl, DelayRunKeepsFourInFlightAndWritesEveryNode) {
  start();
  // Seven distinct names across the routes: more than four at a time.
  state().nodes.routes = {
      GroupChoice{"PROXY", "HK-1", {"HK-1", "JP-2", "US/3"}},
      GroupChoice{"X", "DIRECT", {"DIRECT", "REJECT", "PASS", "COMPATIBLE", "HK-1"}}};
  // Every answer takes long enough that the four probes overlap at the core
  // even when a loaded machine starts them far apart.
  home.scenario(R"({"delay_sleep_ms": 1500, "delays": {"JP-2": 120}})");
  // The run is created under the lock but used after it, hence the optional outside the block.
  std::optional<DelayRun> run;
  {
    std::lock_guard lock(engine->mutex);
    run = begin_delay_test(state()).value();
  }
  ASSERT_TRUE(run);
  // Called without the lock, because the run works on the same shared engine and takes the lock
  // itself to write results.
  test_all_nodes(engine, run->generation, run->names, run->controller);
  EXPECT_EQ(home.state().at("max_concurrent_delay").as_int64(), 4);
  // The probes after the first four go over the connections those opened.
  EXPECT_EQ(home.state().at("delay_requests").as_int64(), 7);
  EXPECT_EQ(home.state().at("delay_connections").as_int64(), 4);
  std::lock_guard lock(engine->mutex);
  EXPECT_FALSE(state().nodes.testing);
  // The two routes list eight choices, but HK-1 stands in both and is probed once, which makes
  // seven.
  ASSERT_EQ(state().nodes.delays.size(), 7u);
  EXPECT_EQ(state().nodes.delays.at("JP-2"), (NodeDelay{"ok", 120}));
  EXPECT_EQ(state().nodes.delays.at("HK-1"), (NodeDelay{"ok", 100}));
}

TEST_F(EngineControl, DelayRunWritesNothingAfterAStop) {
  start();
  // The answers are held back for 1.5 s, which leaves room to stop the engine while probes are
  // under way.
  home.scenario(R"({"delay_sleep_ms": 1500})");
  std::optional<DelayRun> run;
  {
    std::lock_guard lock(engine->mutex);
    run = begin_delay_test(state()).value();
  }
  ASSERT_TRUE(run);
  // The thread receives its own copies of the arguments, including the shared pointer, so the
  // engine stays alive for as long as the run needs it.
  std::thread runner(test_all_nodes, engine, run->generation, run->names, run->controller);
  // Stop once the first probes are at the core, with their answers to come.
  const auto probing = [&] {
    const auto counters = home.state();
    // The counter may not exist until the first delay request has arrived, so its absence reads as
    // "not yet".
    const auto* sent = counters.if_contains("delay_requests");
    return sent && sent->is_int64() && sent->as_int64() > 0;
  };
  // Waits up to 400 times 25 ms, that is 10 s, and goes on as soon as a probe has been seen.
  for (int i = 0; i < 400 && !probing(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(probing()) << "no probe reached the core";
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(engine->mutex);
    ASSERT_TRUE(stop_engine(state()));
    // Read under the same lock as the stop, so no write of the run can fall between the two. Any
    // later change of the revision would be caught below.
    revision = state().nodes.revision;
  }
  runner.join();
  std::lock_guard lock(engine->mutex);
  EXPECT_FALSE(state().nodes.testing);
  EXPECT_TRUE(state().nodes.delays.empty());
  EXPECT_EQ(state().nodes.revision, revision) << "the superseded run changed the view";
}

}  // namespace
}  // namespace vellmora::engine

namespace vellmora::engine {
namespace {

// The stand-in's mixed port as the line check uses it: CONNECT to the check
// host ends in a TLS server answering 204; a tunnel to another target just
// closes, an absolute-form request to one gets 502.
TEST_F(EngineControl, MixedPortAnswersTheCheckHostOnly) {
  const fs::path cert = home.root() / "check.crt";
  const fs::path key = home.root() / "check.key";
  const std::string check_url(build_settings::connectivity_check_url);
  const std::string host = check_url.substr(8, check_url.find('/', 8) - 8);
  // The certificate is self-signed and names the check host, both as subject and as alternative
  // name. The client below accepts it because the same file is given to it as its CA file.
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + host +
      " -addext subjectAltName=DNS:" + host + " -keyout " + key.string() + " -out " +
      cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Set before the start, so the certificate is in place when the core comes up.
  home.scenario("{\"tls_cert\": \"" + cert.string() + "\", \"tls_key\": \"" + key.string() + "\"}");
  start();

  http::ClientOptions through;
  // Requests go through the core's mixed port as an HTTP proxy. An https address then becomes a
  // CONNECT tunnel, and an http address is sent to the proxy in absolute form.
  through.proxy = "http://127.0.0.1:" + std::to_string(state().process->controller.port);
  through.ca_file = cert.string();
  through.total_timeout = 5000ms;
  auto client = http::make_client(through).value();
  http::Request request;
  request.url = check_url;
  auto reply = client.send(request);
  ASSERT_TRUE(reply) << "no answer through the mixed port";
  EXPECT_EQ(reply->status, 204);

  request.url = "http://" + host + "/generate_204";
  reply = client.send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 204) << "absolute-form request";

  // Names under .invalid are reserved and do not resolve, so this target cannot be reached on any
  // machine.
  request.url = "https://elsewhere.invalid/";
  EXPECT_FALSE(client.send(request)) << "an unreachable target just closes";

  request.url = "http://elsewhere.invalid/";
  reply = client.send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502) << "absolute-form request to another host";

  // The record says who answered each connection (the readiness probe's,
  // which sends nothing, is left out): what a failed check is read from.
  std::vector<boost::json::object> records;
  std::istringstream lines(testing::slurp(home.data() / "standin-mixed.jsonl"));
  for (std::string line; std::getline(lines, line);)
    records.push_back(boost::json::parse(line).as_object());
  // Four requests were sent and each has its own record, in the order of sending, so the index
  // below matches the request.
  ASSERT_EQ(records.size(), 4u) << testing::slurp(home.data() / "standin-mixed.jsonl");
  const std::string tunnel = "CONNECT " + host + ":443 HTTP/1.1";
  EXPECT_EQ(records[0].at("request").as_string(), tunnel);
  EXPECT_EQ(records[0].at("answer").to_number<int>(), 200);
  // "answer" is what the proxy said to the CONNECT, and "tunnel" tells how the tunnel ended. It is
  // a number when the TLS server inside replied and a text when the tunnel was just closed.
  EXPECT_EQ(records[0].at("tunnel").to_number<int>(), 204) << "the check host's own answer";
  EXPECT_EQ(records[1].at("answer").to_number<int>(), 204);
  EXPECT_EQ(records[2].at("request").as_string(), "CONNECT elsewhere.invalid:443 HTTP/1.1");
  EXPECT_EQ(records[2].at("tunnel").as_string(), "closed: not the check host");
  EXPECT_EQ(records[3].at("answer").to_number<int>(), 502);
  for (const auto& record : records)
    EXPECT_EQ(record.at("port").to_number<int>(), state().process->controller.port);
}

TEST_F(EngineControl, DelayRunCountsAnAbandonedProbeOnlyUntilTheClientGivesUp) {
  start();
  // HK-1 never answers and is dropped at the client's 6-second limit while
  // three slow probes are in flight; the probe started then is the fourth,
  // not a fifth beside the abandoned one.
  home.scenario(R"({"delay_sleep_ms": 3500, "delays": {"HK-1": "hang"}})");
  // Eight names given directly instead of the run's own list. At 0 s the first four start. At 3.5
  // s three of them finish and REJECT, PASS and COMPATIBLE follow. At 6 s HK-1 is dropped and
  // PROXY takes its place.
  const std::vector<std::string> names = {"HK-1",   "JP-2", "US/3",       "DIRECT",
                                          "REJECT", "PASS", "COMPATIBLE", "PROXY"};
  std::uint64_t generation = 0;
  std::optional<ControllerAccess> controller;
  {
    std::lock_guard lock(engine->mutex);
    auto run = begin_delay_test(state()).value();
    ASSERT_TRUE(run);
    // The run supplies the generation and the controller. The generation must be the current one,
    // since a superseded run writes no results.
    generation = run->generation;
    controller = run->controller;
  }
  test_all_nodes(engine, generation, names, *controller);
  EXPECT_EQ(home.state().at("delay_requests").as_int64(), 8);
  EXPECT_EQ(home.state().at("max_concurrent_delay").as_int64(), 4);
  std::lock_guard lock(engine->mutex);
  // The abandoned probe is written down like any other result, so the node does not stay without
  // an entry.
  EXPECT_EQ(state().nodes.delays.at("HK-1").status, kDelayNoReply);
  EXPECT_EQ(state().nodes.delays.at("JP-2"), (NodeDelay{"ok", 100}));
}

}  // namespace
}  // namespace vellmora::engine
