// Real traffic through the client's real core. The subscription's nodes are
// real protocol servers on loopback (a second real core serving shadowsocks,
// vmess and trojan, and a plain SOCKS5 server), in front of a loopback web
// server that stands for the internet (loopback_nodes.py). The client is
// driven through its commands; the desktop's proxy settings live in GLib's
// keyfile backend in a private folder, and the programs that follow them are
// curl (told the proxy the desktop names) and Chromium (which reads those
// settings itself). Each request shows which node carried it: the upstream
// behind the nodes records the node's own user for every connection before
// it passes it on.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/connect_flow.hpp"
#include "context/build_settings.hpp"
#include "doubles/python_child.hpp"
#include "engine/engine.hpp"
#include "integration/engine_host/standin.hpp"
#include "platform/internet_settings.hpp"
#include "platform/internet_settings_gsettings.hpp"
#include "unit/commands_bodies/rig.hpp"

namespace vellmora::commands::testing {
namespace {

// Before main and before GLib reads its folders: the desktop's proxy
// settings are a keyfile in the rig's private configuration folder, for
// this process, the management process it starts and the programs below.
const bool kPrivateDesktop =
    (scratch_config_home(), ::setenv("GSETTINGS_BACKEND", "keyfile", 1), true);

constexpr std::string_view kWebHost = "web.vellmora.test";

std::string check_host() {
  const std::string_view url = build_settings::connectivity_check_url;
  const auto begin = url.find("://") + 3;
  return std::string(url.substr(begin, url.find_first_of(":/", begin) - begin));
}

std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; its standard output and error.
std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string gsettings_get(std::string_view schema, std::string_view key) {
  std::string out = run("gsettings get " + shell_word(schema) + " " + shell_word(key));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\'')) out.pop_back();
  if (!out.empty() && out.front() == '\'') out.erase(0, 1);
  return out;
}

class LoopbackNodes {
 public:
  explicit LoopbackNodes(const fs::path& dir)
      : child_("../realcore/traffic/loopback_nodes.py",
               {"--core", VELLMORA_REAL_CORE, "--dir", dir.string(), "--host", check_host(),
                "--host", std::string(kWebHost)}) {
    ready_ = json::parse(child_.ready_line()).as_object();
  }
  int port(std::string_view node) const {
    return static_cast<int>(ready_.at("ports").at(node).to_number<int>());
  }
  int http_port() const { return static_cast<int>(ready_.at("http_port").to_number<int>()); }
  std::string cert() const { return std::string(ready_.at("cert").as_string()); }
  // Which nodes carried a connection to `target`, in order.
  std::vector<std::string> carried(std::string_view target) const {
    std::vector<std::string> via;
    for (const auto& entry : entries())
      if (entry.contains("via") && entry.at("target").as_string() == target)
        via.emplace_back(entry.at("via").as_string());
    return via;
  }
  // The paths the web server was asked for over `scheme`.
  std::vector<std::string> served(std::string_view scheme) const {
    std::vector<std::string> paths;
    for (const auto& entry : entries())
      if (entry.contains("web") && entry.at("web").as_string() == scheme)
        paths.emplace_back(entry.at("path").as_string());
    return paths;
  }

 private:
  std::vector<json::object> entries() const {
    std::vector<json::object> out;
    std::istringstream lines(read_file(std::string(ready_.at("log").as_string())));
    for (std::string line; std::getline(lines, line);)
      if (auto value = json::parse(line); value.is_object()) out.push_back(value.as_object());
    return out;
  }
  vellmora::testing::PythonChild child_;
  json::object ready_;
};

std::string subscription(const LoopbackNodes& nodes) {
  auto p = [&](std::string_view node) { return std::to_string(nodes.port(node)); };
  return "proxies:\n"
         "  - {name: ss, type: ss, server: 127.0.0.1, port: " + p("ss") +
         ", cipher: aes-128-gcm, password: loopback-node, udp: false}\n"
         "  - {name: vmess, type: vmess, server: 127.0.0.1, port: " + p("vmess") +
         ", uuid: 6f1c1f2e-4a0b-4c8e-9b1e-0f0a3c5d7e91, alterId: 0, cipher: auto}\n"
         "  - {name: trojan, type: trojan, server: 127.0.0.1, port: " + p("trojan") +
         ", password: loopback-node, sni: node.vellmora.test, skip-cert-verify: true}\n"
         "  - {name: socks, type: socks5, server: 127.0.0.1, port: " + p("socks") +
         ", username: socks, password: loopback-node}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [ss, vmess, trojan, socks]}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,local,DIRECT\n"
         "  - MATCH,PROXY\n";
}

// A program on the desktop asking for http://web.vellmora.test/<path>:
// its answer (body or its own report of the failure).
struct DesktopProgram {
  const char* name;
  std::function<std::string(const LoopbackNodes&, const fs::path& home, const std::string& path)>
      fetch;
  friend void PrintTo(const DesktopProgram& program, std::ostream* out) { *out << program.name; }
};

