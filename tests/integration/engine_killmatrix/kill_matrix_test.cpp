// The desktop side killed with SIGKILL at every step of the engine start,
// the connect and the disconnect. Each time, the management process must
// notice the end of its input by itself, restore the system proxy, stop
// the core and exit with the code that says so; only then may the
// application's start-up restore run, and it must find nothing left to do.
//
// The Internet Settings layer is a parameter: a backend says how to seed a
// fresh store in each run's home and how to open it, and brings the initial
// states it can hold. Every value is read back through the layer itself.
// The layers: the program's file store, the desktop's own proxy settings
// (GSettings, keyfile backend in each run's private folder), KDE's
// kioslaverc, and a Plasma session's kioslaverc and GSettings together.

#include <sys/prctl.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "engine/proxy.hpp"
#include "engine/routing.hpp"
#include "integration/engine_host/standin.hpp"
#include "integration/engine_killmatrix/killing_settings.hpp"
#include "integration/platform_gsettings/stored_keys.hpp"
#include "platform/internet_settings.hpp"
#include "platform/internet_settings_gsettings.hpp"
#include "platform/internet_settings_kde.hpp"
#include "records/readers.hpp"
#include "records/writers.hpp"

namespace vellmora::platform {
// Type and bytes, for readable failures.
void PrintTo(const RegistryValue& value, std::ostream* os) {
  *os << "type " << value.type << " [";
  for (std::size_t i = 0; i < value.bytes.size(); ++i) *os << (i ? " " : "") << int(value.bytes[i]);
  *os << "]";
}
}  // namespace vellmora::platform

