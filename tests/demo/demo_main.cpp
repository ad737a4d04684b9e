// vellmora-demo: the desktop client started exactly as the product starts,
// but against the service double and a core on loopback (the real core with
// loopback nodes where setup built it, else the stand-in), for an offline
// demonstration (scripts/demo starts it; it refuses to run alone).
//
// What differs from the product executable, and only here:
//  - every HTTPS client reaches the double (CONNECT_TO its loopback port)
//    and trusts the double's CA made at start; the service's public key is
//    the double's; the line check trusts the demonstration's certificate
//    for the check host (presented by the stand-in core, or by the
//    loopback internet behind the real core's nodes);
//  - the folders are private ones under the demonstration's own temporary
//    folder (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME), so the Internet
//    Settings store, the data folder and the web view's data are never the
//    user's; GSettings is GLib's keyfile backend in that folder, so the
//    desktop proxy the client sets is a private copy, never the user's own;
//    the saved login lives in memory only;
//  - the opener prints the addresses instead of starting a browser, and
//    completes the browser sign-in at the double after a few seconds, since
//    no sign-in page exists;
//  - with VELLMORA_DEMO_AUTOPLAY=1 the client is driven by itself through
//    the page's own bridge (sign-in, connect, delay test, a node pick, the
//    routing modes) and writes a picture of its window; a comma-separated
//    list of step keys instead of 1 runs those steps only (the exit tests
//    and the idle benchmark bring the client to the state they need); the
//    step "cycle" (a user's round on the home page: disconnect, connect, a
//    node pick, the routing modes, a delay test, by pressing the page's own
//    buttons) repeats VELLMORA_DEMO_CYCLES times, one every
//    VELLMORA_DEMO_CYCLE_SECONDS, for the use-cycle benchmark; so does
//    "bridge-cycle", the same round through the bridge alone.
//
// Inputs (environment, set by scripts/demo): VELLMORA_DEMO_HOME (an absolute
// temporary folder), VELLMORA_DEMO_HTTPS_PORT, VELLMORA_DEMO_CONTROL_PORT,
// VELLMORA_DEMO_CA, VELLMORA_DEMO_PUBKEY; VELLMORA_DEMO_CHECK_CA (the
// check host's certificate, trusted by the line check), VELLMORA_DEMO_CORE
// ("real" or "standin": which core the demo's `mihomo` runs),
// VELLMORA_DEMO_AUTOPLAY, VELLMORA_DEMO_WATCH_SETTLE and
// VELLMORA_DEMO_WATCH_SECONDS (the watched delay test's timing),
// VELLMORA_DEMO_CYCLES, VELLMORA_DEMO_CYCLE_SECONDS and
// VELLMORA_DEMO_COUNT_PAGE (the use cycle's, see the step) optional.

#include <cairo.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/background.hpp"
#include "app/setup.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "base/task.hpp"
#include "context/config.hpp"
#include "platform/credentials_fake.hpp"
#include "platform/internet_settings.hpp"
#include "platform/internet_settings_gsettings.hpp"
#include "platform/paths.hpp"
#include "shell/desktop_main.hpp"
#include "shell/shell.hpp"
#include "updates/linux_updater.hpp"
#include "updates/update_state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellmora;

// The double's names for the service's hosts (every *.vellmora.test name is
// in its certificate).
constexpr const char* kPrimaryHost = "dl.vellmora.test";
constexpr const char* kNavigationHost = "vellmora.test";
constexpr const char* kPanelHost = "app.vellmora.test";
constexpr auto kSignInDelay = std::chrono::seconds(4);

struct DemoSettings {
  fs::path home;
  int https_port = 0;
  int control_port = 0;
  std::string ca_file;
  std::string pubkey;
  std::string check_ca_file;  // the check host's certificate
  bool autoplay = false;
  std::string autoplay_steps;  // "1": the whole tour; else step keys
  // The watched delay test's pause before watching and its watched seconds.
  int watch_settle = 5;
  int watch_seconds = 30;
  // The use cycle: how many rounds, one every cycle_seconds; with
  // count_page the page also counts its live listeners and timers.
  int cycles = 1;
  int cycle_seconds = 106;
  bool count_page = false;
};

