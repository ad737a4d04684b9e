// The engine with the real proxy core as its core: a runtime.yaml built from
// a realistic subscription is loaded, the controller operations read back
// as the client expects, delay tests measure through nodes that really
// serve, the shipped GeoIP data routes a request, and the core ends with
// its management process however that ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "base/http.hpp"
#include "engine/controller.hpp"
#include "engine/core_config.hpp"
#include "engine/delay.hpp"
#include "engine/engine.hpp"
#include "engine/host.hpp"
#include "realcore/engine_core/realcore.hpp"

namespace vellmora::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::RealCoreHome;
using testing::Upstreams;

const std::string kHk = "🇭🇰 香港 01";
const std::string kJp = "🇯🇵 日本 02";
const std::string kUs = "🇺🇸 美国 03 hang";
const std::string kSs = "SS 04";
const std::string kPick = "节点选择";
const std::string kMedia = "流媒体";

// A subscription as the service sends one: several protocols (the first
// three are SOCKS5 nodes our upstreams serve, the rest point at a closed
// port), select, url-test and fallback groups, domain, address and GEOIP
// rules, and a group that nests another. No group offers DIRECT: a delay
// test of it would leave loopback where the tests run without a network
// namespace of their own.
std::string subscription(const Upstreams& up, std::uint16_t closed) {
  const std::string c = std::to_string(closed);
  return "port: 7890\nallow-lan: true\nmode: Rule\nlog-level: info\nexternal-controller: 0.0.0.0:9090\n"
         "proxies:\n"
         "  - {name: \"" + kHk + "\", type: socks5, server: 127.0.0.1, port: " +
         std::to_string(up.port("A")) + "}\n"
         "  - {name: \"" + kJp + "\", type: socks5, server: 127.0.0.1, port: " +
         std::to_string(up.port("B")) + ", udp: true}\n"
         "  - {name: \"" + kUs + "\", type: socks5, server: 127.0.0.1, port: " +
         std::to_string(up.port("H")) + "}\n"
         "  - {name: \"" + kSs + "\", type: ss, server: 127.0.0.1, port: " + c +
         ", cipher: aes-128-gcm, password: \"p@ss\", udp: true}\n"
         "  - name: VMess 05\n    type: vmess\n    server: 127.0.0.1\n    port: " + c +
         "\n    uuid: 8a7c2f7e-9a5e-4c36-9f1b-6a0f3c4d2e11\n    alterId: 0\n    cipher: auto\n"
         "    network: ws\n    ws-opts: {path: /ws, headers: {Host: v.example}}\n"
         "  - {name: Trojan 06, type: trojan, server: 127.0.0.1, port: " + c +
         ", password: pw, sni: t.example, skip-cert-verify: true}\n"
         "  - {name: HTTP 07, type: http, server: 127.0.0.1, port: " + c + "}\n"
         "proxy-groups:\n"
         "  - {name: " + kPick + ", type: select, proxies: [\"" + kHk + "\", \"" + kJp + "\", \"" + kUs +
         "\", \"" + kSs + "\", VMess 05, Trojan 06, HTTP 07, 自动选择, 故障转移]}\n"
         "  - {name: 自动选择, type: url-test, proxies: [\"" + kHk + "\", \"" + kJp +
         "\"], url: \"https://www.gstatic.com/generate_204\", interval: 300}\n"
         "  - {name: 故障转移, type: fallback, proxies: [\"" + kJp + "\", \"" + kHk +
         "\"], url: \"https://www.gstatic.com/generate_204\", interval: 300}\n"
         "  - {name: " + kMedia + ", type: select, proxies: [\"" + kJp + "\", " + kPick + ", \"" + kHk + "\"]}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,media.example," + kMedia + "\n"
         "  - DOMAIN-KEYWORD,stream," + kMedia + "\n"
         "  - DOMAIN,direct.example,DIRECT\n"
         "  - IP-CIDR,203.0.113.0/24,REJECT,no-resolve\n"
         "  - GEOIP,JP," + kJp + ",no-resolve\n"
         "  - MATCH," + kPick + "\n";
}

