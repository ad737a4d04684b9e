/*
 * Runs the whole start-up sequence against a scratch folder and fake platform services. A rig lays
 * out data and resource folders, builds an environment that points back into itself, and calls
 * `setup`. Tests then look at the returned error, the states registered with the app, the files on
 * disk and the window log. Since steps run in a fixed order and are not undone, what exists after
 * a failure shows how far start-up got. Table tests build a new rig per case because each run
 * leaves states and files behind.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "app/desktop.hpp"
#include "base/app_data.hpp"
#include "base/digest.hpp"
#include "engine/proxy.hpp"
#include "fake_app.hpp"
#include "platform/internet_settings_fake.hpp"
#include "service/subscription_settings.hpp"
#include "support.hpp"
#include "support/fifo.hpp"
#include "updates/linux_package.hpp"
#include "updates/update_state.hpp"

namespace vellmora::app {
namespace {

using testing::FakeApp;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// These texts are compared in full with what start-up reports, so a change of wording has to be
// made in both places.
constexpr std::string_view kLockedText =
    "登录记录暂时无法读取。点击“恢复登录”允许访问系统凭据库，或通过浏览器重新登录。";
constexpr std::string_view kCorruptText = "登录记录损坏，请重新登录";
constexpr std::string_view kDeviceId = "6f1c2b0e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";

// The explicit length of 13 keeps the bytes after the embedded NUL. Without it the string would
// stop at "GEOIP", 5 bytes, and a copy that mishandles NUL or line ends would go unnoticed.
const std::string kGeoip = std::string("GEOIP\0\xff\r\ndata", 13);

// The default layout is one that starts successfully: matching GeoIP data and a known device id.
// Tests spoil one part of it before calling `run`. The `bin` folder is only named, never created
// here.
struct SetupRig {
  SetupRig() {
    paths.data_dir = dir.path() / "data";
    paths.resources = dir.path() / "res";
    paths.executable = dir.path() / "bin" / "vellmora";
    std::filesystem::create_directories(dir.path() / "data");
    write_file(dir.path() / "res" / "geoip.metadb", kGeoip);
    write_file(dir.path() / "data" / "device-id", kDeviceId);
  }

  // The result holds pointers to the rig's members, and its callbacks capture the rig, so it must
  // not be used after the rig is gone. Each call makes a fresh one, which a test may alter before
  // passing it to `setup` itself.
  SetupEnvironment environment() {
    SetupEnvironment env;
    env.paths = &paths;
    env.expected_geoip_digest = sha256_hex(kGeoip);
    env.internet_settings = &settings;
    env.service = testing::offline_service_environment(store, clock);
    // Builds a real update service around the busy flag that setup hands over, so a test can check
    // that AppCore and the service share that flag.
    env.start_update_service = [this](const std::filesystem::path& data_dir,
                                      updates::UpdateBusy busy) {
      ++update_starts;
      updates::UpdateEnvironment update_env;
      update_env.data_dir = data_dir;
      update_env.update_busy = std::move(busy);
      update_env.clock = &clock;
      return updates::make_update_service(std::move(update_env));
    };
    // Only keeps the core it was given. No background work runs, so the state after setup is what
    // setup itself left.
    env.start_background_task = [this](std::shared_ptr<SharedCore> core) {
      background.push_back(std::move(core));
    };
    return env;
  }

  // The first argument is the program path, as on a command line. The span refers to this
  // function's own copy, which is valid only during the call.
  std::expected<void, std::string> run(std::vector<std::string> args = {"/opt/vellmora/vellmora"}) {
    return setup(app, std::span<const std::string>(args), environment());
  }

  // Null when start-up ended before AppState was registered, which the failure tests rely on.
  std::shared_ptr<AppState> state() { return app.states().try_state<AppState>(); }

  void put_saved(std::string text) {
    store.set_secret(service::kCredentialService, service::kCredentialUser, std::move(text));
  }

  ScratchDir dir;
  FakeApp app;
  platform::FakePaths paths;
  platform::FakeInternetSettings settings;
  platform::FakeCredentialStore store;
  VirtualClock clock;
  int update_starts = 0;
  std::vector<std::shared_ptr<SharedCore>> background;
};

class SetupTest : public ::testing::Test, public SetupRig {};

TEST_F(SetupTest, BuildsTheManagedStateAndShowsTheWindow) {
  ASSERT_TRUE(run()) << "setup failed";

  auto desktop = app.states().try_state<DesktopState>();
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->background_available);
  auto updates_service = app.states().try_state<updates::UpdateService>();
  ASSERT_TRUE(updates_service);
  EXPECT_EQ(update_starts, 1);
  auto registered = state();
  ASSERT_TRUE(registered);
  ASSERT_TRUE(registered->core && registered->engine);

  const AppCore& core = registered->core->state;
  EXPECT_EQ(core.app, &app);
  EXPECT_EQ(core.data_dir, dir.path() / "data");
  EXPECT_EQ(core.core_binary, dir.path() / "bin" / "mihomo");
  EXPECT_FALSE(core.login_attempt_id);
  EXPECT_FALSE(core.pending_login);
  EXPECT_EQ(core.engine, registered->engine) << "AppCore and AppState must share one engine mutex";
  EXPECT_EQ(core.engine->state.data_dir, dir.path() / "data");
  ASSERT_TRUE(core.update_busy);
  EXPECT_FALSE(core.update_busy->load());
  EXPECT_EQ(core.update_busy, updates_service->update_busy) << "update_busy must be one flag";
  EXPECT_EQ(core.snapshot, default_snapshot()) << "nothing saved, nothing restored";

  ASSERT_EQ(background.size(), 1u);
  // The background task must get the very core that was registered; another one would work on
  // state that nothing else sees.
  EXPECT_EQ(background[0], registered->core);

  EXPECT_EQ(read_file(dir.path() / "data" / "geoip.metadb"), kGeoip);
  EXPECT_EQ(app.log(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(SetupTest, GeoipDataThatIsNotTheShippedFileStopsStartUp) {
  std::string changed = kGeoip;
  // Flips the lowest bit of the fourth byte, turning "I" (0x49) into "H" (0x48). The size stays
  // 13, so comparing sizes would not notice it.
  changed[3] ^= 0x01;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: missing
    std::string expected;
  } cases[] = {
      {"one byte changed", changed, std::string(kGeoipCorrupt)},
      {"one byte more", kGeoip + "x", std::string(kGeoipCorrupt)},
      {"one byte less", kGeoip.substr(0, kGeoip.size() - 1), std::string(kGeoipCorrupt)},
      {"empty", std::string(), std::string(kGeoipCorrupt)},
      {"missing", std::nullopt, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SetupRig fixture;
    if (c.file)
      write_file(fixture.dir.path() / "res" / "geoip.metadb", *c.file);
    else
      std::filesystem::remove(fixture.dir.path() / "res" / "geoip.metadb");
    // The wrong data must end start-up before anything is copied: no file in the data folder, no
    // update service and no AppState. Only the earlier tray step has left its state.
    auto result = fixture.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(fixture.dir.path() / "data" / "geoip.metadb")) << c.name;
    EXPECT_FALSE(fixture.state()) << c.name << ": no AppState before its step";
    EXPECT_FALSE(fixture.app.states().try_state<updates::UpdateService>()) << c.name;
    EXPECT_TRUE(fixture.app.states().try_state<DesktopState>())
        << c.name << ": the tray step ran first";
    EXPECT_TRUE(fixture.app.log().empty()) << c.name << ": the window stays hidden";
    EXPECT_TRUE(fixture.background.empty()) << c.name;
  }
}

// An update killed between replacing the executable and replacing the
// GeoIP data left this executable's data under its staged name.
TEST_F(SetupTest, AnInterruptedUpdateStartsWithTheStagedGeoipData) {
  write_file(dir.path() / "res" / "geoip.metadb", "the previous version's data");
  // The staged name is derived from the digest of the data, so setup can find the file that
  // belongs to this executable even though the plain name still holds other data.
  write_file(dir.path() / "res" / updates::staged_geoip_name("geoip.metadb", sha256_hex(kGeoip)),
             kGeoip);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(dir.path() / "data" / "geoip.metadb"), kGeoip);
  // Staged data of another digest does not count.
  SetupRig other;
  write_file(other.dir.path() / "res" / "geoip.metadb", "the previous version's data");
  // The staged file is intact and its name fits its content, but the digest is not the expected
  // one, so it must not be picked up.
  write_file(other.dir.path() / "res" /
                 updates::staged_geoip_name("geoip.metadb", sha256_hex("other data")),
             "other data");
  auto refused = other.run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kGeoipCorrupt);
}

// A FIFO in the place of a data file reads as a file that cannot be read,
// with that file's own message, and start-up goes on.
TEST_F(SetupTest, DataFilesThatAreFifosAreUnreadableWithoutBlocking) {
  // Each file has its own fallback, checked below: no last check time, an interval warning and a
  // routing error.
  const std::vector<std::filesystem::path> fifos{dir.path() / "data" / "update-check.json",
                                                 dir.path() / "data" / "subscription.json",
                                                 dir.path() / "data" / "routing.json"};
  for (const auto& fifo : fifos) ASSERT_TRUE(test_support::make_fifo(fifo));
  std::expected<void, std::string> result;
  // Opening a FIFO for reading normally blocks until a writer opens it too. Here no writer comes,
  // so start-up has to end by itself.
  EXPECT_TRUE(test_support::ends_without_a_writer(fifos, [&] { result = run(); }));
  ASSERT_TRUE(result) << result.error();
  // The reference outlives the temporary pointer from `state()` because the app's registry still
  // owns the AppState.
  const engine::EngineState& engine = state()->engine->state;
  EXPECT_EQ(engine.routing.error, "无法读取分流设置，请重新保存分流设置");
  EXPECT_TRUE(engine.routing.load_failed);
  EXPECT_EQ(engine.interval_warning, std::string(service::kIntervalWarning));
  EXPECT_EQ(updates::update_status(*app.states().try_state<updates::UpdateService>()).last_checked,
            std::nullopt)
      << "never checked";
}

// An update interrupted between replacing the executable and its data, then
// one with the same data that fails before its own replacement, then a start:
// the executable in place finds its data, and what the two left goes.
TEST_F(SetupTest, AStartAfterAnInterruptedThenAFailedUpdateFindsItsData) {
  namespace fs = std::filesystem;
  const fs::path res = dir.path() / "res";
  const fs::path exe = res / "vellmora";
  paths.executable = exe;
  write_file(exe, "old program");
  write_file(res / "geoip.metadb", "the previous version's data");
  const updates::LinuxPackage update{"new program", kGeoip, "new library", "new engine", ""};
  struct Interrupted {};
  // Throwing from the step callback cuts the update off right after the executable was replaced.
  // The plain GeoIP file still has the previous data, and the new data exists only under its
  // staged name.
  EXPECT_THROW(updates::install_linux_package(exe, "geoip.metadb", update,
                                              [](std::string_view step) {
                                                if (step == "replaced executable")
                                                  throw Interrupted{};
                                              }),
               Interrupted);
  const updates::LinuxPackage next{"next program", kGeoip, "next library", "next engine", ""};
  const auto failed =
      updates::install_linux_package(exe, "geoip.metadb", next, [&](std::string_view step) {
        if (step != "staged") return;
        // Once its files are staged, the second update finds a non-empty folder where the
        // executable was. A file cannot be renamed over that, so the replacement fails.
        fs::rename(exe, res / "aside");
        fs::create_directories(exe / "x");
      });
  // Puts the first update's executable back. The assertion on "new program" below makes sure that
  // the second update did not get through after all.
  fs::remove_all(exe);
  fs::rename(res / "aside", exe);
  ASSERT_FALSE(failed);
  ASSERT_EQ(read_file(exe), "new program");
  // Two more leftovers that the start must clear: a temporary file and staged data whose digest is
  // not this executable's.
  const fs::path temporary = res / ".vellmora.update-0123456789abcdef";
  const fs::path other_staged =
      res / updates::staged_geoip_name("geoip.metadb", sha256_hex("other data"));
  write_file(temporary, "left behind");
  write_file(other_staged, "other data");

  auto env = environment();
  // The default environment does not set this. Here it names the executable beside which the
  // updates left their files.
  env.running_executable = exe;
  std::vector<std::string> args{"/opt/vellmora/vellmora"};
  auto started = setup(app, std::span<const std::string>(args), std::move(env));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(read_file(dir.path() / "data" / "geoip.metadb"), kGeoip);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(other_staged));
  // This staged file has to survive the clean-up. Neither update replaced the plain
  // `geoip.metadb`, so the next start will need the staged data again.
  EXPECT_TRUE(fs::exists(res / updates::staged_geoip_name("geoip.metadb", sha256_hex(kGeoip))));
}

TEST_F(SetupTest, AnEmptyExpectedDigestNeverMatches) {
  auto env = environment();
  // The resource file itself is the right one, so only the empty digest can cause the refusal.
  // Were empty taken as "no check", a build without a digest would accept any data.
  env.expected_geoip_digest.clear();
  std::vector<std::string> args{"/opt/vellmora/vellmora"};
  auto result = setup(app, std::span<const std::string>(args), std::move(env));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kGeoipCorrupt);
}

TEST_F(SetupTest, TheShippedGeoipDataReplacesADifferentCopyAtEveryStart) {
  // The copy in the data folder is valid as a file but differs from the shipped one. Its presence
  // must not be a reason to skip the copy.
  write_file(dir.path() / "data" / "geoip.metadb", "an older database");
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(dir.path() / "data" / "geoip.metadb"), kGeoip);
}

// A killed run's runtime.yaml (an old controller secret) and the temporary
// files of its unfinished writes go at the next start; other data stays.
TEST_F(SetupTest, AStartRemovesWhatAKilledRunLeft) {
  const auto data = dir.path() / "data";
  write_file(data / "runtime.yaml", "secret: old\n");
  write_file(data / "proxy-recovery.tmp", "{\"port\":1");
  write_file(data / "routing.tmp", "");
  // A folder whose name ends like a temporary file, to show that the clean-up goes by file type as
  // well as by name.
  std::filesystem::create_directory(data / "kept.tmp");
  ASSERT_TRUE(run());
  EXPECT_FALSE(std::filesystem::exists(data / "runtime.yaml"));
  EXPECT_FALSE(std::filesystem::exists(data / "proxy-recovery.tmp"));
  EXPECT_FALSE(std::filesystem::exists(data / "routing.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(data / "kept.tmp"));
  EXPECT_EQ(read_file(data / "device-id"), kDeviceId);
}

TEST_F(SetupTest, FailuresThatEndStartUpKeepWhatEarlierStepsDid) {
  // A folder where the GeoIP copy should go cannot be replaced by a file.
  write_file(dir.path() / "data" / "geoip.metadb" / "occupied", "x");
  auto result = run();
  ASSERT_FALSE(result);
  // Accepts the message of whichever writing step fails first, since the test only needs the
  // failure to come from the writer.
  const std::set<std::string> writer_messages{
      std::string(kAppDataCreateFailed), std::string(kAppDataWriteFailed),
      std::string(kAppDataSyncFailed), std::string(kAppDataReplaceFailed),
      std::string(kAppDataRenameFailed)};
  EXPECT_TRUE(writer_messages.contains(result.error())) << result.error();
  EXPECT_FALSE(state());
}

TEST_F(SetupTest, StepsThatEndStartUpReportTheirOwnMessage) {
  struct Case {
    const char* name;
    std::function<void(SetupRig&)> arrange;
    std::string expected;
    // Tells on which side of the GeoIP copy the step lies. Unknown folders fail before the copy;
    // the device id and the executable path are dealt with after it, so there the copy is already
    // in place and stays.
    bool geoip_copied;
  } cases[] = {
      {"data folder unknown",
       [](SetupRig& t) { t.paths.data_dir = std::unexpected(std::string("no data folder")); },
       "no data folder", false},
      {"resource folder unknown",
       [](SetupRig& t) { t.paths.resources = std::unexpected(std::string("no resources")); },
       "no resources", false},
      {"device id cannot be written",
       [](SetupRig& t) {
         // The rig wrote this as a file, so it has to go before a folder can take its name.
         std::filesystem::remove(t.dir.path() / "data" / "device-id");
         write_file(t.dir.path() / "data" / "device-id" / "occupied", "x");
       },
       // The writer's message for a target it cannot replace.
       std::string(kAppDataReplaceFailed), true},
      {"executable path unknown",
       [](SetupRig& t) { t.paths.executable = std::unexpected(std::string("no executable")); },
       "no executable", true},
      {"executable path without a folder",
       [](SetupRig& t) { t.paths.executable = std::filesystem::path("vellmora"); },
       std::string(kCoreNotLocated), true},
  };
  for (const Case& c : cases) {
    SetupRig t;
    c.arrange(t);
    auto result = t.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_FALSE(t.state()) << c.name;
    EXPECT_FALSE(t.app.states().try_state<updates::UpdateService>()) << c.name;
    EXPECT_EQ(t.update_starts, 0) << c.name;
    EXPECT_TRUE(t.background.empty()) << c.name;
    EXPECT_TRUE(t.app.log().empty()) << c.name << ": the window stays hidden";
    EXPECT_EQ(std::filesystem::is_regular_file(t.dir.path() / "data" / "geoip.metadb"),
              c.geoip_copied)
        << c.name << ": nothing is rolled back";
  }
}

TEST_F(SetupTest, AMissingCoreBesideTheExecutableDoesNotStopStartUp) {
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "bin" / "mihomo"));
  ASSERT_TRUE(run());
  // The path is derived from the executable's folder and stored without a check: `bin/vellmora`
  // gives `bin/mihomo`, whether or not it exists.
  EXPECT_EQ(state()->core->state.core_binary, dir.path() / "bin" / "mihomo");
}

// The credential store's content only shapes the first snapshot. A locked store asks for an
// unlock, a corrupt or foreign record leaves a message, and just the matching record yields a
// refresh token.
TEST_F(SetupTest, TheSavedLoginDecidesTheFirstSnapshot) {
  struct Case {
    const char* name;
    std::function<void(SetupRig&)> arrange;
    bool logged_in;
    bool needs_unlock;
    std::optional<std::string> sync_error;
    std::string refresh_token;
  } cases[] = {
      {"nothing saved", [](SetupRig&) {}, false, false, std::nullopt, ""},
      {"saved login",
       [](SetupRig& t) {
         // Carries the same device id as the rig's `device-id` file, which is what makes this
         // record acceptable.
         t.put_saved(encode_saved(service::Saved{"refresh-1", std::string(kDeviceId)}));
       },
       true, false, std::nullopt, "refresh-1"},
      {"store locked", [](SetupRig& t) { t.store.state().locked = true; }, false, true,
       std::string(kLockedText), ""},
      {"record corrupt", [](SetupRig& t) { t.put_saved("{not json"); }, false, false,
       std::string(kCorruptText), ""},
      {"record of another device",
       [](SetupRig& t) {
         // Well-formed and readable, but its device id is not the one in the data folder, so its
         // refresh token must not be taken over.
         t.put_saved(
             encode_saved(service::Saved{"refresh-1", "00000000-0000-4000-8000-000000000000"}));
       },
       false, false, std::string("设备登录记录不匹配，请重新登录"), ""},
  };
  for (const Case& c : cases) {
    SetupRig t;
    c.arrange(t);
    ASSERT_TRUE(t.run()) << c.name << ": a saved login never stops start-up";
    const AppCore& core = t.state()->core->state;
    EXPECT_EQ(core.snapshot.logged_in, c.logged_in) << c.name;
    EXPECT_EQ(core.snapshot.session_needs_unlock, c.needs_unlock) << c.name;
    EXPECT_EQ(core.snapshot.sync_error, c.sync_error) << c.name;
    EXPECT_EQ(core.account.refresh_token, c.refresh_token) << c.name;
    EXPECT_FALSE(core.snapshot.connection_error) << c.name;
  }
}

TEST_F(SetupTest, AProxyThatCannotBeRestoredOnlyLeavesAMessage) {
  // A leftover recovery record makes setup try to restore the proxy. All five setting names are
  // present with null as their original value.
  proxy::Snapshot record;
  record.port = 7890;
  boost::json::object original;
  for (std::string_view name : {engine::kProxyOverride, engine::kProxyEnable,
                                engine::kAutoConfigUrl, engine::kAutoDetect, engine::kProxyServer})
    original[name] = nullptr;
  record.original = std::move(original);
  write_file(dir.path() / "data" / std::string(engine::kRecoveryFileName),
             engine::encode_recovery_record(record));
  // Makes opening the settings fail, so the restore cannot be done. That must end up as a message
  // in the snapshot, not as a failed start.
  settings.fail_open = true;

  ASSERT_TRUE(run());
  const AppSnapshot& snapshot = state()->core->state.snapshot;
  ASSERT_TRUE(snapshot.connection_error);
  EXPECT_EQ(*snapshot.connection_error, "无法读取 Windows 代理设置");
  EXPECT_EQ(snapshot.connection, Connection::disconnected);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / std::string(engine::kRecoveryFileName)))
      << "the record stays for the next try";
  EXPECT_EQ(app.log(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// After a crash that left the desktop proxy on the core's dead port, a start
// whose GeoIP copy cannot be written still puts the proxy back before it
// ends, and leaves no part of the copy behind.
TEST_F(SetupTest, AFailedGeoipCopyComesAfterTheRestoreOfALeftoverProxy) {
  const struct {
    const char* name;
    std::function<void(SetupRig&)> arrange;
    bool full_disk;  // files may not grow past a few bytes
    std::string_view error;
  } cases[] = {
      {"the disk is full", [](SetupRig&) {}, true, kAppDataWriteFailed},
      {"the copy's place is a folder",
       [](SetupRig& t) { write_file(t.dir.path() / "data" / "geoip.metadb" / "occupied", "x"); },
       false, kAppDataReplaceFailed},
  };
  for (const auto& c : cases) {
    SetupRig t;
    // Gives the user a proxy server of their own, so the final comparison covers a value that
    // really has to be brought back.
    t.settings.put(engine::kProxyServer, {platform::kRegSz, {'m', 'i', 'n', 'e', '\0'}});
    const auto before = t.settings.values;
    // Plays the run that crashed: it changes the settings and leaves the recovery record. The
    // check that follows makes sure there is a difference to restore.
    ASSERT_TRUE(engine::set_system_proxy(t.dir.path() / "data", 50123, t.settings)) << c.name;
    ASSERT_NE(t.settings.values, before) << c.name;
    c.arrange(t);

    // The limit is lowered only after the record was written, as that write would otherwise hit it
    // too.
    struct rlimit old_limit {};
    struct sigaction ignore {}, old_action{};
    if (c.full_disk) {
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      // Writing past the file size limit raises SIGXFSZ, which by default kills the process.
      // Ignored, it lets the write fail with an error that setup can report.
      ignore.sa_handler = SIG_IGN;
      ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
      struct rlimit small = old_limit;
      // Half of the 13 bytes is 6, so the copy starts but cannot finish. Only the soft limit
      // changes; the hard limit stays, which allows it to be raised again.
      small.rlim_cur = kGeoip.size() / 2;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    auto result = t.run();
    // Both settings hold for the whole process, so they are put back before the first assertion,
    // which could leave the test early.
    if (c.full_disk) {
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::sigaction(SIGXFSZ, &old_action, nullptr);
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // The restore has to run before the GeoIP copy. In the other order the failed copy would end
    // start-up with the desktop still pointing at port 50123.
    EXPECT_EQ(t.settings.values, before) << c.name << ": the desktop proxy is the user's again";
    EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "data" /
                                         std::string(engine::kRecoveryFileName)))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(t.dir.path() / "data" / "geoip.tmp")) << c.name;
  }
}

// Staying hidden takes both the `--autostart` argument and a tray. Without a tray, a hidden window
// would leave the user no way to reach the application.
TEST_F(SetupTest, AStartAtLoginStaysHiddenOnlyWithATray) {
  struct Case {
    const char* name;
    bool tray;
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {"autostart with tray", true, {"/opt/vellmora/vellmora", "--autostart"}, false},
      {"autostart without tray", false, {"/opt/vellmora/vellmora", "--autostart"}, true},
      {"plain start with tray", true, {"/opt/vellmora/vellmora"}, true},
  };
  for (const Case& c : cases) {
    SetupRig t;
    t.app.tray_possible = c.tray;
    ASSERT_TRUE(t.run(c.args)) << c.name;
    EXPECT_EQ(t.app.states().try_state<DesktopState>()->background_available, c.tray) << c.name;
    // The log being empty is the sign of a hidden start, since each window operation adds an
    // entry.
    EXPECT_EQ(!t.app.log().empty(), c.shown) << c.name;
  }
}

// The database is made in the build tree beside the executable, which is
// where setup reads it and what a release packs.
TEST(BuiltinGeoipDigest, IsTheDigestOfTheShippedFile) {
  const std::string shipped =
      read_file(std::filesystem::path(VELLMORA_BINARY_DIR) / "geoip.metadb");
  // Guards the comparison below: the digest of empty content would say nothing about the shipped
  // file.
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(builtin_geoip_digest(), sha256_hex(shipped));
  // SHA-256 gives 32 bytes, two hex digits each. Digests are compared as text, so the built-in one
  // must use the same lower-case digits as `sha256_hex`.
  EXPECT_EQ(builtin_geoip_digest().size(), 64u);
  EXPECT_EQ(builtin_geoip_digest().find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

// A fixed known answer. The other tests here use `sha256_hex` to build the expected values as
// well, so they would not notice if it computed something else consistently.
TEST(Sha256Hex, IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vellmora::app