DemoSettings g_demo;

void say(const std::string& line) {
  std::fprintf(stderr, "[demo] %s\n", line.c_str());
  std::fflush(stderr);
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool read_settings(DemoSettings& s) {
  s.home = env_text("VELLMORA_DEMO_HOME");
  s.https_port = std::atoi(env_text("VELLMORA_DEMO_HTTPS_PORT").c_str());
  s.control_port = std::atoi(env_text("VELLMORA_DEMO_CONTROL_PORT").c_str());
  s.ca_file = env_text("VELLMORA_DEMO_CA");
  s.pubkey = env_text("VELLMORA_DEMO_PUBKEY");
  s.check_ca_file = env_text("VELLMORA_DEMO_CHECK_CA");
  s.autoplay_steps = env_text("VELLMORA_DEMO_AUTOPLAY");
  s.autoplay = !s.autoplay_steps.empty() && s.autoplay_steps != "0";
  if (const int settle = std::atoi(env_text("VELLMORA_DEMO_WATCH_SETTLE").c_str()); settle > 0)
    s.watch_settle = settle;
  if (const int seconds = std::atoi(env_text("VELLMORA_DEMO_WATCH_SECONDS").c_str()); seconds > 0)
    s.watch_seconds = seconds;
  if (const int cycles = std::atoi(env_text("VELLMORA_DEMO_CYCLES").c_str()); cycles > 0)
    s.cycles = cycles;
  if (const int seconds = std::atoi(env_text("VELLMORA_DEMO_CYCLE_SECONDS").c_str()); seconds > 0)
    s.cycle_seconds = seconds;
  s.count_page = env_text("VELLMORA_DEMO_COUNT_PAGE") == "1";
  return s.home.is_absolute() && fs::is_directory(s.home) && s.https_port > 0 &&
         s.control_port > 0 && !s.ca_file.empty() && !s.pubkey.empty();
}

// Before any thread exists: every folder the program and its management
// process resolve from the environment now lies under the demo's home.
void use_private_folders(const fs::path& home) {
  for (auto [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_DATA_HOME", "data"},
                           std::pair{"XDG_CACHE_HOME", "cache"}}) {
    fs::create_directories(home / sub);
    ::setenv(name, (home / sub).c_str(), 1);
  }
  // The desktop's proxy settings in a file under the private configuration
  // folder, never dconf: the management process inherits this too.
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
}

http::ClientOptions double_options() {
  http::ClientOptions options;
  options.connect_to = {"::127.0.0.1:" + std::to_string(g_demo.https_port)};
  options.ca_file = g_demo.ca_file;
  return options;
}

http::ClientFactory double_factory() {
  return [] { return http::make_client(double_options()); };
}

// One call on the double's control port (plain HTTP on loopback).
void control_call(const std::string& path, const std::string& body) {
  auto client = http::make_client({});
  if (!client) return;
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(g_demo.control_port) + path;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.timeout = std::chrono::seconds(10);
  auto outcome = client->send(request);
  if (!outcome || outcome->status != 200) say("the double did not take " + path);
}

// Prints what the product would open in the browser; a sign-in page is
// completed at the double after a pause, as if the user had signed in there.
class DemoOpener final : public platform::Opener {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    constexpr std::string_view kMarker = "/desktop/login#request_id=";
    auto at = url.find(kMarker);
    if (at == std::string_view::npos) {
      say("the client would open in the browser: " + std::string(url));
      return {};
    }
    std::string id(url.substr(at + kMarker.size()));
    id = id.substr(0, id.find('&'));
    say("the client opened its sign-in page; the demo signs in there in " +
        std::to_string(kSignInDelay.count()) + " s");
    // A task like the client's own, so that an exit in the meantime stops
    // and joins it.
    spawn("demo-sign-in", [id] {
      if (!system_clock().sleep_for(kSignInDelay, task_stop_token())) return;
      control_call("/browser/complete", R"({"request_id":")" + id + R"("})");
    });
    return {};
  }
};