std::string curl_fetch(const LoopbackNodes& nodes, const fs::path&, const std::string& path) {
  // What the desktop says, told to curl by hand as a user would; direct,
  // the name reaches the web server's port as DNS would send it.
  std::string route = "--noproxy '*' --connect-to " +
                      shell_word(std::string(kWebHost) + ":80:127.0.0.1:" +
                                 std::to_string(nodes.http_port()));
  if (gsettings_get("org.gnome.system.proxy", "mode") == "manual")
    route = "-x " + shell_word("http://" + gsettings_get("org.gnome.system.proxy.http", "host") +
                               ":" + gsettings_get("org.gnome.system.proxy.http", "port"));
  return run("curl -sS --max-time 60 " + route + " " +
             shell_word("http://" + std::string(kWebHost) + "/" + path));
}

std::string chromium_fetch(const LoopbackNodes& nodes, const fs::path& home,
                           const std::string& path) {
  // Chromium reads the desktop's proxy from GSettings on a GNOME desktop; a
  // new one with a profile of its own each time, so each run shows what it
  // read then. --dump-dom ends it once the page has loaded or failed. On
  // that desktop it would also open the keyring, which on a session bus
  // that can start one waits for a prompt nobody answers: its profile's
  // secrets stay in the profile instead, and it gets no display to prompt on.
  std::string flags =
      "--headless=new --no-first-run --no-default-browser-check --disable-background-networking "
      "--disable-component-update --password-store=basic --user-data-dir=" +
      shell_word((home / ("chromium-" + path)).string()) + " --host-resolver-rules=" +
      shell_word("MAP " + std::string(kWebHost) + " 127.0.0.1:" +
                 std::to_string(nodes.http_port()));
  // Chromium's sandbox cannot start as root; users are not root.
  if (::geteuid() == 0) flags += " --no-sandbox";
  return run("env -u DISPLAY -u WAYLAND_DISPLAY XDG_CURRENT_DESKTOP=GNOME timeout 120 chromium " +
             flags + " --dump-dom " +
             shell_word("http://" + std::string(kWebHost) + "/" + path));
}

class RealTraffic : public ::testing::Test {
 protected:
  virtual const DesktopProgram& program() const {
    static const DesktopProgram curl{"curl", curl_fetch};
    return curl;
  }
  void SetUp() override {
    if (::access(VELLMORA_REAL_CORE, X_OK) != 0)
      GTEST_SKIP() << "no real core at " VELLMORA_REAL_CORE " (scripts/setup builds it)";
    if (std::string_view(program().name) == "chromium" && run("command -v chromium").empty())
      GTEST_SKIP() << "chromium is not installed";
    ASSERT_EQ(platform::choose_internet_settings_store(),
              platform::InternetSettingsStore::desktop_keyfile)
        << "the desktop's schema must be installed (gsettings-desktop-schemas)";
    nodes_.emplace(home_.path() / "net");
    engine::EngineState& e = rig_.engine->state;
    e.data_dir = home_.path() / "data";
    fs::create_directories(e.data_dir);
    e.routing.path = e.data_dir / "routing.json";
    rig_.core->state.data_dir = e.data_dir;
    const std::string config = subscription(*nodes_);
    e.core_config = config;
    e.core_binary = VELLMORA_REAL_CORE;
    e.routing.targets = engine::check_subscription_config(config).value();
    engine::EngineStartOptions options;
    options.executable = [] {
      return std::filesystem::path(vellmora::testing::management_executable());
    };
    auto started = engine::apply_engine({}, e, std::nullopt, options);
    ASSERT_TRUE(started) << started.error();
    rig_.register_all();
    // The line check trusts the loopback internet's certificate for the
    // check host, as a real machine trusts the real one's.
    rig_.core->state.line_check_ca_file = nodes_->cert();
  }
  void TearDown() override {
    std::lock_guard lock(rig_.engine->mutex);
    (void)engine::stop_engine(rig_.engine->state);
  }
  std::string fetch(const std::string& path) {
    return program().fetch(*nodes_, home_.path(), path);
  }
  // The nodes that carried connections to the web host after the first
  // `before` of them.
  std::vector<std::string> web_carriers_since(std::size_t before) const {
    auto all = nodes_->carried(std::string(kWebHost) + ":80");
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
  }
  std::size_t web_carriers() const { return nodes_->carried(std::string(kWebHost) + ":80").size(); }

  ScratchDir home_;
  Rig rig_;
  std::optional<LoopbackNodes> nodes_;
};

// The same for each program that follows the desktop's proxy.
class FollowingPrograms : public RealTraffic, public ::testing::WithParamInterface<DesktopProgram> {
 protected:
  const DesktopProgram& program() const override { return GetParam(); }
};

