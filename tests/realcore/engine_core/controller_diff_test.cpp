// The stand-in core held to the real one: the same controller calls, in the
// same order, to both cores loaded with the same configuration, and the
// replies compared. Where the two may differ is written down in
// tests/doubles/core/differences.md; every other difference fails here.

#include <chrono>
#include <set>
#include <thread>

#include <boost/json/serialize.hpp>

#include "base/http.hpp"
#include "realcore/engine_core/realcore.hpp"

namespace vellmora::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "s3cr3t";

std::string runtime_for(const Ports& ports, const Upstreams& up, std::uint16_t closed) {
  return "mixed-port: " + std::to_string(ports.mixed) +
         "\nallow-lan: false\nbind-address: \"127.0.0.1\"\nmode: rule\nlog-level: silent\nipv6: false\n"
         "external-controller: \"127.0.0.1:" + std::to_string(ports.api) + "\"\nsecret: \"" +
         std::string(kSecret) + "\"\nprofile: {store-selected: false, store-fake-ip: false}\n"
         "proxies:\n"
         "  - {name: HK, type: socks5, server: 127.0.0.1, port: " + std::to_string(up.port("A")) + "}\n"
         "  - {name: JP, type: socks5, server: 127.0.0.1, port: " + std::to_string(up.port("H")) + "}\n"
         "  - {name: \"US/3\", type: ss, server: 127.0.0.1, port: " + std::to_string(closed) +
         ", cipher: aes-128-gcm, password: x, udp: true}\n"
         "proxy-groups:\n"
         "  - {name: PROXY, type: select, proxies: [HK, JP, \"US/3\"]}\n"
         "  - {name: \"Media Group\", type: select, proxies: [JP, HK]}\n"
         "  - {name: AUTO, type: url-test, proxies: [HK, JP], url: \"https://www.gstatic.com/generate_204\", "
         "interval: 300}\n"
         "  - {name: FB, type: fallback, proxies: [HK, JP], url: \"https://www.gstatic.com/generate_204\", "
         "interval: 300}\n"
         "  - {name: GLOBAL, type: select, proxies: [HK, JP, \"US/3\"]}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,example.com,PROXY\n"
         "  - DOMAIN-KEYWORD,media,Media Group\n"
         "  - IP-CIDR6,2001:db8::/32,PROXY,no-resolve\n"
         "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n"
         "  - GEOIP,JP,JP,no-resolve\n"
         "  - MATCH,PROXY\n";
}

struct Reply {
  int status = 0;  // 0: no reply
  std::string content_type;
  std::string body;
};

// One core started from its own folder with the runtime.yaml written there.
class Core {
 public:
  Core(const fs::path& dir, std::vector<std::string> program, const std::string& runtime, Ports ports)
      : dir_(dir), ports_(ports) {
    spit(dir / "runtime.yaml", runtime);
    platform::SpawnOptions options;
    options.program = program.front();
    options.args.assign(program.begin() + 1, program.end());
    options.args.insert(options.args.end(), {"-d", dir.string(), "-f", (dir / "runtime.yaml").string()});
    options.end_with_parent = true;
    child_.emplace(platform::ChildProcess::spawn(options).value());
  }
  ~Core() {
    (void)child_->kill();
    (void)child_->wait();
  }
  const fs::path& dir() const { return dir_; }
  const Ports& ports() const { return ports_; }

  Reply send(std::string_view method, std::string_view target, std::optional<std::string_view> auth,
             std::optional<std::string> body) const {
    http::Request request;
    request.method = std::string(method);
    request.url = "http://127.0.0.1:" + std::to_string(ports_.api) + std::string(target);
    if (auth) request.headers.push_back({"Authorization", std::string(*auth)});
    request.body = std::move(body);
    request.timeout = 20s;
    auto outcome = client_->send(request);
    if (!outcome) return {};
    return {outcome->status, std::string(outcome->header("Content-Type").value_or("")), outcome->body};
  }
  // Ready once its rules are loaded (its controller answers before that).
  bool wait_ready() const {
    for (const auto limit = Clock::now() + 60s; Clock::now() < limit; std::this_thread::sleep_for(20ms)) {
      Reply r = send("GET", "/rules", "Bearer " + std::string(kSecret), std::nullopt);
      if (r.status == 200 && r.body.find("\"Match\"") != std::string::npos) return true;
    }
    return false;
  }

 private:
  fs::path dir_;
  Ports ports_;
  std::optional<platform::ChildProcess> child_;
  std::expected<http::Client, std::string> client_ = http::build_http_client();
};