app::SetupEnvironment demo_setup_environment() {
  static platform::LinuxPaths paths{std::string(app_config::identifier)};
  static platform::FakeCredentialStore credentials;

  app::SetupEnvironment env;
  env.paths = &paths;
  env.expected_geoip_digest = std::string(app::builtin_geoip_digest());
  // The store the program chooses here (the desktop layer over the private
  // keyfile, where the schema is installed): the one the connect flow and
  // the management process use as well.
  env.internet_settings = &platform::system_internet_settings();
  env.service.entries.client_factory = double_factory();
  env.service.entries.endpoints = {kPrimaryHost, kNavigationHost, kPanelHost};
  const std::string key = g_demo.pubkey;
  env.service.entries.public_key = [key] { return key; };
  env.service.entries.clock = &system_clock();
  env.service.credentials = &credentials;
  env.start_update_service = [key](const fs::path& data_dir, updates::UpdateBusy busy) {
    updates::LinuxUpdaterConfig config = updates::default_linux_updater_config();
    config.client_factory = double_factory();
    // The service's hosts exist only at the double on loopback: the
    // demonstration's update requests go straight to it, never through a
    // core (the stand-in forwards nothing).
    config.proxy_for = nullptr;
    // Never the demo's own executable.
    config.install_target = g_demo.home / "installed-vellmora";
    updates::UpdateEnvironment update_env;
    update_env.data_dir = data_dir;
    update_env.update_busy = std::move(busy);
    update_env.clock = &system_clock();
    update_env.updater = std::make_shared<updates::LinuxUpdater>(std::move(config));
    update_env.hosts = {kPrimaryHost, kNavigationHost};
    update_env.updater_settings.pubkey = key;
    return updates::start_update_service(std::move(update_env));
  };
  // The check host of the demonstration (the stand-in core, or the
  // loopback internet behind the real core's nodes) has a certificate of
  // its own; the demonstration trusts it, so a connection shows a working
  // line.
  if (!g_demo.check_ca_file.empty()) env.line_check_ca_file = g_demo.check_ca_file;
  env.start_background_task = [](std::shared_ptr<app::SharedCore> core) {
    app::spawn_periodic_refresh(std::move(core), system_clock(), app::product_refresh_hooks());
  };
  return env;
}

// --- autoplay ---------------------------------------------------------------

// Helpers every step's script starts with: the page's own bridge, a pause
// and a wait for a condition.
constexpr std::string_view kPrelude = R"JS(
const api = window.__VELLMORA_INTERNALS__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const call = async (name, args) => {
  try { return await api.invoke(name, args || {}); }
  catch (e) { throw new Error(name + ': ' + ((e && e.message) || e)); }
};
const until = async (probe, ms) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = await probe();
    if (value) return value;
    await sleep(500);
  }
  throw new Error('gave up waiting');
};
)JS";

struct Step {
  const char* key;
  const char* what;
  const char* script;   // an async function body answering a text
  bool in_tour = true;  // part of VELLMORA_DEMO_AUTOPLAY=1
  bool repeats = false;  // runs VELLMORA_DEMO_CYCLES times, one a period
};

