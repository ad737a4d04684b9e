#include <gtest/gtest.h>

#include "app/desktop.hpp"
#include "fake_shell.hpp"
#include "updates/update_state.hpp"

namespace vellmora::app {
namespace {

using testing::FakeShell;
using Log = std::vector<std::string>;
const Log kShown{"unminimize", "show", "focus"};

void register_desktop(FakeShell& shell, bool background) {
  auto state = std::make_shared<DesktopState>();
  state->background_available = background;
  shell.states().manage(state);
}

TEST(Tray, BuiltWithItsMenuAndRegistersDesktopState) {
  FakeShell shell;
  build_tray(shell);
  ASSERT_EQ(shell.trays.size(), 1u);
  const TraySpec& spec = shell.trays[0];
  EXPECT_EQ(spec.id, "vellmora");
  EXPECT_EQ(spec.tooltip, "维尔莫拉 · 后台运行");
  EXPECT_TRUE(spec.menu_on_left_click);
  EXPECT_EQ(spec.icon_png, shell.icon);
  ASSERT_EQ(spec.menu.size(), 3u);
  EXPECT_EQ(spec.menu[0].id, "desktop_open");
  EXPECT_EQ(spec.menu[0].text, "打开维尔莫拉");
  EXPECT_TRUE(spec.menu[1].id.empty()) << "separator";
  EXPECT_EQ(spec.menu[2].id, "desktop_quit");
  EXPECT_EQ(spec.menu[2].text, "退出维尔莫拉");
  auto state = shell.states().try_state<DesktopState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->background_available);
}

TEST(Tray, WithoutAHostTheresNoBackground) {
  FakeShell shell;
  shell.tray_possible = false;
  build_tray(shell);
  auto state = shell.states().try_state<DesktopState>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->background_available);
}

TEST(Tray, MenuAndIconEvents) {
  FakeShell shell;
  build_tray(shell);
  shell.tray_menu("desktop_open");
  EXPECT_EQ(shell.log, kShown);
  shell.log.clear();
  shell.tray_menu("desktop_quit");
  EXPECT_EQ(shell.log, Log{"exit 0"});
  shell.log.clear();
  shell.tray_menu("something_else");
  EXPECT_TRUE(shell.log.empty());

  struct Case {
    TrayIconEvent::Kind kind;
    MouseButton button;
    bool shows;
  };
  using K = TrayIconEvent::Kind;
  const Case cases[] = {
      {K::double_click, MouseButton::left, true},    {K::double_click, MouseButton::right, false},
      {K::double_click, MouseButton::middle, false}, {K::click, MouseButton::left, false},
      {K::click, MouseButton::right, false},         {K::enter, MouseButton::left, false},
      {K::move, MouseButton::left, false},           {K::leave, MouseButton::left, false},
  };
  for (const Case& c : cases) {
    shell.log.clear();
    shell.tray_icon(TrayIconEvent{c.kind, c.button});
    EXPECT_EQ(shell.log, c.shows ? kShown : Log{})
        << static_cast<int>(c.kind) << "/" << static_cast<int>(c.button);
  }
}

TEST(Tray, QuitDuringAnUpdateShowsTheWindowInstead) {
  struct Case {
    const char* phase;
    bool busy;
    Log expected;
  };
  const Case cases[] = {
      {"downloading", true, kShown},
      {"installing", true, kShown},
      {"restarting", true, {"exit 0"}},
      {"idle", false, {"exit 0"}},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    build_tray(shell);
    auto service = std::make_shared<updates::UpdateService>();
    service->update_busy = std::make_shared<std::atomic<bool>>(c.busy);
    service->status.phase = c.phase;
    shell.states().manage(service);
    shell.tray_menu("desktop_quit");
    EXPECT_EQ(shell.log, c.expected) << c.phase;
  }
}

TEST(Window, CloseHidesWithATrayAndExitsWithout) {
  struct Case {
    const char* what;
    int desktop;  // -1: not registered
    Log expected;
  };
  const Case cases[] = {
      {"tray", 1, {"hide"}},
      {"no tray", 0, {"exit 0"}},
      {"no desktop state", -1, {"exit 0"}},
  };
  for (const Case& c : cases) {
    FakeShell shell;
    if (c.desktop >= 0) register_desktop(shell, c.desktop == 1);
    bool held = false;
    WindowEvent event{WindowEvent::Kind::close_requested, [&held] { held = true; }};
    on_window_event(shell, shell.window, event);
    EXPECT_TRUE(held) << c.what;
    EXPECT_EQ(shell.log, c.expected) << c.what;
  }
  FakeShell shell;
  bool held = false;
  WindowEvent other{WindowEvent::Kind::other, [&held] { held = true; }};
  on_window_event(shell, shell.window, other);
  EXPECT_FALSE(held);
  EXPECT_TRUE(shell.log.empty());
}

TEST(Window, SecondStartAndOwnStartRule) {
  struct Case {
    const char* what;
    int desktop;
    std::vector<std::string> args;
    bool shows;
  };
  const Case cases[] = {
      {"tray, --autostart", 1, {"/usr/bin/vellmora", "--autostart"}, false},
      {"tray, --autostart later", 1, {"/usr/bin/vellmora", "-x", "--autostart"}, false},
      {"tray, no argument", 1, {"/usr/bin/vellmora"}, true},
      {"tray, other case", 1, {"/usr/bin/vellmora", "--Autostart"}, true},
      {"tray, with suffix", 1, {"/usr/bin/vellmora", "--autostart=1"}, true},
      {"tray, only the program path", 1, {"--autostart"}, true},
      {"tray, empty list", 1, {}, true},
      {"no tray, --autostart", 0, {"/usr/bin/vellmora", "--autostart"}, true},
      {"no desktop state, --autostart", -1, {"/usr/bin/vellmora", "--autostart"}, true},
  };
  for (const Case& c : cases) {
    FakeShell second;
    if (c.desktop >= 0) register_desktop(second, c.desktop == 1);
    on_second_instance(second, c.args, "/tmp");
    EXPECT_EQ(second.log, c.shows ? kShown : Log{}) << "second start: " << c.what;

    FakeShell own;
    if (c.desktop >= 0) register_desktop(own, c.desktop == 1);
    show_window_unless_autostart(own, c.args);
    EXPECT_EQ(own.log, c.shows ? kShown : Log{}) << "own start: " << c.what;
  }
}

TEST(Window, ShowingWithoutAWindowDoesNothing) {
  FakeShell shell;
  shell.has_window = false;
  show_main_window(shell);
  on_second_instance(shell, std::vector<std::string>{"vellmora"}, "");
  EXPECT_TRUE(shell.log.empty());
}

TEST(DesktopSettings, ReadAndEncode) {
  FakeShell shell;
  DesktopState state;
  state.background_available = true;
  shell.fake_autostart.enabled = false;
  auto settings = read_autostart_state(shell, state);
  ASSERT_TRUE(settings);
  EXPECT_EQ(encode_desktop_settings(*settings),
            R"({"autostart_enabled":false,"background_available":true})");
  shell.fake_autostart.enabled = true;
  state.background_available = false;
  settings = read_autostart_state(shell, state);
  ASSERT_TRUE(settings);
  EXPECT_EQ(encode_desktop_settings(*settings),
            R"({"autostart_enabled":true,"background_available":false})");

  shell.fake_autostart.fail_query = "permission denied";
  settings = read_autostart_state(shell, state);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().code, "LOCAL_ERROR");
  EXPECT_EQ(settings.error().message, "无法读取系统自启设置，请重试");
}

}  // namespace
}  // namespace vellmora::app