TEST_P(FollowingPrograms, TheDesktopsRequestsGoThroughThePickedNodeAndDirectAfterDisconnect) {
  const std::string check_target = check_host() + ":443";
  app::AppCore& core = rig_.core->state;
  core.snapshot.logged_in = true;
  core.snapshot.subscription = json::object{{"status", "active"}};
  {
    std::unique_lock lock(rig_.core->mutex);
    auto sync = [](app::AppCore&) -> Result<void> { return {}; };
    auto connected = connect_flow(core, NodeChoice{"PROXY", "vmess"}, sync);
    ASSERT_TRUE(connected) << connected.error().message;
  }
  EXPECT_EQ(core.snapshot.connection, Connection::connected);
  EXPECT_EQ(core.snapshot.connection_error, std::nullopt) << "the line check failed";
  EXPECT_EQ(nodes_->carried(check_target), std::vector<std::string>{"vmess"})
      << "the line check went through the picked node";
  EXPECT_EQ(nodes_->served("https"), std::vector<std::string>{"/generate_204"});
  const std::string port = std::to_string(rig_.engine->state.process->controller.port);
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "manual");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "port"), port);

  std::size_t before = web_carriers();
  std::string answer = fetch("first");
  EXPECT_NE(answer.find("loopback internet: /first"), std::string::npos) << answer;
  auto carriers = web_carriers_since(before);
  EXPECT_FALSE(carriers.empty()) << "the request did not go through a node:\n" << answer;
  for (const auto& node : carriers) EXPECT_EQ(node, "vmess");

  // A pick while connected: the line is checked through the new node, and
  // the next request takes it.
  auto picked = rig_.call("select_and_connect", {{"group", "PROXY"}, {"name", "trojan"}});
  ASSERT_TRUE(picked->ok()) << json::serialize(picked->value());
  EXPECT_TRUE(picked->value().at("view").at("connection_error").is_null())
      << json::serialize(picked->value());
  EXPECT_EQ(nodes_->carried(check_target), (std::vector<std::string>{"vmess", "trojan"}));
  before = web_carriers();
  answer = fetch("second");
  EXPECT_NE(answer.find("loopback internet: /second"), std::string::npos) << answer;
  carriers = web_carriers_since(before);
  EXPECT_FALSE(carriers.empty()) << "the request did not go through a node:\n" << answer;
  for (const auto& node : carriers) EXPECT_EQ(node, "trojan");

  // After the disconnect the same program goes direct: the web server
  // answers it, and no node saw it (a node records before it passes on).
  auto disconnected = rig_.call("disconnect");
  ASSERT_TRUE(disconnected->ok()) << json::serialize(disconnected->value());
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "none");
  before = web_carriers();
  answer = fetch("third");
  EXPECT_NE(answer.find("loopback internet: /third"), std::string::npos) << answer;
  EXPECT_EQ(web_carriers(), before) << "a node carried the request after the disconnect";
  const auto paths = nodes_->served("http");
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/third"), paths.end());
}

INSTANTIATE_TEST_SUITE_P(Programs, FollowingPrograms,
                         ::testing::Values(DesktopProgram{"curl", curl_fetch},
                                           DesktopProgram{"chromium", chromium_fetch}),
                         [](const auto& param) { return std::string(param.param.name); });

// Each protocol of the subscription carries the line check and a request
// through the node the user picked, one after another on one connection.
TEST_F(RealTraffic, EveryKindOfNodeCarriesTheLineCheckAndTheRequests) {
  const std::string check_target = check_host() + ":443";
  app::AppCore& core = rig_.core->state;
  core.snapshot.logged_in = true;
  core.snapshot.subscription = json::object{{"status", "active"}};
  {
    std::unique_lock lock(rig_.core->mutex);
    auto sync = [](app::AppCore&) -> Result<void> { return {}; };
    auto connected = connect_flow(core, std::nullopt, sync);
    ASSERT_TRUE(connected) << connected.error().message;
  }
  ASSERT_EQ(core.snapshot.connection_error, std::nullopt) << "the line check failed";
  for (const char* node : {"socks", "ss", "trojan", "vmess"}) {
    SCOPED_TRACE(node);
    const std::size_t checks = nodes_->carried(check_target).size();
    auto picked = rig_.call("select_and_connect", {{"group", "PROXY"}, {"name", node}});
    ASSERT_TRUE(picked->ok()) << json::serialize(picked->value());
    EXPECT_TRUE(picked->value().at("view").at("connection_error").is_null())
        << json::serialize(picked->value());
    const auto through = nodes_->carried(check_target);
    ASSERT_EQ(through.size(), checks + 1);
    EXPECT_EQ(through.back(), node) << "the line check went through another node";
    const std::size_t before = web_carriers();
    const std::string answer = fetch(std::string("via-") + node);
    EXPECT_NE(answer.find("loopback internet: /via-" + std::string(node)), std::string::npos)
        << answer;
    EXPECT_EQ(web_carriers_since(before), std::vector<std::string>{node});
  }
}

}  // namespace
}  // namespace vellmora::commands::testing