const Step kSteps[] = {
    {"signin", "sign in through the browser",
     R"JS(await call('begin_browser_login', { registration: false });
const s = await until(async () => { const v = await call('snapshot'); return v.logged_in && v.subscription ? v : null; }, 40000);
return 'signed in as ' + ((s.profile && s.profile.email) || '?') + ', plan ' + s.subscription.plan_name + ' (' + s.subscription.status + ')';)JS"},
    {"nodes", "wait for the nodes of the subscription",
     R"JS(const n = await until(async () => { const v = await call('nodes_snapshot'); return v.routes.length && !v.loading ? v : null; }, 40000);
return n.routes.map((r) => r.group + ': ' + r.choices.length + ' nodes').join(', ');)JS"},
    {"connect", "connect",
     R"JS(const s = await call('connect');
await sleep(2500);
const v = await call('snapshot');
// The demonstration trusts its own check host: a line check that
// fails here is a fault of the demonstration, not of the line. Both
// outcomes are named: the connect's own line check, and whatever holds
// the snapshot a moment later.
if (s.connection_error || v.connection_error)
  throw new Error('connection ' + v.connection + ' (the connect answered ' +
                  (s.connection_error || 'no error') + '; 2.5 s later ' +
                  (v.connection_error || 'no error') + ')');
return 'connection ' + v.connection;)JS"},
    {"pick", "pick another node",
     R"JS(const n = await call('nodes_snapshot');
const group = n.routes.reduce((a, b) => (b.choices.length > a.choices.length ? b : a));
const other = group.choices.find((o) => o !== group.selected) || group.selected;
await call('select_and_connect', { group: group.group, name: other });
await sleep(2500);
const after = (await call('nodes_snapshot')).routes.find((r) => r.group === group.group);
return group.group + ': ' + group.selected + ' -> ' + after.selected;)JS"},
    {"modes", "switch the routing modes",
     R"JS(const r = await call('routing_snapshot');
const seen = [];
for (const mode of ['global', 'direct', 'rule']) {
  const saved = await call('save_routing', { settings: Object.assign({}, r.settings, { mode }) });
  seen.push(saved.settings.mode);
  await sleep(2500);
}
return 'modes ' + seen.join(' -> ');)JS"},
    {"delays", "test the delays",
     R"JS(await call('test_nodes');
const n = await until(async () => { const v = await call('nodes_snapshot'); return v.testing ? null : v; }, 40000);
await sleep(1500);
return Object.entries(n.delays).map(([k, d]) => k + ' ' + (d.ms !== null ? d.ms + ' ms' : d.status)).join(', ');)JS"},
    {"home", "the home page",
     R"JS(await sleep(2500);
const v = await call('snapshot');
return (v.logged_in ? 'signed in' : 'signed out') + ', ' + v.connection;)JS"},
    // Steps that leave work running, for the exit tests.
    {"begin-signin", "begin a browser sign-in",
     R"JS(await call('begin_browser_login', { registration: false });
return 'sign-in polling';)JS",
     false},
    {"begin-delays", "begin a delay test",
     R"JS(await call('test_nodes');
return 'delay test running';)JS",
     false},
    // For the use-cycle benchmark: one user's round on the home page, by
    // pressing the page's own buttons so that its handlers, controllers and
    // re-renders run as they do for a person (the other steps call the
    // bridge directly). Each wait is for the state the page shows, never for
    // a time. The answer names what the page holds afterwards: its elements
    // and, with countPage, the listeners and timers added since the first
    // round and not yet removed or run.
    {"cycle", "use the client once more",
     R"JS(if (countPage && !window.__vellmoraCounts) {
  const counts = { listeners: 0, kinds: {}, timers: new Set(), intervals: new Set() };
  const add = EventTarget.prototype.addEventListener, remove = EventTarget.prototype.removeEventListener;
  const kind = (target, type, by) => {
    const k = type + ' on ' + (target.nodeName || (target === window ? 'window' : target.constructor.name));
    counts.kinds[k] = (counts.kinds[k] || 0) + by;
    counts.listeners += by;
  };
  EventTarget.prototype.addEventListener = function (...a) { kind(this, a[0], 1); return add.apply(this, a); };
  EventTarget.prototype.removeEventListener = function (...a) { kind(this, a[0], -1); return remove.apply(this, a); };
  const st = window.setTimeout, ct = window.clearTimeout, si = window.setInterval, ci = window.clearInterval;
  window.setTimeout = function (f, ...a) {
    const id = st.call(window, (...b) => { counts.timers.delete(id); return typeof f === 'function' ? f(...b) : undefined; }, ...a);
    counts.timers.add(id);
    return id;
  };
  window.clearTimeout = function (id) { counts.timers.delete(id); return ct.call(window, id); };
  window.setInterval = function (...a) { const id = si.apply(window, a); counts.intervals.add(id); return id; };
  window.clearInterval = function (id) { counts.intervals.delete(id); return ci.call(window, id); };
  window.__vellmoraCounts = counts;
}
const began = performance.now();
const q = (s) => document.querySelector(s);
const all = (s) => [...document.querySelectorAll(s)];
const on = (el) => !!el && el.getAttribute('aria-disabled') !== 'true';
const waitFor = async (what, probe) => {
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    const value = probe();
    if (value) return value;
    await sleep(100);
  }
  throw new Error('gave up waiting for ' + what);
};
const press = async (what, find) => (await waitFor(what, () => { const e = find(); return on(e) ? e : null; })).click();
const connectButton = () => q('.connect-button');
const idle = () => on(connectButton()) && !q('.node-item.pending') && !q('.routing-saving');
if (connectButton() && connectButton().classList.contains('is-on')) {
  await press('the disconnect button', connectButton);
  await waitFor('the disconnected page', () => idle() && !connectButton().classList.contains('is-on'));
}
await press('the connect button', connectButton);
await waitFor('the connected page', () => idle() && connectButton().classList.contains('is-on'));
const items = await waitFor('the node list', () => { const l = all('.node-item'); return l.length > 1 && l.every(on) ? l : null; });
const at = items.findIndex((e) => e.classList.contains('selected'));
const name = items[(at + 1) % items.length].getAttribute('aria-label');
items[(at + 1) % items.length].click();
await waitFor('the picked node', () => idle() && all('.node-item').some((e) => e.getAttribute('aria-label') === name && e.classList.contains('selected')));
const modes = () => all('.mode-buttons .mode-button');
for (const index of [1, 2, 0]) {
  await press('a routing mode', () => modes()[index]);
  await waitFor('the chosen mode', () => idle() && on(modes()[index]) && modes()[index].getAttribute('aria-pressed') === 'true');
}
const testButton = () => all('.node-actions .button')[1];
await press('the delay test button', testButton);
await waitFor('the delay test to begin', () => !on(testButton()));
await waitFor('the end of the delay test', () => on(testButton()) && !(q('.node-actions .test-count')));
const c = window.__vellmoraCounts;
return 'cycle ' + cycleNumber + ' took ' + ((performance.now() - began) / 1000).toFixed(1) + ' s; elements ' +
  document.getElementsByTagName('*').length + (c ? '; listeners ' + c.listeners + ' (' + Object.entries(c.kinds).filter(([, n]) => n).map(([k, n]) => k + ' ' + n).join(', ') +
  '), timers ' + c.timers.size + ', intervals ' + c.intervals.size : '');)JS",
     false, true},
    // The same round through the bridge alone, the page's buttons untouched:
    // the native side and the core do the same work, the page only polls.
    {"bridge-cycle", "use the client once more through the bridge",
     R"JS(const began = performance.now();
const waitFor = async (what, probe) => {
  const end = Date.now() + 60000;
  while (Date.now() < end) {
    const value = await probe();
    if (value) return value;
    await sleep(100);
  }
  throw new Error('gave up waiting for ' + what);
};
await call('disconnect');
await call('connect');
const n = await call('nodes_snapshot');
const group = n.routes.reduce((a, b) => (b.choices.length > a.choices.length ? b : a));
const at = group.choices.indexOf(group.selected);
await call('select_and_connect', { group: group.group, name: group.choices[(at + 1) % group.choices.length] });
const r = await call('routing_snapshot');
for (const mode of ['global', 'direct', 'rule'])
  await call('save_routing', { settings: Object.assign({}, r.settings, { mode }) });
await call('test_nodes');
await waitFor('the end of the delay test', async () => !(await call('nodes_snapshot')).testing);
return 'cycle ' + cycleNumber + ' took ' + ((performance.now() - began) / 1000).toFixed(1) + ' s; elements ' +
  document.getElementsByTagName('*').length;)JS",
     false, true},
    // For the delay-test benchmark: after watchSettle seconds of the test, a
    // 20 ms timer notes for watchSeconds how long the page's main thread held
    // it up beyond its 20 ms (a task that long ran in between).
    {"watch-delays", "watch the page through a delay test",
     R"JS(await call('test_nodes');
await sleep(watchSettle * 1000);
const late = [];
let last = performance.now();
let watching = true;
const tick = () => {
  const now = performance.now();
  late.push(now - last - 20);
  last = now;
  if (watching) setTimeout(tick, 20);
};
setTimeout(tick, 20);
await sleep(watchSeconds * 1000);
watching = false;
const over = (ms) => late.filter((l) => l > ms).length;
const n = await call('nodes_snapshot');
const all = Object.values(n.delays);
return 'held up over 50 ms ' + over(50) + ' times, over 100 ms ' + over(100) + ' times, longest ' +
  Math.round(Math.max(0, ...late)) + ' ms; ' + all.filter((d) => d.status !== 'pending').length + '/' +
  all.length + ' measured, ' + (n.testing ? 'still testing' : 'test over');)JS",
     false},
};