namespace vellmora::testing {
namespace {

using namespace std::chrono_literals;
using platform::RegistryValue;
using Clock = std::chrono::steady_clock;
using Values = std::vector<std::pair<std::string, RegistryValue>>;

constexpr std::string_view kSubscription =
    "proxies:\n"
    "  - {name: HK-1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x}\n"
    "  - {name: JP-2, type: trojan, server: 127.0.0.1, port: 2, password: x}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [HK-1, JP-2]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// The values compared after every run: the five a connect changes, and one
// it must never touch.
const std::vector<std::string> kCompared = {"ProxyEnable", "ProxyServer", "ProxyOverride",
                                            "AutoConfigURL", "AutoDetect", "Unrelated"};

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

std::string saved_json(const RegistryValue& value) {
  std::string out = "{\"bytes\":[";
  for (std::size_t i = 0; i < value.bytes.size(); ++i)
    out += (i ? "," : "") + std::to_string(value.bytes[i]);
  return out + "],\"type\":" + std::to_string(value.type) + "}";
}

struct InitialState {
  std::string name;
  Values values;                       // what the store holds at the start
  std::optional<std::string> record;   // a recovery record an earlier crash left
  Values original;                     // the user's own settings, once all is settled
  bool start_steps = false;            // also kill at every step of the engine start
  // A store seeded as a file: its text, and then its values are the ones it
  // presents; without a record they are the original too.
  std::optional<std::string> seed_text;
  // The store itself once all is settled, where a record was left.
  std::optional<std::string> stored_original;
  // A store that keeps GSettings beside its file: the keyfile's text.
  std::optional<std::string> seed_keys;
  // The seed itself leaves a record, by a connect to port 40000 that never
  // got to its disconnect; `settled` is the state the store must be in once
  // all is settled (seeded first, to read its values and stored form).
  bool record_by_seed = false;
  std::shared_ptr<const InitialState> settled;
  // Also kill the core at every operation of connect and disconnect, and at
  // random ones: a user's own settings in each store are enough.
  bool core_kills = false;
};

InitialState with_core_kills(InitialState state) {
  state.core_kills = true;
  return state;
}

InitialState plain(std::string name, Values values, bool start_steps = false) {
  InitialState state;
  state.name = std::move(name);
  state.values = values;
  state.original = std::move(values);
  state.start_steps = start_steps;
  return state;
}

// An earlier run crashed while connected to port 40000: the store still
// points there and its record holds the user's settings, among them an
// exception list of type REG_EXPAND_SZ.
InitialState leftover_from_a_crash() {
  const RegistryValue override_list = text(platform::kRegExpandSz, std::u16string_view(u"%CORP%;<local>\0", 15));
  InitialState state;
  state.name = "leftover record of an earlier crash";
  // The start is where a leftover record meets the management process's
  // own restore.
  state.start_steps = true;
  state.original = {{"ProxyOverride", override_list},
                    {"ProxyEnable", dword(0)},
                    {"AutoDetect", dword(1)},
                    {"ProxyServer", text(platform::kRegSz, std::u16string_view(u"10.0.0.1:3128\0", 14))}};
  state.values = {
      {"ProxyServer", text(platform::kRegSz, std::u16string_view(u"127.0.0.1:40000\0", 16))},
      {"ProxyOverride",
       text(platform::kRegSz, std::u16string_view(u"%CORP%;<local>;localhost;127.0.0.1;::1;[::1]\0", 45))},
      {"AutoDetect", dword(0)},
      {"ProxyEnable", dword(1)}};
  state.record = R"({"port":40000,"original":{"AutoConfigURL":null,"AutoDetect":)" + saved_json(dword(1)) +
                 R"(,"ProxyEnable":)" + saved_json(dword(0)) + R"(,"ProxyOverride":)" + saved_json(override_list) +
                 R"(,"ProxyServer":)" + saved_json(state.original[3].second) + "}}";
  return state;
}

// How one Internet Settings layer is set up and reached.
struct SettingsBackend {
  std::string name;
  // Puts `values` into a fresh store for this run (the run's home has set
  // XDG_CONFIG_HOME), and whatever the environment needs so that the
  // desktop side and the management process, which inherit it, use it.
  std::function<void(const StandinHome&, const InitialState&)> seed;
  // The store as this test process reaches it.
  std::function<std::unique_ptr<platform::InternetSettings>()> open;
  // The store itself, as bytes or keys: what a restore must give back
  // beyond the values (where a key was not set, the order of a file).
  std::function<std::string()> stored;
  std::vector<InitialState> states;
};

SettingsBackend file_store_backend() {
  SettingsBackend backend;
  backend.name = "file store";
  backend.seed = [](const StandinHome&, const InitialState& state) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);  // the program's choice: the file store
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("KDE_FULL_SESSION");
    auto file = platform::default_internet_settings_file().value();
    fs::create_directories(file.parent_path());
    spit(file, platform::format_settings_file(state.values));
  };
  backend.open = [] {
    return std::make_unique<platform::FileInternetSettings>(platform::default_internet_settings_file().value());
  };
  backend.stored = [] {
    const auto file = platform::default_internet_settings_file().value();
    return fs::exists(file) ? slurp(file) : std::string("(no file)");
  };
  backend.states = {
      with_core_kills(plain("a proxy that is off", {{"ProxyEnable", dword(0)},
                                                    {"ProxyServer", text(platform::kRegSz, u"10.0.0.1:3128\0")},
                                                    {"ProxyOverride", text(platform::kRegSz, u"<local>;*.corp\0")},
                                                    {"AutoDetect", dword(1)}},
                            true)),
      plain("nothing set", {}),
      plain("odd types and bytes",
            {{"ProxyEnable", {platform::kRegBinary, {1, 0, 0, 0}}},
             {"ProxyServer", text(platform::kRegExpandSz, std::u16string_view(u"a\0b:1\0\0", 7))},
             {"AutoConfigURL", text(platform::kRegSz, std::u16string_view(u"\0\0", 2))},
             {"AutoDetect", {platform::kRegBinary, {0, 0, 0, 0, 0, 0, 0, 1}}},
             {"Unrelated", {platform::kRegMultiSz, {0x41, 0, 0, 0, 0, 0}}}}),
      plain("unusual types",
            {{"ProxyEnable", {platform::kRegDwordBigEndian, {0, 0, 0, 0}}},
             {"AutoDetect", {platform::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}}},
             {"AutoConfigURL", {platform::kRegNone, {}}},
             {"ProxyServer", text(platform::kRegMultiSz, std::u16string_view(u"a:1\0b:2\0\0", 9))},
             {"ProxyOverride", text(platform::kRegExpandSz, std::u16string_view(u"%HOST%\0", 7))}}),
      leftover_from_a_crash(),
  };
  return backend;
}