// The custom rules of every kind, to nodes and to groups.
RoutingSettings custom_rules() {
  RoutingSettings settings;
  settings.rules = {
      CustomRule{RuleKind::domain, "custom.example", kJp},
      CustomRule{RuleKind::domain_suffix, "suffix.example", kMedia},
      CustomRule{RuleKind::ip_cidr, "198.51.100.0/24", kJp},
      CustomRule{RuleKind::ip_cidr6, "2001:db8::/32", kPick},
  };
  return settings;
}

const GroupChoice* route(const std::vector<GroupChoice>& routes, std::string_view group) {
  auto it = std::find_if(routes.begin(), routes.end(), [&](const GroupChoice& g) { return g.group == group; });
  return it == routes.end() ? nullptr : &*it;
}

class RealCoreEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.usable()) << "the real core (" << testing::kRealCore
                               << ") is built by scripts/setup, the build makes geoip.metadb,"
                                  " and openssl the test certificate";
    ASSERT_TRUE(up.up()) << "the upstream nodes did not start";
    text = subscription(up, testing::closed_port());
    engine = std::make_shared<SharedEngine>(load_settings_at_setup(home.data(), 3600, std::nullopt));
    prime();
    options.executable = [] { return fs::path(testing::management_executable()); };
  }
  void TearDown() override {
    if (engine) (void)stop_engine(state());
  }
  EngineState& state() { return engine->state; }
  // What a stop clears: the subscription and the core to start.
  void prime() {
    state().core_config = text;
    state().core_binary = testing::kRealCore;
    state().routing.targets = check_subscription_config(text).value();
  }
  const ControllerAccess& access() { return state().process->controller; }

  // A fresh start or a re-apply of the running engine; how long it took.
  Clock::duration apply(const RoutingSettings& settings, std::optional<std::string> group = std::nullopt) {
    const auto begun = Clock::now();
    auto applied = apply_engine(settings, state(), std::move(group), options);
    EXPECT_TRUE(applied) << applied.error();
    return Clock::now() - begun;
  }
  boost::json::object get(std::string_view path) {
    return controller_request(access(), ControllerMethod::get, path, std::nullopt).value().as_object();
  }
  std::vector<std::string> core_members(std::string_view group) {
    std::string path = "/proxies";
    append_path_segment(path, group);
    std::vector<std::string> out;
    const boost::json::object group_reply = get(path);
    for (const auto& m : group_reply.at("all").as_array()) out.emplace_back(m.as_string());
    return out;
  }

  RealCoreHome home;
  Upstreams up{home, {"serve:A", "serve:B", "hang:H"}};
  std::string text;
  std::shared_ptr<SharedEngine> engine;
  EngineStartOptions options;
};