// Whether step `step` is part of this run.
bool step_chosen(const Step& step) {
  if (g_demo.autoplay_steps == "1") return step.in_tour;
  std::string_view keys = g_demo.autoplay_steps;
  while (!keys.empty()) {
    const auto comma = keys.find(',');
    if (keys.substr(0, comma) == step.key) return true;
    keys = comma == std::string_view::npos ? std::string_view() : keys.substr(comma + 1);
  }
  return false;
}

struct Autoplay {
  shell::Shell* shell = nullptr;
  std::size_t next = 0;
  bool started = false;
  int cycles_done = 0;
  std::chrono::steady_clock::time_point cycle_began;
  std::ofstream log;
};

Autoplay g_autoplay;

void note(const std::string& line) {
  say(line);
  g_autoplay.log << line << '\n';
  g_autoplay.log.flush();
}

void take_picture_and_finish(WebKitWebView* view) {
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface) {
          const fs::path file = g_demo.home / "screenshot.png";
          if (cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS)
            note("picture of the window: " + file.string());
          cairo_surface_destroy(surface);
        } else {
          note(std::string("no picture: ") + (error ? error->message : "?"));
          g_clear_error(&error);
        }
        note("autoplay finished");
      },
      nullptr);
}

void run_next_step(WebKitWebView* view) {
  while (g_autoplay.next < std::size(kSteps) && !step_chosen(kSteps[g_autoplay.next]))
    ++g_autoplay.next;
  if (g_autoplay.next >= std::size(kSteps)) {
    take_picture_and_finish(view);
    return;
  }
  const Step& step = kSteps[g_autoplay.next];
  note(std::string("step: ") + step.what);
  g_autoplay.cycle_began = std::chrono::steady_clock::now();
  const std::string body =
      std::string(kPrelude) + "const watchSettle = " + std::to_string(g_demo.watch_settle) +
      ", watchSeconds = " + std::to_string(g_demo.watch_seconds) +
      ", countPage = " + (g_demo.count_page ? "true" : "false") + ";\n" + step.script;
  // The round's number is an argument, so that every round runs the very
  // same script text: a text of its own each time would be compiled and
  // cached anew in the page, memory that is the driver's and not the page's.
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "cycleNumber", "i", g_autoplay.cycles_done + 1);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        const bool ok = value != nullptr;
        if (value) {
          char* text = jsc_value_to_string(value);
          note(std::string("  ok: ") + (text ? text : ""));
          g_free(text);
          g_object_unref(value);
        } else {
          note(std::string("  failed: ") + (error ? error->message : "?"));
          g_clear_error(&error);
        }
        if (kSteps[g_autoplay.next].repeats && ok &&
            ++g_autoplay.cycles_done < g_demo.cycles) {
          // The next round begins a period after this one began (at once
          // when this one took longer).
          const auto spent = std::chrono::steady_clock::now() - g_autoplay.cycle_began;
          const auto rest = std::chrono::seconds(g_demo.cycle_seconds) - spent;
          const auto ms = std::max<std::int64_t>(
              0, std::chrono::duration_cast<std::chrono::milliseconds>(rest).count());
          g_object_ref(source);
          g_timeout_add(static_cast<guint>(ms), +[](gpointer page) {
            run_next_step(WEBKIT_WEB_VIEW(page));
            g_object_unref(page);
            return G_SOURCE_REMOVE;
          }, source);
          return;
        }
        ++g_autoplay.next;
        run_next_step(WEBKIT_WEB_VIEW(source));
      },
      nullptr);
}

