// Start at login, service page links and the self-update commands.

#include <atomic>
#include "context/build_settings.hpp"

#include "rig.hpp"
#include "updates/updater.hpp"

namespace vellmora::commands::testing {
namespace {

TEST(DesktopCommands, SwitchReadsTheStateBack) {
  struct Case {
    const char* what;
    bool wished;
    // The facility accepts the change without an error but keeps its old state, so only reading
    // the state back can tell that nothing happened.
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
    // Starts from the opposite of what is wished; otherwise a command that did nothing would pass
    // the "on" and "off" cases.
    rig.app.start_at_login.enabled = !c.wished;
    rig.app.start_at_login.ignore_changes = c.ignore_changes;
    // Both directions fail, so the case does not depend on which of the two the command calls.
    if (c.fail_switch)
      rig.app.start_at_login.fail_enable = rig.app.start_at_login.fail_disable = "denied";
    // Here the switch itself may succeed. The command still has to report an error, because it
    // cannot confirm the new state.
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
  // Set only after the first call has succeeded: the same rig now shows that a failed query
  // becomes an error and not a guessed value.
  rig.app.start_at_login.fail_query = "gone";
  EXPECT_EQ(error_message(*rig.call("desktop_settings")), "无法读取系统自启设置，请重试");
}

TEST(ServiceLinks, FixedTargetsOpenWithoutAppCore) {
  Rig rig;
  rig.register_all();
  // The calls below must be answered while this thread holds the mutex, so these two targets may
  // not depend on it.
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
  // Targets are matched exactly: another case, a trailing space or a missing letter makes them
  // unknown, and nothing is opened.
  for (const char* target : {"Plans", "plans ", "", "plan", "NAVIGATION"}) {
    auto reply = rig.call("open_link", {{"target", target}});
    EXPECT_EQ(error_message(*reply), "不支持的链接") << '"' << target << '"';
  }
  EXPECT_TRUE(rig.app.open.opened.empty());

  // For this failure the message includes the host name, so that the user can still reach the page
  // by typing it.
  rig.app.open.fail = "no browser";
  auto failed = rig.call("open_link", {{"target", "navigation"}});
  EXPECT_EQ(error_message(*failed),
            "无法打开浏览器，请访问 " + std::string(build_settings::navigation_host));
  EXPECT_EQ(error_code(*failed), "LOCAL_ERROR");
}

TEST(ServiceLinks, PanelPagesNeedTheServiceOrigin) {
  Rig rig;
  rig.register_all();
  // Spelled correctly, this target is recognized, but its address depends on the service origin,
  // which cannot be resolved here. The command must pass that error on and must not open anything.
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
  // The refusal must come before the step that restarts the app.
  EXPECT_EQ(rig.app.restarts, 0);
}

// Downloads, verifies and installs whatever it is given, and counts.
class ScriptedUpdater final : public updates::Updater {
 public:
  updates::EndpointResult check(std::string_view, const updates::UpdaterSettings&) override {
    return updates::EndpointResult::no_update();
  }
  std::expected<std::string, std::string> download(const updates::ReleaseInfo&,
                                                   const updates::ChunkReport& on_chunk) override {
    // One report saying that 7 of 7 bytes have arrived, which matches the length of "package"
    // returned below.
    if (on_chunk) on_chunk(7, 7);
    return std::string("package");
  }
  updates::Verdict verify(const updates::ReleaseInfo&, std::string_view) override {
    return updates::Verdict::verified;
  }
  std::expected<void, std::string> install(const updates::ReleaseInfo&, std::string_view) override {
    ++installs;
    return {};
  }
  // Atomic because the install may run on a command's thread while the test reads the count from
  // its own.
  std::atomic<int> installs{0};
};

TEST(UpdateCommands, InstallStopsTheConnectionThenRestarts) {
  Rig rig;
  auto updater = std::make_shared<ScriptedUpdater>();
  updates::UpdateEnvironment env;
  env.data_dir = rig.dir.path();
  // The service shares the flag that connect looks at, so an update started through it also blocks
  // new connections.
  env.update_busy = rig.core->state.update_busy;
  env.clock = &rig.clock;
  env.updater = updater;
  // The service takes over env, but the test keeps its own pointer to the updater to read the
  // count later. This replacement comes before register_all, so that the commands are given the
  // scripted service.
  rig.updates = updates::make_update_service(std::move(env));
  updates::ReleaseInfo release;
  release.version = "9.0.0";
  release.download_url = "https://" + rig.updates->hosts.primary +
                         "/downloads/Vellmora_9.0.0_x86_64-pc-windows-msvc.exe";
  // Set directly, in place of a check that would have found the release; without a pending release
  // the install is refused. The download address uses the service's own primary host.
  rig.updates->pending = release;
  rig.register_all();
  rig.core->state.snapshot.connection = Connection::connected;

  auto reply = rig.call("install_update");
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_EQ(reply->value().at("phase").as_string(), "restarting");
  EXPECT_EQ(updater->installs, 1);
  // The rig only counts restarts and the process goes on, which is what lets the test look at the
  // state afterwards.
  EXPECT_EQ(rig.app.restarts, 1);
  EXPECT_EQ(rig.core->state.snapshot.connection, Connection::disconnected)
      << "the connection is given up before installing";
  EXPECT_TRUE(rig.core->state.update_busy->load()) << "busy until the process ends";
  EXPECT_EQ(rig.core->mutex.queue_length(), 0u) << "AppCore released";

  // The busy flag is still set after the first install, so a second one is turned down.
  auto again = rig.call("install_update");
  EXPECT_EQ(error_message(*again), "更新正在进行，请稍候");
}

}  // namespace
}  // namespace vellmora::commands::testing