// Each routing mode from a fresh start: the core accepts the file, the start
// answers ready, and the mode, the groups and the rules read back as built.
TEST_F(RealCoreEngine, EveryModeStartsAndReadsBackAsBuilt) {
  struct Case {
    const char* name;
    RoutingSettings settings;
    std::string mode;
    std::vector<std::string> groups;  // the node view's groups
  };
  RoutingSettings global;
  global.mode = RoutingMode::global;
  global.global_target = kJp;
  RoutingSettings direct = custom_rules();
  direct.mode = RoutingMode::direct;
  const Case cases[] = {
      {"rule", custom_rules(), "rule", {kMedia, kPick}},
      {"global", global, "rule", {"GLOBAL"}},
      {"direct", direct, "direct", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    prime();
    const auto took = apply(c.settings);
    ASSERT_TRUE(state().process);
    std::cout << "real core, " << c.name << " mode: ready after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    const std::string runtime = testing::slurp(home.runtime());
    const ExpectedCoreState expected = check_runtime_config(runtime).value();

    EXPECT_EQ(get("/configs").at("mode").as_string(), c.mode);
    EXPECT_EQ(get("/configs").at("mixed-port").as_int64(), access().port);
    std::vector<std::string> groups;
    for (const auto& g : state().nodes.routes) groups.push_back(g.group);
    EXPECT_EQ(groups, c.groups);
    EXPECT_FALSE(state().nodes.error);

    const boost::json::object reply = get("/rules");
    const auto& rules = reply.at("rules").as_array();
    EXPECT_EQ(rules.size(), expected.rule_count);
    if (c.settings.mode != RoutingMode::global) {
      // The custom rules lead, in their order, as the core's own types.
      const std::pair<std::string, std::string> leading[] = {
          {"Domain", "custom.example"}, {"DomainSuffix", "suffix.example"},
          {"IPCIDR", "198.51.100.0/24"}, {"IPCIDR", "2001:db8::/32"}};
      for (std::size_t i = 0; i < std::size(leading); ++i) {
        EXPECT_EQ(rules.at(i).as_object().at("type").as_string(), leading[i].first) << i;
        EXPECT_EQ(rules.at(i).as_object().at("payload").as_string(), leading[i].second) << i;
      }
      EXPECT_EQ(rules.back().as_object().at("type").as_string(), "Match");
      EXPECT_EQ(rules.back().as_object().at("proxy").as_string(), kPick);
    } else {
      EXPECT_EQ(rules.back().as_object().at("proxy").as_string(), "GLOBAL");
      EXPECT_EQ(get("/proxies/GLOBAL").at("now").as_string(), kJp) << "the global target";
    }
    ASSERT_TRUE(stop_engine(state()));
    EXPECT_TRUE(home.core_pids().empty()) << "a stop ends the core";
  }
  // What the core itself left in the data folder.
  for (const auto& entry : fs::directory_iterator(home.data()))
    std::cout << "data folder after the real core: " << entry.path().filename().string() << "\n";
}

// A node picked by the user survives reloads and both mode switches: each
// reload hands the core the pick at the head of its group (the node view
// keeps the subscription's order), GLOBAL takes the node over, and traffic
// follows the pick.
TEST_F(RealCoreEngine, PickedNodeSurvivesReloadsAndModeSwitches) {
  apply(custom_rules());
  ASSERT_TRUE(state().process);
  ASSERT_TRUE(select_group_node(access(), kPick, kJp));
  EXPECT_EQ(select_group_node(access(), kPick, "nobody").error(), kControllerFailed);
  EXPECT_EQ(select_group_node(access(), "no/such", kJp).error(), kControllerFailed);
  EXPECT_EQ(testing::fetch_through(access().port, "8.8.8.8", "/any"), "HTTP/1.1 200 OK|B 8.8.8.8:80")
      << "the unmatched request goes through the picked node";

  RoutingSettings changed = custom_rules();
  changed.rules.push_back(CustomRule{RuleKind::domain, "more.example", kPick});
  apply(changed, kPick);
  EXPECT_EQ(core_members(kPick).front(), kJp) << "the core was sent the pick first";
  EXPECT_EQ(get("/proxies/" + encode_path_segment(kPick)).at("now").as_string(), kJp);
  const GroupChoice* pick = route(state().nodes.routes, kPick);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->selected, kJp);
  EXPECT_EQ(pick->choices.front(), kHk) << "the node view keeps the subscription's order";

  RoutingSettings global;
  global.mode = RoutingMode::global;
  apply(global, kPick);
  EXPECT_EQ(state().routing.settings.global_target, kJp);
  EXPECT_EQ(get("/proxies/GLOBAL").at("now").as_string(), kJp);
  EXPECT_EQ(get("/configs").at("mode").as_string(), "rule");

  RoutingSettings direct;
  direct.mode = RoutingMode::direct;
  apply(direct, std::string("GLOBAL"));
  EXPECT_EQ(get("/configs").at("mode").as_string(), "direct");
  EXPECT_TRUE(state().nodes.routes.empty());

  apply(custom_rules(), kPick);
  EXPECT_EQ(get("/configs").at("mode").as_string(), "rule");
  pick = route(state().nodes.routes, kPick);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->selected, kJp) << "back in rule mode on the same node";
  EXPECT_EQ(testing::fetch_through(access().port, "8.8.4.4"), "HTTP/1.1 200 OK|B 8.8.4.4:80");
}