// The desktop's own proxy settings (GSettings over GLib's keyfile backend in
// the run's configuration folder). The view holds DWORDs and texts only, so
// its states are the ones a desktop can present.
SettingsBackend desktop_settings_backend() {
  auto keyfile = [] {
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
  };
  auto sz = [](std::u16string units) {
    units.push_back(u'\0');
    return text(platform::kRegSz, units);
  };
  SettingsBackend backend;
  backend.name = "desktop settings";
  backend.seed = [keyfile](const StandinHome&, const InitialState& state) {
    const Values& values = state.values;
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);  // the program's choice, inherited by both sides
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("KDE_FULL_SESSION");
    platform::GSettingsInternetSettings store(keyfile());
    auto key = store.open();
    ASSERT_TRUE(key);
    // The mode last, so each value lands as written.
    for (std::string_view name :
         {"ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect", "ProxyEnable"})
      for (const auto& [n, value] : values) {
        if (n == name) {
          EXPECT_TRUE((*key)->set(n, value)) << n;
        }
      }
  };
  backend.open = [keyfile] {
    return std::make_unique<platform::GSettingsInternetSettings>(keyfile());
  };
  // The keys the keyfile holds: one at its default that was never set is
  // not there.
  backend.stored = [keyfile] { return stored_keys(keyfile()); };

  InitialState leftover;
  leftover.name = "leftover record of an earlier crash";
  leftover.start_steps = true;
  leftover.original = {{"ProxyOverride", sz(u"*.corp")},
                       {"ProxyEnable", dword(0)},
                       {"AutoDetect", dword(1)},
                       {"ProxyServer", sz(u"http=10.0.0.1:3128;https=:0;socks=:0")}};
  leftover.values = {
      {"ProxyServer", sz(u"http=127.0.0.1:40000;https=127.0.0.1:40000;socks=127.0.0.1:40000")},
      {"ProxyOverride", sz(u"*.corp;localhost;127.0.0.1;::1;[::1]")},
      {"AutoDetect", dword(0)},
      {"ProxyEnable", dword(1)}};
  leftover.record = R"({"port":40000,"original":{"AutoConfigURL":null,"AutoDetect":)" +
                    saved_json(dword(1)) + R"(,"ProxyEnable":)" + saved_json(dword(0)) +
                    R"(,"ProxyOverride":)" + saved_json(leftover.original[0].second) +
                    R"(,"ProxyServer":)" + saved_json(leftover.original[3].second) + "}}";
  // How the view shows keys that were never set (the desktop's defaults).
  const RegistryValue unset_flag{platform::kRegDwordBigEndian, {0, 0, 0, 0}};
  backend.states = {
      plain("as the desktop comes", {{"ProxyEnable", unset_flag},
                                     {"AutoDetect", unset_flag},
                                     {"ProxyServer", sz(u"http=~:;https=~:;socks=~:")},
                                     {"ProxyOverride", text(platform::kRegSz, u"localhost;127.0.0.0/8;::1")}}),
      plain("keys set to their defaults", {{"ProxyEnable", dword(0)},
                                           {"AutoDetect", dword(0)},
                                           {"ProxyServer", sz(u"http=:8080;https=:0;socks=:0")},
                                           {"ProxyOverride", sz(u"localhost;127.0.0.0/8;::1")}}),
      with_core_kills(plain("auto-detect with the user's own proxy kept",
                            {{"ProxyEnable", dword(0)},
                             {"AutoDetect", dword(1)},
                             {"ProxyServer", sz(u"http=proxy.corp:3128;https=:0;socks=::1:1080")},
                             {"ProxyOverride", sz(u"*.corp;localhost")}})),
      // Texts the view's separators must not cut: empty exceptions, hosts
      // with '=' and ':' of their own.
      plain("empty exceptions and hosts with separators in them",
            {{"ProxyEnable", dword(0)},
             {"AutoDetect", dword(0)},
             {"ProxyServer", sz(u"http=a=b:1;https=::1:2;socks=:0")},
             {"ProxyOverride", sz(u";*.corp;")}}),
      leftover,
  };
  return backend;
}

