#include "app/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "app/background.hpp"
#include "app/desktop.hpp"
#include "app/startup_marks.hpp"
#include "base/file_read.hpp"
#include "base/app_data.hpp"
#include "context/config.hpp"
#include "engine/proxy.hpp"
#include "engine/state.hpp"
#include "records/writers.hpp"
#include "service/subscription_settings.hpp"
#include "updates/linux_package.hpp"
#include "updates/linux_updater.hpp"

#if __has_include("resources/geoip_digest.hpp")
#include "resources/geoip_digest.hpp"
#define VELLMORA_HAVE_GEOIP_DIGEST 1
#endif

namespace vellmora::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCredentialsLockedCode = "CREDENTIALS_LOCKED";

// What a killed run leaves in the data folder: the core's runtime.yaml,
// with the controller secret of a core that is gone (each start writes its
// own), and the temporary files of writes that never got to their rename.
// Nothing else in the folder ends in ".tmp"; a folder of that name is not a
// write's leftover and stays.
void remove_killed_run_leftovers(const fs::path& data_dir) {
  std::error_code error;
  fs::remove(data_dir / "runtime.yaml", error);
  for (const auto& entry : fs::directory_iterator(data_dir, error)) {
    std::error_code ignored;
    if (entry.path().extension() == ".tmp" && !entry.is_directory(ignored))
      fs::remove(entry.path(), ignored);
  }
}

}  // namespace

std::string_view builtin_geoip_digest() {
#ifdef VELLMORA_HAVE_GEOIP_DIGEST
  return resources::kGeoipSha256;
#else
  return {};
#endif
}

std::expected<fs::path, std::string> core_binary_beside(const fs::path& executable) {
  if (!executable.has_parent_path()) return std::unexpected(std::string(kCoreNotLocated));
  return executable.parent_path() / std::string(kCoreBinaryName);
}

SetupEnvironment product_setup_environment() {
  static platform::LinuxPaths paths{std::string(app_config::identifier)};
  SetupEnvironment env;
  env.paths = &paths;
  env.expected_geoip_digest = std::string(builtin_geoip_digest());
  env.internet_settings = nullptr;
  env.service = service::product_environment();
  env.start_update_service = [](const fs::path& data_dir, updates::UpdateBusy busy) {
    updates::LinuxUpdaterConfig config = updates::default_linux_updater_config();
    if (auto exe = platform::current_executable_path()) config.install_target = *exe;
    config.running = updates::RunningProgram{.geoip_digest = std::string(builtin_geoip_digest())};
    updates::UpdateEnvironment update_env;
    update_env.data_dir = data_dir;
    update_env.update_busy = std::move(busy);
    update_env.clock = &system_clock();
    update_env.updater = std::make_shared<updates::LinuxUpdater>(std::move(config));
    return updates::start_update_service(std::move(update_env));
  };
  env.start_background_task = [](std::shared_ptr<SharedCore> core) {
    spawn_periodic_refresh(std::move(core), system_clock(), product_refresh_hooks());
  };
  return env;
}