// A delay run through the real core: a node that answers the check gives a
// delay, one that never answers the core's time-out, one on a closed port a
// failure; a group is measured through its pick.
TEST_F(RealCoreEngine, DelayRunMapsEachOutcome) {
  apply(custom_rules());
  ASSERT_TRUE(state().process);
  std::optional<DelayRun> run;
  {
    std::lock_guard lock(engine->mutex);
    run = begin_delay_test(state()).value();
  }
  ASSERT_TRUE(run);
  test_all_nodes(engine, run->generation, run->names, run->controller);
  std::lock_guard lock(engine->mutex);
  EXPECT_FALSE(state().nodes.testing);
  const auto& delays = state().nodes.delays;
  ASSERT_TRUE(delays.contains(kHk) && delays.contains(kUs) && delays.contains(kSs));
  EXPECT_EQ(delays.at(kHk).status, "ok");
  EXPECT_GE(delays.at(kHk).ms.value_or(0), 1u);
  EXPECT_EQ(delays.at(kJp).status, "ok");
  EXPECT_EQ(delays.at(kUs), (NodeDelay{std::string(kDelayTimeout), std::nullopt}));
  EXPECT_EQ(delays.at(kSs), (NodeDelay{std::string(kDelayUnreachable), std::nullopt}));
  EXPECT_EQ(delays.at("VMess 05").status, kDelayUnreachable);
  EXPECT_EQ(delays.at("自动选择").status, "ok") << "measured through its current node";
  // The check went out through the node to the check host, over HTTPS.
  bool checked = false;
  for (const auto& r : up.requests())
    checked |= r.at("node").as_string() == "A" && r.at("target").as_string() == "www.gstatic.com:443" &&
               r.at("request").as_string() == "HEAD /generate_204 HTTP/1.1";
  EXPECT_TRUE(checked);
}

// The core loads the shipped GeoIP data from the data folder: an address of
// that country goes to the node its GEOIP rule names, others where the
// other rules send them, and custom rules come before the subscription's.
TEST_F(RealCoreEngine, GeoipAndCustomRulesRouteThroughTheirNodes) {
  apply(custom_rules());
  ASSERT_TRUE(state().process);
  const std::uint16_t mixed = access().port;
  struct Case {
    const char* host;
    const char* node;  // the upstream that carried it; "" for none
  };
  const Case cases[] = {
      {"1.0.16.1", "B"},        // in the data's JP range: the GEOIP rule's node
      {"1.0.32.1", "A"},        // another country's: MATCH, the group's first node
      {"198.51.100.7", "B"},    // the custom address rule
      {"custom.example", "B"},  // the custom domain rule
      {"a.suffix.example", "B"},
      {"203.0.113.9", ""},      // REJECT: no node sees it
  };
  for (const auto& c : cases) {
    const std::string reply = testing::fetch_through(mixed, c.host, "/geo");
    const std::string target = std::string(c.host) + ":80";
    EXPECT_EQ(up.node_for(target), c.node) << c.host << " reply: " << reply;
    if (*c.node) {
      EXPECT_EQ(reply, "HTTP/1.1 200 OK|" + std::string(c.node) + " " + target) << c.host;
    }
  }
  bool geoip_rule = false;
  const boost::json::object rules = get("/rules");
  for (const auto& r : rules.at("rules").as_array())
    geoip_rule |= r.as_object().at("type").as_string() == "GeoIP" && r.as_object().at("proxy").as_string() == kJp;
  EXPECT_TRUE(geoip_rule);
}

// A loopback port bound by another program (not listening) right after the
// engine chose it and before the core binds it: the real core runs on
// without that listener, and the start is made again with fresh ports.
TEST_F(RealCoreEngine, APortTakenBeforeTheCoreBindsItStartsAgain) {
  auto runtime_port = [&](std::string_view key) {
    const std::string runtime = testing::slurp(home.runtime());
    std::size_t at = runtime.find(std::string(key) + ": ");
    if (at == std::string::npos) return std::uint16_t{0};
    at = runtime.find_first_of("0123456789", runtime.find_first_not_of(" \"'", at + key.size() + 2));
    if (key == "external-controller") at = runtime.find(':', at) + 1;
    return static_cast<std::uint16_t>(std::stoul(runtime.substr(at)));
  };
  const std::vector<std::vector<std::string_view>> takings = {
      {"mixed-port"}, {"external-controller"}, {"mixed-port", "external-controller"}};
  for (const auto& keys : takings) {
    SCOPED_TRACE(keys.size() == 2 ? "both" : keys[0]);
    std::vector<platform::UniqueFd> held;
    std::vector<std::uint16_t> taken;
    int spawns = 0;
    options.on_step = [&](std::string_view step, int) {
      if (step == "spawned") ++spawns;
      if (step != "runtime_written" || !held.empty()) return;
      for (std::string_view key : keys) {
        taken.push_back(runtime_port(key));
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(taken.back());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << key;
        held.push_back(std::move(fd));
      }
    };
    prime();
    apply(custom_rules());
    ASSERT_TRUE(state().process);
    EXPECT_EQ(spawns, 2);
    for (std::size_t k = 0; k < keys.size(); ++k)
      EXPECT_NE(keys[k] == "mixed-port" ? access().port : access().api, taken[k]);
    EXPECT_EQ(home.core_pids().size(), 1u) << "only the second core runs";
    EXPECT_EQ(testing::fetch_through(access().port, "8.8.8.8"), "HTTP/1.1 200 OK|A 8.8.8.8:80");
    ASSERT_TRUE(stop_engine(state()));
    EXPECT_TRUE(home.core_pids().empty());
  }
}