// KDE Plasma's kioslaverc in the run's configuration folder, seeded as the
// file's text; the comparison of the store is the file byte for byte.
SettingsBackend kde_backend() {
  auto file = [] { return platform::default_kioslaverc().value(); };
  SettingsBackend backend;
  backend.name = "kde kioslaverc";
  backend.seed = [file](const StandinHome&, const InitialState& state) {
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);  // the program's choice, inherited by both sides
    ::setenv("KDE_FULL_SESSION", "true", 1);     // as Plasma sets it
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    fs::remove(file());
    if (state.seed_text) spit(file(), *state.seed_text);
  };
  backend.open = [file] {
    return std::make_unique<platform::KioslavercInternetSettings>(
        file(), platform::default_internet_settings_file().value().parent_path() / "kioslaverc.lock");
  };
  backend.stored = [file] { return fs::exists(file()) ? slurp(file()) : std::string("(no file)"); };
  auto from_file = [](std::string name, std::optional<std::string> text, bool start_steps = false) {
    InitialState state;
    state.name = std::move(name);
    state.seed_text = std::move(text);
    state.start_steps = start_steps;
    return state;
  };
  auto sz = [](std::u16string units) {
    units.push_back(u'\0');
    return text(platform::kRegSz, units);
  };
  // Connected to port 40000 from the user's file below when an earlier run
  // crashed: the lines the connect added sit after the header.
  InitialState leftover = from_file(
      "leftover record of an earlier crash",
      "[Proxy Settings]\nhttpsProxy=http://127.0.0.1:40000\nsocksProxy=socks://127.0.0.1:40000\n"
      "ProxyType=1\nNoProxyFor=*.corp,localhost,127.0.0.1,::1\nhttpProxy=http://127.0.0.1:40000\n",
      true);
  leftover.stored_original = "[Proxy Settings]\nProxyType=0\nNoProxyFor=*.corp\nhttpProxy=http://proxy.corp 3128\n";
  leftover.original = {{"ProxyOverride", sz(u"*.corp")},
                       {"ProxyEnable", dword(0)},
                       {"AutoDetect", dword(0)},
                       {"ProxyServer", sz(u"http=proxy.corp 3128;https=;socks=")}};
  leftover.record = R"({"port":40000,"original":{"AutoConfigURL":null,"AutoDetect":)" + saved_json(dword(0)) +
                    R"(,"ProxyEnable":)" + saved_json(dword(0)) + R"(,"ProxyOverride":)" +
                    saved_json(leftover.original[0].second) + R"(,"ProxyServer":)" +
                    saved_json(leftover.original[3].second) + "}}";
  backend.states = {
      from_file("as the desktop comes",
                "[$Version]\nupdate_info=kioslave.upd:kioslave-5.28\n\n[Proxy Settings]\nNoProxyFor=\n"
                "Proxy Config Script=\nProxyType=0\nReversedException=false\nftpProxy=\nhttpProxy=\n"
                "httpsProxy=\nsocksProxy=\n",
                true),
      from_file("no kioslaverc", std::nullopt),
      with_core_kills(from_file("a user's exceptions and own proxy, off",
                                "[Proxy Settings]\nNoProxyFor=*.corp,localhost\nProxyType=3\n"
                                "httpProxy=http://proxy.corp 3128\nsocksProxy=socks5://10.0.0.1 1080\n")),
      from_file("unusual but valid",
                "# mine\n[General]\nA=1\n\n[Proxy Settings]\n  httpProxy = http://h 1  \n"
                "Proxy Config Script=http://wpad/p.pac\n[Other]\nB=2\n[Proxy Settings]\nProxyType=0\n"
                "NoProxyFor=a, b"),
      leftover,
  };
  return backend;
}