// The shape of a JSON value: object keys with the shapes of their values,
// and the kinds of scalars. "history" and "extra" hold measurements and
// per-URL records, so an empty one matches any of its kind.
void compare_shape(const boost::json::value& real, const boost::json::value& standin, const std::string& path,
                   std::vector<std::string>& out) {
  auto kind = [](const boost::json::value& v) {
    if (v.is_number()) return std::string("number");
    return std::string(boost::json::to_string(v.kind()));
  };
  if (kind(real) != kind(standin)) {
    out.push_back(path + ": " + kind(real) + " vs " + kind(standin));
    return;
  }
  const bool measured = path.ends_with("/history") || path.ends_with("/extra");
  if (real.is_object()) {
    const auto& a = real.as_object();
    const auto& b = standin.as_object();
    if (measured && (a.empty() || b.empty())) return;
    for (const auto& [key, value] : a) {
      if (!b.contains(key))
        out.push_back(path + "/" + std::string(key) + ": missing in the stand-in");
      else
        compare_shape(value, b.at(key), path + "/" + std::string(key), out);
    }
    for (const auto& [key, value] : b)
      if (!a.contains(key)) out.push_back(path + "/" + std::string(key) + ": only in the stand-in");
  } else if (real.is_array()) {
    const auto& a = real.as_array();
    const auto& b = standin.as_array();
    if (measured && (a.empty() || b.empty())) return;
    if (a.size() != b.size()) out.push_back(path + ": " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " items");
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      compare_shape(a[i], b[i], path + "/" + std::to_string(i), out);
  }
}

// How much of a reply must agree: everything (JSON compared as values, a
// home folder in a message read as "HOME"), its shape, or (a known
// exception) its status and shape with the message text free.
enum class Agree { exactly, in_shape, message_free };

class ControllerDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.usable()) << "the real core is built by scripts/setup";
    ASSERT_TRUE(up.up());
    const std::uint16_t closed = closed_port();
    fs::create_directories(home.data() / "standin");
    fs::create_directories(home.data() / "real");
    fs::copy_file(home.data() / "geoip.metadb", home.data() / "real" / "geoip.metadb");
    fs::copy_file(home.data() / "geoip.metadb", home.data() / "standin" / "geoip.metadb");
    // The stand-in cannot dial: it is told what the real core's dials give.
    spit(home.data() / "standin" / "standin-scenario.json",
         R"({"delays": {"HK": 25, "JP": "timeout", "US/3": "error"}})");
    Ports a = free_ports(), b = free_ports();
    while (b.mixed == a.mixed || b.mixed == a.api || b.api == a.mixed || b.api == a.api) b = free_ports();
    real.emplace(home.data() / "real", std::vector<std::string>{kRealCore.string()}, runtime_for(a, up, closed), a);
    standin.emplace(home.data() / "standin",
                    std::vector<std::string>{python3(), VELLMORA_DOUBLES_DIR "/core/standin_core.py"},
                    runtime_for(b, up, closed), b);
    ASSERT_TRUE(real->wait_ready()) << "the real core did not load its configuration";
    ASSERT_TRUE(standin->wait_ready()) << "the stand-in did not load its configuration";
  }

  // The body a reload sends for a core: its own file's text as the payload.
  std::string reload_own(const Core& core) {
    boost::json::object body{{"path", ""}, {"payload", slurp(core.dir() / "runtime.yaml")}};
    return boost::json::serialize(body);
  }

  RealCoreHome home;
  Upstreams up{home, {"serve:A", "hang:H"}};
  std::optional<Core> real, standin;
};