// Group and node names go to the core as one path segment each: whatever
// they hold, also a literal percent sign before hex digits, the core finds
// the group to select and the node to measure.
TEST_F(RealCoreEngine, NamesReachTheCoreAsWritten) {
  const std::string node = "%41 node";  // read twice it would be "A node"
  const std::vector<std::string> groups = {"a/b", "%2F", "HK%20x", "100%", "日本 组", "a+b", "x?y#z", "50%%2F"};
  text = "proxies:\n  - {name: plain, type: socks5, server: 127.0.0.1, port: " + std::to_string(up.port("H")) +
         "}\n  - {name: \"" + node + "\", type: socks5, server: 127.0.0.1, port: " + std::to_string(up.port("A")) +
         "}\nproxy-groups:\n";
  for (const auto& g : groups) text += "  - {name: \"" + g + "\", type: select, proxies: [plain, \"" + node + "\"]}\n";
  text += "rules:\n  - MATCH,plain\n";
  prime();
  apply(RoutingSettings{});
  ASSERT_TRUE(state().process);
  for (const auto& g : groups) {
    auto selected = select_group_node(access(), g, node);
    EXPECT_TRUE(selected) << g << ": " << (selected ? "" : selected.error());
  }
  const auto read_back = fetch_proxies(access()).value();
  for (const auto& g : read_back) {
    if (g.group == "GLOBAL") continue;
    EXPECT_EQ(g.selected, node) << g.group;
  }
  EXPECT_EQ(probe_node_delay(access(), node).outcome.index(), 0u) << "a delay, not a failure";
  EXPECT_EQ(probe_node_delay(access(), "%2F").outcome.index(), 0u) << "the group, through its pick";
}

// However the management process ends (a stop line, an empty line, its
// input closed, or killed outright), the real core ends with it.
TEST_F(RealCoreEngine, CoreEndsWithItsManagementProcess) {
  enum class End { stop_line, empty_line, input_closed, killed };
  const std::pair<const char*, End> ends[] = {{"stop line", End::stop_line},
                                              {"empty line", End::empty_line},
                                              {"input closed", End::input_closed},
                                              {"killed", End::killed}};
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    const testing::Ports ports = testing::free_ports();
    const std::string secret = "9b0c3a52-3d4e-4f1a-8c6b-2e7d9f0a1b2c";
    testing::spit(home.runtime(),
                  build_core_config(text, ports.mixed, ports.api, secret, custom_rules()).value());
    testing::Manager manager;
    manager.write(testing::launch_line(home.data(), testing::kRealCore, ports.mixed, ports.api, secret));
    ASSERT_EQ(manager.read_line(40s), "{\"ready\":true}\n");
    ASSERT_EQ(home.core_pids().size(), 1u);
    switch (end) {
      case End::stop_line: manager.write("stop\n"); break;
      case End::empty_line: manager.write("\n"); break;
      case End::input_closed: manager.close_input(); break;
      case End::killed: manager.kill(); break;
    }
    if (end != End::killed) {
      auto status = manager.wait(20s);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 0);
      EXPECT_FALSE(fs::exists(home.runtime()));
    }
    // The core is gone once the management process is (it waits for it, or
    // the kernel ends it with its parent).
    bool gone = false;
    for (const auto limit = Clock::now() + 20s; !gone && Clock::now() < limit;) {
      gone = home.core_pids().empty();
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the real core outlived its management process";
  }
}

}  // namespace
}  // namespace vellmora::engine