// A Plasma session that keeps GSettings too (the keyfile backend in the
// run's configuration folder): kioslaverc and the GSettings keys, both
// compared as stored, the file byte for byte.
SettingsBackend kde_and_gsettings_backend() {
  auto file = [] { return platform::default_kioslaverc().value(); };
  auto keyfile = [] {
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0" / "settings" / "keyfile";
  };
  auto open_kde = [file] {
    return std::make_unique<platform::KioslavercInternetSettings>(
        file(), platform::default_internet_settings_file().value().parent_path() / "kioslaverc.lock");
  };
  auto open = [open_kde, keyfile] {
    return std::make_unique<platform::KdeAndGSettingsInternetSettings>(
        open_kde(), std::make_unique<platform::GSettingsInternetSettings>(keyfile()));
  };
  SettingsBackend backend;
  backend.name = "kde kioslaverc and gsettings";
  backend.seed = [file, keyfile, open, open_kde](const StandinHome& home, const InitialState& state) {
    ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);  // the program's choice, inherited by both sides
    ::setenv("KDE_FULL_SESSION", "true", 1);     // as Plasma sets it
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    fs::remove(file());
    fs::remove(keyfile());
    if (state.seed_text) spit(file(), *state.seed_text);
    if (state.seed_keys) {
      fs::create_directories(keyfile().parent_path());
      spit(keyfile(), *state.seed_keys);
    }
    if (!state.record_by_seed) return;
    // A connect of the code before GSettings were set too (one original,
    // kioslaverc alone), or of this code (both).
    std::unique_ptr<platform::InternetSettings> store;
    if (state.name.find("old format") != std::string::npos)
      store = open_kde();
    else
      store = open();
    auto connected = engine::set_system_proxy(home.data(), 40000, *store);
    ASSERT_TRUE(connected) << connected.error();
  };
  backend.open = open;
  backend.stored = [file, keyfile] {
    return (fs::exists(file()) ? slurp(file()) : std::string("(no file)")) + "\n--- GSettings ---\n" +
           stored_keys(keyfile());
  };
  auto state = [](std::string name, std::optional<std::string> text, std::optional<std::string> keys,
                  bool start_steps = false) {
    InitialState s;
    s.name = std::move(name);
    s.seed_text = std::move(text);
    s.seed_keys = std::move(keys);
    s.start_steps = start_steps;
    return s;
  };
  const InitialState as_it_comes = state(
      "both as the desktop comes",
      "[$Version]\nupdate_info=kioslave.upd:kioslave-5.28\n\n[Proxy Settings]\nNoProxyFor=\n"
      "Proxy Config Script=\nProxyType=0\nReversedException=false\nftpProxy=\nhttpProxy=\n"
      "httpsProxy=\nsocksProxy=\n",
      std::nullopt, true);
  const InitialState exceptions = state(
      "a user's exceptions in each", "[Proxy Settings]\nNoProxyFor=*.corp,localhost\nProxyType=3\n",
      "[system/proxy]\nmode='auto'\nignore-hosts=['*.corp', 'localhost']\n\n"
      "[system/proxy/http]\nhost='proxy.corp'\nport=3128\n");
  auto leftover = [](std::string name, const InitialState& before) {
    InitialState s = before;
    s.name = std::move(name);
    s.start_steps = true;
    s.record_by_seed = true;
    s.settled = std::make_shared<const InitialState>(before);
    return s;
  };
  backend.states = {
      as_it_comes,
      with_core_kills(exceptions),
      leftover("leftover record of the old format", exceptions),
      leftover("leftover record of the new format", exceptions),
  };
  return backend;
}

std::map<std::string, std::optional<RegistryValue>> read_values(platform::InternetSettings& store) {
  std::map<std::string, std::optional<RegistryValue>> out;
  auto key = store.open();
  EXPECT_TRUE(key) << "the store cannot be opened";
  for (const std::string& name : kCompared) {
    if (!key) break;
    auto value = (*key)->query(name);
    EXPECT_TRUE(value) << name << " cannot be read";
    out[name] = value ? *value : std::nullopt;
  }
  // A companion's values too, each name marked as its.
  if (platform::InternetSettings* second = store.companion())
    for (auto& [name, value] : read_values(*second)) out["second " + name] = std::move(value);
  return out;
}

std::map<std::string, std::optional<RegistryValue>> as_read(const Values& values) {
  std::map<std::string, std::optional<RegistryValue>> out;
  for (const std::string& name : kCompared) out[name] = std::nullopt;
  for (const auto& [name, value] : values) out[name] = value;
  return out;
}

// What the management process's end looked like.
struct Ending {
  bool ended = false;
  std::optional<int> code;  // none: already reaped by the desktop side
};