// Polled on the main loop until the page has loaded; the steps then run
// one after another.
gboolean autoplay_tick(gpointer) {
  WebKitWebView* view = g_autoplay.shell->main_web_view();
  if (!view || webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view))
    return G_SOURCE_CONTINUE;
  if (!g_autoplay.started) {
    // Let the page's first polls run before the first step.
    g_autoplay.started = true;
    return G_SOURCE_CONTINUE;
  }
  run_next_step(view);
  return G_SOURCE_REMOVE;
}

// The window says what it is once it exists.
gboolean title_tick(gpointer) {
  GtkWindow* window = g_autoplay.shell->main_gtk_window();
  if (!window) return G_SOURCE_CONTINUE;
  const std::string title = std::string(gtk_window_get_title(window) ? gtk_window_get_title(window)
                                                                     : "") +
                            "（离线演示 · offline demonstration）";
  gtk_window_set_title(window, title.c_str());
  say("window: " + title);
  return G_SOURCE_REMOVE;
}

void on_built(shell::Shell& built) {
  g_autoplay.shell = &built;
  g_timeout_add(200, title_tick, nullptr);
  if (!g_demo.autoplay) return;
  g_autoplay.log.open(g_demo.home / "autoplay.log", std::ios::trunc);
  g_timeout_add(2000, autoplay_tick, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const bool engine_role = argc > 1 && std::string_view(argv[1]) == "--vellmora-engine";
  if (!engine_role) {
    if (!read_settings(g_demo)) {
      std::fprintf(stderr,
                   "vellmora-demo is the offline demonstration; start it with scripts/demo\n");
      return 2;
    }
    use_private_folders(g_demo.home);
    std::ofstream(g_demo.home / "demo.pid") << ::getpid() << '\n';
    say(env_text("VELLMORA_DEMO_CORE") == "real"
            ? "this is a demonstration: the service is a local stand-in, the proxy core is the "
              "real one with nodes on loopback"
            : "this is a demonstration: the service and the proxy core are local stand-ins");
    if (platform::choose_internet_settings_store() == platform::InternetSettingsStore::file)
      say("the system proxy goes to the client's own file store (no desktop proxy schema here)");
    else
      say("the system proxy goes to the desktop's proxy settings, kept in the demo's private keyfile");
  }
  shell::DesktopRole role;
  role.setup = [](app::DesktopShell& shell, const std::vector<std::string>& args) {
    return app::setup(shell, std::span<const std::string>(args), demo_setup_environment());
  };
  role.make_opener = [] { return std::make_unique<DemoOpener>(); };
  role.on_built = on_built;
  return shell::run_program(argc, argv, std::move(role));
}