std::expected<void, std::string> setup(DesktopShell& app, std::span<const std::string> args,
                                       SetupEnvironment env) {
  // 1. The tray, and DesktopState with whether it was built.
  build_tray(app);
  startup_mark("setup: tray");

  // 2. The data folder, created with its missing parents.
  auto data_dir = env.paths->app_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  startup_mark("setup: data folder");

  // 6, done first. A system proxy left pointing at us by a crash: every
  // program of the desktop sends to a closed port until then, and the steps
  // below can fail for lack of space (the GeoIP copy) or of a readable file,
  // which would end start-up with the desktop still pointed at us. Restoring
  // needs no space; its message waits for the first snapshot.
  auto restored = env.internet_settings
                      ? engine::restore_system_proxy(*data_dir, *env.internet_settings)
                      : engine::restore_system_proxy(*data_dir);

  // Only once the restore has run: the recovery record's own temporary
  // file is among these.
  startup_mark("setup: proxy restored");
  remove_killed_run_leftovers(*data_dir);
  startup_mark("setup: leftovers removed");

  // 3. The GeoIP data the package ships.
  auto resource_dir = env.paths->resource_dir();
  if (!resource_dir) return std::unexpected(std::move(resource_dir.error()));
  // 4. A damaged or foreign file must not reach the proxy core. An empty
  // expected digest (a build that could not compute one) never matches. An
  // update interrupted right after it replaced the executable has left this
  // executable's data under its staged name, which counts as well.
  auto geoip = updates::geoip_for_executable(*resource_dir, kGeoipFileName,
                                             env.expected_geoip_digest);
  if (!geoip) {
    auto present = read_file(*resource_dir / std::string(kGeoipFileName));
    if (!present) return std::unexpected(present.error().describe());
    return std::unexpected(std::string(kGeoipCorrupt));
  }
  startup_mark("setup: geoip read and checked");

  // 5. The core reads its copy from the data folder; rewritten on every
  // start so that a copy changed behind our back is replaced.
  if (auto written = write_app_data(*data_dir / std::string(kGeoipFileName), *geoip); !written)
    return std::unexpected(std::move(written.error()));
  startup_mark("setup: geoip copied");

  // 7. The first snapshot.
  AppSnapshot snapshot = default_snapshot();
  if (!restored) snapshot.connection_error = std::move(restored.error());

  // 8. The account service.
  auto account = service::account_service_new(*data_dir, std::move(env.service));
  if (!account) return std::unexpected(std::move(account.error()));
  startup_mark("setup: account service");

  // 9. The saved login; a store that cannot be read does not stop start-up.
  if (auto saved = service::read_saved_login(*account); saved) {
    snapshot.logged_in = *saved;
  } else {
    snapshot.logged_in = false;
    snapshot.session_needs_unlock = saved.error().code == kCredentialsLockedCode;
    snapshot.sync_error = std::move(saved.error().message);
  }
  startup_mark("setup: saved login");

  // 10. The proxy core beside the executable (not checked for existence).
  auto executable = env.paths->executable_path();
  if (!executable) return std::unexpected(std::move(executable.error()));
  auto core_binary = core_binary_beside(*executable);
  if (!core_binary) return std::unexpected(std::move(core_binary.error()));
  // What interrupted updates left beside it (some 55 MB each) goes, but
  // never the data the executable in place starts with.
  updates::remove_update_leftovers(
      *executable, kGeoipFileName,
      {.executable = env.running_executable, .geoip_digest = env.expected_geoip_digest});
  startup_mark("setup: core path, update leftovers");

  // 11. The update service, sharing update_busy with AppCore.
  auto update_busy = std::make_shared<std::atomic<bool>>(false);
  if (env.start_update_service) {
    if (auto updates_service = env.start_update_service(*data_dir, update_busy))
      app.states().manage(std::move(updates_service));
  }
  startup_mark("setup: update service");

  // 12. The engine state behind its own lock.
  service::LoadedInterval interval = service::load_subscription_settings(*data_dir);
  auto engine = engine::new_engine_mutex(engine::load_settings_at_setup(
      *data_dir, interval.interval_seconds, std::move(interval.warning)));
  startup_mark("setup: engine state");

  // 13. AppCore behind its lock.
  auto core = std::make_shared<SharedCore>(AppCore{
      .snapshot = std::move(snapshot),
      .app = &app,
      .account = std::move(*account),
      .data_dir = *data_dir,
      .core_binary = std::move(*core_binary),
      .login_attempt_id = std::nullopt,
      .pending_login = nullptr,
      .engine = engine,
      .update_busy = update_busy,
      .line_check_ca_file = std::move(env.line_check_ca_file),
  });

  // 14. The managed state the commands need.
  app.states().manage(std::make_shared<AppState>(AppState{core, engine}));

  // 15. The background task; from here on it may hold AppCore, so setup
  // no longer touches it.
  if (env.start_background_task) env.start_background_task(core);
  startup_mark("setup: app state, background task");

  // 16. The window, unless this is a start at login with a tray.
  show_window_unless_autostart(app, args);
  startup_mark("setup: window shown");
  return {};
}

std::expected<void, std::string> setup(DesktopShell& app, const std::vector<std::string>& args) {
  return setup(app, std::span<const std::string>(args), product_setup_environment());
}

}  // namespace vellmora::app