Ending reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) return {true, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    if (rc < 0 && errno == ECHILD && ::kill(pid, 0) != 0) return {true, std::nullopt};
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// The management process's exit code for a desktop side killed at `point`:
// none when there was no management process yet; 1 when it was killed
// before the Launch line was complete (nothing touched) or while the core
// was not ready yet (a failed start that restored); 0 after ready, when the
// end of input is an orderly stop with the proxy restored.
std::optional<int> expected_exit(const std::string& point) {
  if (point == "start:runtime_written") return std::nullopt;
  if (point == "start:spawned" || point == "start:launch_written" || point == "start:status_wait") return 1;
  return 0;
}

// Whether the core had been started when the desktop side died: from then
// on every end of the management process restores.
bool core_started(const std::string& point) {
  return point != "start:runtime_written" && point != "start:spawned";
}

// One initial state of one backend.
struct Case {
  std::shared_ptr<const SettingsBackend> backend;
  InitialState state;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.backend->name << " / " << c.state.name; }

std::vector<Case> cases() {
  std::vector<Case> out;
  for (SettingsBackend backend :
       {file_store_backend(), desktop_settings_backend(), kde_backend(), kde_and_gsettings_backend()}) {
    auto shared = std::make_shared<const SettingsBackend>(std::move(backend));
    for (const InitialState& state : shared->states) out.push_back({shared, state});
  }
  return out;
}

class KillMatrix : public ::testing::TestWithParam<Case> {
 protected:
  const SettingsBackend& backend() const { return *GetParam().backend; }

  static void SetUpTestSuite() {
    // Orphans (the management process once its parent is killed) become
    // ours, so they can be waited for and none is left behind.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  // One run; true when the helper was killed (false: it completed).
  bool run(const InitialState& initial, const std::string& point) {
    SCOPED_TRACE(backend().name + " / " + initial.name + " / " + point);
    StandinHome home;
    std::optional<std::map<std::string, std::optional<RegistryValue>>> settled;
    std::optional<std::string> settled_stored;
    if (initial.settled) {
      backend().seed(home, *initial.settled);
      settled = read_values(*backend().open());
      settled_stored = backend().stored();
    }
    backend().seed(home, initial);
    if (initial.record) spit(home.data() / "proxy-recovery.json", *initial.record);
    const bool had_record = initial.record || initial.record_by_seed;
    const std::string old_routing = engine::encode_routing(engine::RoutingSettings{}).value();
    spit(home.data() / "routing.json", old_routing);
    spit(home.root() / "subscription.yaml", kSubscription);
    // A core that is slow to load, so that these kills land before it is ready.
    if (point == "start:launch_written" || point == "start:status_wait") home.scenario(R"({"bind_delay_ms": 3000})");
    std::unique_ptr<platform::InternetSettings> store = backend().open();
    const auto seeded = read_values(*store);
    if (!initial.seed_text) {
      EXPECT_EQ(seeded, as_read(initial.values)) << "the seeded store reads back differently";
    }
    const auto original = settled                                   ? *settled
                          : initial.seed_text && !initial.record ? seeded
                                                                 : as_read(initial.original);
    const std::string stored_before = backend().stored();

    platform::SpawnOptions options;
    options.program = VELLMORA_DESKTOP_HELPER;
    options.args = {home.data().string(), home.core().string(), management_executable(),
                    (home.root() / "subscription.yaml").string(), point};
    options.stderr_mode = platform::Stdio::inherit;  // its reason, when it fails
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
    // A core killed at a chosen operation: the desktop side goes on and
    // completes, or says the phase had no such operation.
    const bool core_point = point.starts_with("core:");
    const bool beyond_last = core_point && status.exited && status.code == kBeyondLastOperation;
    EXPECT_TRUE(killed || status.success() || beyond_last)
        << "helper failed: code " << status.code << " signal " << status.signal;

    // The management process ends by itself within seconds, although two
    // unrelated children of the dead parent still run, and says by its exit
    // code whether it restored the proxy.
    const bool had_manager = fs::exists(home.data() / "manager.pid");
    if (killed) {
      EXPECT_EQ(had_manager, expected_exit(point).has_value()) << "a management process was expected or not";
    }
    if (had_manager) {
      pid_t manager = static_cast<pid_t>(std::stol(slurp(home.data() / "manager.pid")));
      const Ending ending = reap_within(manager, 8s);
      EXPECT_TRUE(ending.ended) << "the management process did not end";
      if (killed) {
        EXPECT_EQ(ending.code, expected_exit(point)) << "exit code of the management process";
      } else if (!core_point) {
        // The completed run's own stop waited for it and checked its code.
        EXPECT_FALSE(ending.code) << "a management process the desktop side never waited for";
      } else if (ending.code) {
        // Its core died under it: it restored at once and said so.
        EXPECT_EQ(*ending.code, 0) << "the management process failed to restore after its core died";
      }
    }
    EXPECT_FALSE(home.core_running()) << "a core is left running";

    // Before anyone else restores: once the core had run, the management
    // process has put the user's own settings back and removed the record;
    // before that nothing was touched.
    const bool restored_by_manager = !killed || core_started(point);
    const auto now = read_values(*store);
    if (restored_by_manager) {
      EXPECT_EQ(now, original) << "not restored byte- and type-identical by the management process";
      EXPECT_FALSE(fs::exists(home.data() / "proxy-recovery.json")) << "recovery record left by the management process";
    } else {
      EXPECT_EQ(now, seeded) << "touched before any core ran";
      EXPECT_EQ(fs::exists(home.data() / "proxy-recovery.json"), had_record);
    }

    // Then the application's start-up restore: it settles what is left and
    // is a no-op after the management process did its work.
    auto restored = engine::restore_system_proxy(home.data(), *store);
    EXPECT_TRUE(restored) << (restored ? "" : restored.error());
    EXPECT_EQ(read_values(*store), original) << "not back byte- and type-identical after start-up";
    if (restored_by_manager) {
      EXPECT_EQ(read_values(*store), now) << "the start-up restore changed something";
    }
    EXPECT_FALSE(fs::exists(home.data() / "proxy-recovery.json")) << "recovery record left";
    if (settled_stored) {
      EXPECT_EQ(backend().stored(), *settled_stored) << "the store itself is not the user's";
    } else if (!initial.record) {
      EXPECT_EQ(backend().stored(), stored_before) << "the store itself is not what it was";
    } else if (initial.stored_original) {
      EXPECT_EQ(backend().stored(), *initial.stored_original) << "the store itself is not the user's";
    }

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

    std::istringstream pids(slurp(home.data() / "bystander.pids"));
    pid_t pid;
    while (pids >> pid) {
      ::kill(pid, SIGKILL);
      reap_within(pid, 2s);
    }
    return killed || (core_point && !beyond_last);
  }

  void connect_and_disconnect(const InitialState& initial, std::string_view prefix = "") {
    for (const std::string& phase : {std::string(prefix) + "connect:", std::string(prefix) + "disconnect:"}) {
      int n = 1;
      for (; n < 128; ++n) {
        if (!run(initial, phase + std::to_string(n))) break;
      }
      EXPECT_GT(n, 2) << initial.name << ": " << phase << " had almost no steps";
      EXPECT_LT(n, 128) << initial.name << ": " << phase << " never completed";
    }
  }
};

TEST_P(KillMatrix, EveryStepOfTheEngineStart) {
  const InitialState& initial = GetParam().state;
  // The start does not read the proxy values: a few states are enough.
  if (!initial.start_steps) GTEST_SKIP() << "the connect and disconnect steps cover this state";
  const char* points[] = {"start:runtime_written", "start:spawned",      "start:launch_written",
                          "start:status_wait",     "start:ready",        "start:state_check",
                          "start:state_check+",    "start:routing_save", "start:routing_saved",
                          "start:mode_check",      "start:mode_check+",  "start:stopping",
                          "start:stop_sent",       "stop:stop_sent"};
  for (const char* point : points) EXPECT_TRUE(run(initial, point)) << point;
}

TEST_P(KillMatrix, EveryStepOfConnectAndDisconnect) {
  const InitialState& initial = GetParam().state;
  connect_and_disconnect(initial);
  EXPECT_TRUE(run(initial, "connected")) << initial.name;
  EXPECT_TRUE(run(initial, "disconnected")) << initial.name;
}

// The core dies on its own while the desktop side connects or disconnects:
// the management process restores at once, beside the desktop's own work,
// and the two must neither lose the record nor leave a store on the dead
// port once the desktop side is done.
TEST_P(KillMatrix, CoreKilledAtEveryStepOfConnectAndDisconnect) {
  const InitialState& initial = GetParam().state;
  if (!initial.core_kills) GTEST_SKIP() << "one state of each store is enough";
  connect_and_disconnect(initial, "core:");
}

// Back-to-back connects and disconnects, the core killed after one of their
// operations and the desktop side going on at once, so that the management
// process's restore lands wherever it happens to.
TEST_P(KillMatrix, CoreKilledAtRandom) {
  const InitialState& initial = GetParam().state;
  if (!initial.core_kills) GTEST_SKIP() << "one state of each store is enough";
  for (int seed = 1; seed <= 10; ++seed) EXPECT_TRUE(run(initial, "core:random:" + std::to_string(seed)));
}

std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  std::string name;
  for (const std::string& part : {param.param.backend->name, param.param.state.name})
    for (char c : " " + part)
      if (std::isalnum(static_cast<unsigned char>(c)))
        name += c;
      else if (!name.empty() && name.back() != '_')
        name += '_';
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(States, KillMatrix, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace vellmora::testing
