// Start at login, service page links and the self-update commands.

#include "context/build_settings.hpp"
#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

TEST(DesktopCommands, SwitchReadsTheStateBack) {
  struct Case {
    const char* what;
    bool wished;
    bool ignore_changes;
    bool fail_switch;
    bool fail_query;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"on", true, false, false, false, ""},
      {"off", false, false, false, false, ""},
      {"on, not applied", true, true, false, false, "系统未应用自启设置，请检查登录项后重试"},
      {"switch fails", true, false, true, false, "无法更改开机自启，请检查系统的登录项设置后重试"},
      {"read-back fails", false, false, false, true, "无法读取系统自启设置，请重试"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.desktop->background_available = true;
    rig.register_all();
    rig.app.start_at_login.enabled = !c.wished;
    rig.app.start_at_login.ignore_changes = c.ignore_changes;
    if (c.fail_switch)
      rig.app.start_at_login.fail_enable = rig.app.start_at_login.fail_disable = "denied";
    if (c.fail_query) rig.app.start_at_login.fail_query = "denied";
    auto reply = rig.call("set_autostart", {{"enabled", c.wished}});
    if (c.message.empty()) {
      ASSERT_TRUE(reply->ok()) << c.what;
      EXPECT_EQ(json::serialize(reply->value()), std::string(R"({"autostart_enabled":)") +
                                                     (c.wished ? "true" : "false") +
                                                     R"(,"background_available":true})")
          << c.what;
    } else {
      EXPECT_EQ(error_message(*reply), c.message) << c.what;
      EXPECT_EQ(error_code(*reply), "LOCAL_ERROR") << c.what;
    }
  }
}

TEST(DesktopCommands, SettingsReportTheFacilityAndTheTray) {
  Rig rig;
  rig.register_all();
  rig.app.start_at_login.enabled = true;
  auto reply = rig.call("desktop_settings");
  ASSERT_TRUE(reply->ok());
  EXPECT_EQ(json::serialize(reply->value()),
            R"({"autostart_enabled":true,"background_available":false})");
  rig.app.start_at_login.fail_query = "gone";
  EXPECT_EQ(error_message(*rig.call("desktop_settings")), "无法读取系统自启设置，请重试");
}

TEST(ServiceLinks, FixedTargetsOpenWithoutAppCore) {
  Rig rig;
  rig.register_all();
  std::lock_guard core(rig.core->mutex);  // held by a long command
  auto navigation = rig.call("open_link", {{"target", "navigation"}});
  ASSERT_TRUE(navigation->ok());
  EXPECT_TRUE(navigation->value().is_null());
  auto releases = rig.call("open_link", {{"target", "releases"}});
  ASSERT_TRUE(releases->ok());
  ASSERT_EQ(rig.app.open.opened.size(), 2u);
  EXPECT_EQ(rig.app.open.opened[0],
            "https://" + std::string(build_settings::navigation_host) + "/");
  EXPECT_EQ(rig.app.open.opened[1], build_settings::release_page_url);
}

TEST(ServiceLinks, UnknownTargetsAndBrowserFailures) {
  Rig rig;
  rig.register_all();
  for (const char* target : {"Plans", "plans ", "", "plan", "NAVIGATION"}) {
    auto reply = rig.call("open_link", {{"target", target}});
    EXPECT_EQ(error_message(*reply), "不支持的链接") << '"' << target << '"';
  }
  EXPECT_TRUE(rig.app.open.opened.empty());

  rig.app.open.fail = "no browser";
  auto failed = rig.call("open_link", {{"target", "navigation"}});
  EXPECT_EQ(error_message(*failed),
            "无法打开浏览器，请访问 " + std::string(build_settings::navigation_host));
  EXPECT_EQ(error_code(*failed), "LOCAL_ERROR");
}

TEST(ServiceLinks, PanelPagesNeedTheServiceOrigin) {
  Rig rig;
  rig.register_all();
  auto reply = rig.call("open_link", {{"target", "plans"}});
  ASSERT_FALSE(reply->ok());
  EXPECT_NE(error_code(*reply), "LOCAL_ERROR") << "the origin resolution's error, unchanged";
  EXPECT_TRUE(rig.app.open.opened.empty());
}

TEST(UpdateCommands, InstallWithoutAPendingReleaseIsRefused) {
  Rig rig;
  rig.register_all();
  auto reply = rig.call("install_update");
  EXPECT_EQ(error_message(*reply), "请先检查新版本");
  EXPECT_EQ(rig.app.restarts, 0);
}

}  // namespace
}  // namespace vellmora::commands::testing