TEST_F(ControllerDiff, TheStandinAnswersTheClientsCallsAsTheRealCoreDoes) {
  const std::string bearer = "Bearer " + std::string(kSecret);
  const std::string check = "url=https%3A%2F%2Fwww.gstatic.com%2Fgenerate_204";
  const std::string delay = "/delay?" + check + "&timeout=5000&expected=204";
  auto payload = [](std::string_view yaml) {
    return boost::json::serialize(boost::json::object{{"payload", yaml}});
  };
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::optional<std::string> auth;
    std::optional<std::string> body;  // "OWN": this core's own configuration
    Agree agree;
  };
  // In order: later calls see the selections earlier ones made.
  const Case cases[] = {
      {"no secret", "GET", "/configs", std::nullopt, std::nullopt, Agree::exactly},
      {"wrong secret", "GET", "/proxies", "Bearer wrong", std::nullopt, Agree::exactly},
      {"scheme in lower case", "GET", "/rules", "bearer " + std::string(kSecret), std::nullopt, Agree::exactly},
      {"secret as a query", "GET", "/configs?token=" + std::string(kSecret), std::nullopt, std::nullopt,
       Agree::exactly},
      {"configs", "GET", "/configs", bearer, std::nullopt, Agree::in_shape},
      {"proxies", "GET", "/proxies", bearer, std::nullopt, Agree::in_shape},
      {"one group, encoded", "GET", "/proxies/Media%20Group", bearer, std::nullopt, Agree::exactly},
      {"rules", "GET", "/rules", bearer, std::nullopt, Agree::exactly},
      {"select", "PUT", "/proxies/PROXY", bearer, R"({"name":"JP"})", Agree::exactly},
      {"select a name with a slash", "PUT", "/proxies/GLOBAL", bearer, R"({"name":"US/3"})", Agree::exactly},
      {"unknown group", "PUT", "/proxies/nosuch", bearer, R"({"name":"HK"})", Agree::exactly},
      {"unknown group before the body", "PUT", "/proxies/no%2Fsuch", bearer, "xx", Agree::exactly},
      {"body not JSON", "PUT", "/proxies/PROXY", bearer, "xx", Agree::exactly},
      {"empty body", "PUT", "/proxies/PROXY", bearer, "", Agree::exactly},
      {"not a member", "PUT", "/proxies/PROXY", bearer, R"({"name":"nobody"})", Agree::exactly},
      {"no name", "PUT", "/proxies/PROXY", bearer, "{}", Agree::exactly},
      {"a plain proxy", "PUT", "/proxies/HK", bearer, R"({"name":"HK"})", Agree::exactly},
      {"a url-test group", "PUT", "/proxies/AUTO", bearer, R"({"name":"JP"})", Agree::exactly},
      {"groups after the selections", "GET", "/proxies/PROXY", bearer, std::nullopt, Agree::exactly},
      {"delay through a node", "GET", "/proxies/HK" + delay, bearer, std::nullopt, Agree::in_shape},
      {"delay: node never answers", "GET", "/proxies/JP" + delay, bearer, std::nullopt, Agree::exactly},
      {"delay: node refuses", "GET", "/proxies/US%2F3" + delay, bearer, std::nullopt, Agree::exactly},
      {"delay through a group's pick", "GET", "/proxies/PROXY" + delay, bearer, std::nullopt, Agree::exactly},
      {"delay through GLOBAL's pick", "GET", "/proxies/GLOBAL" + delay, bearer, std::nullopt, Agree::exactly},
      {"delay: unknown name", "GET", "/proxies/nobody" + delay, bearer, std::nullopt, Agree::exactly},
      {"delay: no timeout", "GET", "/proxies/HK/delay?" + check, bearer, std::nullopt, Agree::exactly},
      {"delay: timeout over 16 bits", "GET", "/proxies/HK/delay?" + check + "&timeout=40000", bearer,
       std::nullopt, Agree::exactly},
      {"delay: bad expected", "GET", "/proxies/HK/delay?" + check + "&timeout=5000&expected=abc", bearer,
       std::nullopt, Agree::exactly},
      {"reload: body not JSON", "PUT", "/configs?force=true", bearer, "xx", Agree::exactly},
      {"reload: empty body", "PUT", "/configs?force=true", bearer, "", Agree::exactly},
      {"reload: relative path", "PUT", "/configs?force=true", bearer, R"({"path":"rel.yaml"})", Agree::exactly},
      {"reload: path outside the home", "PUT", "/configs?force=true", bearer, R"({"path":"/nonexistent/x.yaml"})",
       Agree::exactly},
      {"reload: unknown rule target", "PUT", "/configs?force=true", bearer,
       payload("proxies: []\nrules:\n  - MATCH,NOBODY\n"), Agree::exactly},
      {"reload: unknown group member", "PUT", "/configs?force=true", bearer,
       payload("proxy-groups:\n  - {name: G, type: select, proxies: [NOBODY]}\n"), Agree::exactly},
      {"reload: not YAML", "PUT", "/configs?force=true", bearer, payload("a: [\n"), Agree::message_free},
      {"reload", "PUT", "/configs?force=true", bearer, "OWN", Agree::exactly},
      {"a reload resets the selections", "GET", "/proxies/PROXY", bearer, std::nullopt, Agree::exactly},
      {"no such route", "GET", "/nosuch", bearer, std::nullopt, Agree::exactly},
      {"wrong method", "POST", "/configs", bearer, std::nullopt, Agree::exactly},
  };
  auto normalise = [](std::string text, const Core& core) {
    for (std::size_t at; (at = text.find(core.dir().string())) != std::string::npos;)
      text.replace(at, core.dir().string().size(), "HOME");
    return text;
  };
  for (const auto& c : cases) {
    auto body_for = [&](const Core& core) -> std::optional<std::string> {
      if (c.body && *c.body == "OWN") return reload_own(core);
      return c.body;
    };
    const Reply a = real->send(c.method, c.target, c.auth, body_for(*real));
    const Reply b = standin->send(c.method, c.target, c.auth, body_for(*standin));
    EXPECT_NE(a.status, 0) << c.name << ": no reply from the real core";
    EXPECT_EQ(a.status, b.status) << c.name << "\n  real:     " << a.body << "  stand-in: " << b.body;
    EXPECT_EQ(a.content_type, b.content_type) << c.name;
    if (a.content_type != "application/json") {
      EXPECT_EQ(a.body, b.body) << c.name;
      continue;
    }
    boost::system::error_code ea, eb;
    const auto va = boost::json::parse(normalise(a.body, *real), ea);
    const auto vb = boost::json::parse(normalise(b.body, *standin), eb);
    ASSERT_FALSE(ea || eb) << c.name << ": " << a.body << " / " << b.body;
    EXPECT_TRUE(a.body.ends_with("\n") && b.body.ends_with("\n")) << c.name;
    std::vector<std::string> differences;
    compare_shape(va, vb, "", differences);
    for (const auto& d : differences) ADD_FAILURE() << c.name << ": " << d;
    if (c.agree == Agree::exactly) {
      EXPECT_EQ(va, vb) << c.name << "\n  real:     " << a.body << "  stand-in: " << b.body;
    }
  }
}

}  // namespace
}  // namespace vellmora::testing
