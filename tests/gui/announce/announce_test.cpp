// What the real window tells a screen reader: the offline demonstration's
// client (the product's start against the service double and the stand-in
// core) runs with the accessibility bus, and the test uses it as a screen
// reader user does: it finds the page's buttons in the accessibility tree,
// presses them through their action, and records the events the window
// sends (libatspi). Every announcement of the page must arrive as an event
// a screen reader speaks: a child added to the polite live region with the
// words, or an inserted alert. A text replaced inside the region sends
// nothing in WebKitGTK, which is how these once went unheard.
#include <atspi/atspi.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "doubles/python_child.hpp"

extern char** environ;

namespace vellmora::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One event that adds a child: where (the live setting of the parent's
// region, if any) and what (the child's role and text).
struct Added {
  std::string live;
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::string text;
};

std::string text_of(AtspiAccessible* object) {
  std::string text;
  if (AtspiText* iface = atspi_accessible_get_text_iface(object)) {
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(iface, &error);
    g_clear_error(&error);
    if (count > 0) {
      gchar* got = atspi_text_get_text(iface, 0, count, &error);
      g_clear_error(&error);
      if (got) text = got;
      g_free(got);
    }
    g_object_unref(iface);
  }
  if (text.empty()) {
    gchar* name = atspi_accessible_get_name(object, nullptr);
    if (name) text = name;
    g_free(name);
  }
  return text;
}

std::string attribute(AtspiAccessible* object, const char* key) {
  GHashTable* attributes = atspi_accessible_get_attributes(object, nullptr);
  if (!attributes) return {};
  const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
  std::string found = value ? value : "";
  g_hash_table_unref(attributes);
  return found;
}

std::vector<Added>* g_added = nullptr;

void on_children_added(AtspiEvent* event, void*) {
  // The event is the callback's to free.
  if (g_added && G_VALUE_HOLDS_OBJECT(&event->any_data)) {
    if (auto* child = ATSPI_ACCESSIBLE(g_value_get_object(&event->any_data)))
      g_added->push_back({attribute(event->source, "container-live"),
                          atspi_accessible_get_role(child, nullptr), text_of(child)});
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

// Turns the main context until `reached` holds or `limit` passes; events
// are delivered meanwhile.
bool run_until(const std::function<bool()>& reached, std::chrono::seconds limit) {
  const gint64 end = g_get_monotonic_time() + std::chrono::microseconds(limit).count();
  // Wakes the loop now and then so that the limit is seen without an event.
  const guint tick =
      g_timeout_add(200, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool done = reached();
  while (!done && g_get_monotonic_time() < end) {
    g_main_context_iteration(nullptr, TRUE);
    done = reached();
  }
  g_source_remove(tick);
  return done;
}

// Every object of the window's applications in tree order, depth first;
// `visit` answers true to stop. Walking the tree is also what makes
// WebKit's web process create the objects it sends events for, as a screen
// reader's first look at the window does.
bool walk(AtspiAccessible* object, const std::function<bool(AtspiAccessible*)>& visit,
          int depth = 0) {
  if (!object || depth > 60) return false;
  if (visit(object)) return true;
  const gint count = atspi_accessible_get_child_count(object, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i, nullptr);
    const bool stop = walk(child, visit, depth + 1);
    if (child) g_object_unref(child);
    if (stop) return true;
  }
  return false;
}

bool walk_desktop(const std::function<bool(AtspiAccessible*)>& visit) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const bool stopped = walk(desktop, visit);
  g_object_unref(desktop);
  return stopped;
}

bool is_button(AtspiAccessible* object) {
  const AtspiRole role = atspi_accessible_get_role(object, nullptr);
  return role == ATSPI_ROLE_PUSH_BUTTON || role == ATSPI_ROLE_TOGGLE_BUTTON ||
         role == ATSPI_ROLE_RADIO_BUTTON;
}

std::string name_of(AtspiAccessible* object) {
  gchar* name = atspi_accessible_get_name(object, nullptr);
  std::string text = name ? name : "";
  g_free(name);
  return text;
}

bool pressed(AtspiAccessible* object) {
  AtspiStateSet* states = atspi_accessible_get_state_set(object);
  const bool is = atspi_state_set_contains(states, ATSPI_STATE_PRESSED) ||
                  atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
  g_object_unref(states);
  return is;
}

// Presses the first button `choose` accepts through its default action, as
// assistive technology does; the name pressed, or nothing.
using Choice = std::function<bool(AtspiAccessible*, const std::string&)>;

std::optional<std::string> press(const Choice& choose) {
  std::optional<std::string> done;
  walk_desktop([&](AtspiAccessible* object) {
    if (!is_button(object)) return false;
    const std::string name = name_of(object);
    if (!choose(object, name)) return false;
    AtspiAction* action = atspi_accessible_get_action_iface(object);
    if (!action) return false;
    GError* error = nullptr;
    if (atspi_action_do_action(action, 0, &error)) done = name;
    g_clear_error(&error);
    g_object_unref(action);
    return done.has_value();
  });
  return done;
}

std::optional<std::string> press_named(std::string_view wanted) {
  return press([&](AtspiAccessible*, const std::string& name) { return name == wanted; });
}

// The stand-ins (tests/demo/run_demo.py --serve) and one client, signed in
// with its nodes by the demo's own steps, with the accessibility bridge on.
class Client {
 public:
  Client() {
    stand_ins_.emplace("../demo/run_demo.py", std::vector<std::string>{"--serve"});
    const json::object ready = json::parse(stand_ins_->ready_line()).as_object();
    home_ = std::string(ready.at("home").as_string());
    const json::object& extra = ready.at("env").as_object();
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      const std::string_view key = text.substr(0, text.find('='));
      if (!extra.contains(key) && key != "VELLMORA_DEMO_AUTOPLAY" && key != "NO_AT_BRIDGE")
        env.emplace_back(text);
    }
    // The demonstration keeps the accessibility bridge off (it would start
    // the bus for nobody); here a screen reader is what the test plays.
    for (const auto& [key, value] : extra)
      if (key != "NO_AT_BRIDGE")
        env.push_back(std::string(key) + "=" + std::string(value.as_string()));
    env.push_back("VELLMORA_DEMO_AUTOPLAY=signin,nodes");
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (home_ / "client.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = VELLMORA_DEMO_EXECUTABLE;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Client() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // Once the demo's steps are done the page shows the signed-in home page
  // with its nodes.
  bool wait_until_ready() {
    return run_until(
        [&] {
          return !running() ||
                 read_text(home_ / "autoplay.log").find("autoplay finished") != std::string::npos;
        },
        240s) &&
           running() && read_text(home_ / "autoplay.log").find("failed") == std::string::npos;
  }
  std::string report() {
    return "autoplay:\n" + read_text(home_ / "autoplay.log") + "\nclient's error stream:\n" +
           read_text(home_ / "client.err");
  }

 private:
  std::optional<PythonChild> stand_ins_;
  fs::path home_;
  pid_t pid_ = -1;
};

// The accessibility bus of this session: activated through the session bus
// where its service is known, else started here.
class AccessibilityBus {
 public:
  AccessibilityBus() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!session) return;
    GVariant* started = g_dbus_connection_call_sync(
        session, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "StartServiceByName", g_variant_new("(su)", "org.a11y.Bus", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    if (started) {
      g_variant_unref(started);
    } else {
      const char* argv[] = {"/usr/libexec/at-spi-bus-launcher", nullptr};
      GError* error = nullptr;
      g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                    &launcher_, &error);
      g_clear_error(&error);
      const guint watch = g_bus_watch_name_on_connection(
          session, "org.a11y.Bus", G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const char*, const char*, gpointer seen) {
            *static_cast<bool*>(seen) = true;
          },
          nullptr, &owned_, nullptr);
      run_until([&] { return owned_; }, 30s);
      g_bus_unwatch_name(watch);
    }
    // What a screen reader sets when it starts: toolkits that ask expose
    // their accessibility then.
    GVariant* set = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
        nullptr,
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    ready_ = set != nullptr;
    if (set) g_variant_unref(set);
    g_object_unref(session);
  }
  ~AccessibilityBus() {
    if (launcher_ > 0) {
      ::kill(launcher_, SIGTERM);
      int status = 0;
      ::waitpid(launcher_, &status, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  GPid launcher_ = 0;
  bool owned_ = false;
  bool ready_ = false;
};

// Which polite announcements and inserted alerts arrived since `from`.
std::string said(const std::vector<Added>& added, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < added.size(); ++i)
    if (!added[i].live.empty() || added[i].role == ATSPI_ROLE_NOTIFICATION)
      text += "[" + added[i].live + "] " + added[i].text + "\n";
  return text.empty() ? "nothing\n" : text;
}

TEST(Announcements, EveryAnnouncementReachesAssistiveTechnology) {
  if (!g_getenv("DISPLAY"))
    GTEST_SKIP() << "no display (scripts/test runs the gui tests under Xvfb)";
  AccessibilityBus bus;
  ASSERT_TRUE(bus.ready()) << "no accessibility bus";
  ASSERT_EQ(atspi_init(), 0);
  std::vector<Added> added;
  g_added = &added;
  AtspiEventListener* listener = atspi_event_listener_new(on_children_added, nullptr, nullptr);
  ASSERT_TRUE(atspi_event_listener_register(listener, "object:children-changed:add", nullptr));

  Client client;
  ASSERT_TRUE(client.wait_until_ready()) << client.report();
  // A screen reader's first look at the window: the page's live region is
  // there, polite.
  ASSERT_TRUE(walk_desktop([](AtspiAccessible* object) {
    return attribute(object, "live") == "polite" && attribute(object, "xml-roles") == "status";
  })) << "no polite status region in the window";

  // Presses a button and waits for a polite announcement starting with
  // `words` (or, with `alert`, an inserted alert).
  using Act = std::function<std::optional<std::string>()>;
  const auto announced = [&](std::string_view what, const Act& act,
                             const std::function<std::string()>& expected, bool alert = false) {
    const std::size_t from = added.size();
    const std::optional<std::string> pressed_name = act();
    if (!pressed_name) return ::testing::AssertionFailure() << what << ": no button to press";
    const std::string words = expected();
    const bool arrived = run_until(
        [&] {
          for (std::size_t i = from; i < added.size(); ++i) {
            const Added& one = added[i];
            if (alert ? one.role == ATSPI_ROLE_NOTIFICATION
                      : one.live == "polite" && one.text.starts_with(words))
              return true;
          }
          return false;
        },
        90s);
    if (arrived) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << " (pressed " << *pressed_name << "): expected "
                                         << (alert ? "an alert" : words) << ", heard:\n"
                                         << said(added, from);
  };

  const auto words = [](const char* text) { return [text] { return std::string(text); }; };
  const auto button = [](const char* name) { return [name] { return press_named(name); }; };
  EXPECT_TRUE(announced("connect", button("一键连接"), words("已连接"))) << client.report();
  std::string picked;
  EXPECT_TRUE(announced(
      "node pick",
      [&] {
        auto chosen = press([](AtspiAccessible* object, const std::string& name) {
          return name.starts_with("选择节点 ") && !pressed(object);
        });
        if (chosen) picked = chosen->substr(std::string_view("选择节点 ").size());
        return chosen;
      },
      [&] { return picked + " 当前节点"; }));
  EXPECT_TRUE(announced("delay test", button("一键测速"), words("测速完成，")));
  EXPECT_TRUE(announced(
      "rules save",
      [] {
        const Choice manage = [](AtspiAccessible*, const std::string& name) {
          return name.starts_with("管理规则");
        };
        if (!press(manage)) return std::optional<std::string>();
        // The dialog's save button, once the dialog is there.
        std::optional<std::string> saved;
        run_until([&] { return (saved = press_named("保存规则")).has_value(); }, 60s);
        return saved;
      },
      words("分流规则已保存")));
  EXPECT_TRUE(announced("mode switch", button("全局"), words("全局 ")));
  EXPECT_TRUE(announced("disconnect", button("断开连接"), words("未连接")));
  // The demonstration's service sells nothing: the plans page shows its
  // failure as an alert.
  EXPECT_TRUE(announced("an error", button("套餐"), words(""), true));

  atspi_event_listener_deregister(listener, "object:children-changed:add", nullptr);
  g_object_unref(listener);
  g_added = nullptr;
}

}  // namespace
}  // namespace vellmora::testing
