#pragma once
// The self-update's one managed record and the small operations every update
// step goes through: the check gate, the error setter, the status copy and
// the in-progress test, and the JSON form of the status the front end polls.
//
// Locking: `mutex` guards `status`, `schedule` and `pending` and is never
// held across a wait (the only slow work under it is the small schedule file
// write of the gate). It is never taken while AppCore or EngineState is
// locked. `update_busy` is read without it by the connection and
// subscription code.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "records/json_writer.hpp"
#include "updates/updater.hpp"

namespace vellmora::updates {

inline constexpr std::string_view kScheduleFileName = "update-check.json";
// Automatic checks are at least this far apart.
inline constexpr std::uint64_t kCheckSpacingSeconds = 21'600;

namespace phase {
inline constexpr std::string_view idle = "idle";
inline constexpr std::string_view checking = "checking";
inline constexpr std::string_view available = "available";
inline constexpr std::string_view current = "current";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view downloading = "downloading";
inline constexpr std::string_view installing = "installing";
inline constexpr std::string_view restarting = "restarting";
}  // namespace phase

struct UpdateRelease {
  std::string version;
  std::string notes;  // empty when the manifest gives none

  friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

struct UpdateStatus {
  std::string phase{phase::idle};
  std::optional<std::uint64_t> last_checked;
  std::optional<UpdateRelease> release;
  bool prompt = false;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> error;
  bool manual_install = false;  // no operation sets it; the front end reads it

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct Schedule {
  std::optional<std::uint64_t> last_checked;  // none: never checked
};

// The two hosts of the manifests and packages: the only hosts a package may
// come from.
struct UpdateHosts {
  std::string primary;
  std::string navigation;
};
// The build's hosts.
UpdateHosts default_update_hosts();

using UpdateBusy = std::shared_ptr<std::atomic<bool>>;

// What the service is built from; the application supplies the real ones,
// tests a virtual clock, test hosts and a scripted updater.
struct UpdateEnvironment {
  std::filesystem::path data_dir;
  UpdateBusy update_busy;
  Clock* clock = &system_clock();
  std::shared_ptr<Updater> updater;
  UpdateHosts hosts = default_update_hosts();
  // The configuration's key and install mode; tests give their own key.
  UpdaterSettings updater_settings = default_updater_settings();
};

struct UpdateService {
  std::filesystem::path schedule_path;
  UpdateBusy update_busy;
  Clock* clock = nullptr;
  std::shared_ptr<Updater> updater;
  UpdateHosts hosts;
  UpdaterSettings updater_settings;

  mutable std::mutex mutex;
  UpdateStatus status;
  Schedule schedule;
  // The release the last successful check offered, with its address and
  // signature; kept across failed installations so they can be retried.
  std::optional<ReleaseInfo> pending;

  // Set while an exit is past its point of no return (guarded by `mutex`):
  // no installation may start then, or the exit it refuses would leave a
  // client whose tasks were already told to stop.
  bool closed_for_exit = false;

  // Ends the update task (tests; the product's task runs for the process).
  std::stop_source stop;
};

// --- the schedule file --------------------------------------------------

// "update-check.json" as written: exactly {"last_checked":N}.
std::string encode_schedule(std::uint64_t last_checked);
// The file's text; any fault (not JSON, a repeated key, a value that is not
// an unsigned 64-bit integer or null, text after the object) gives none,
// which means never checked. Other keys are ignored.
std::optional<Schedule> read_schedule(std::string_view text);
// The file read from disk; missing or unreadable: never checked.
Schedule load_schedule(const std::filesystem::path& path);

// --- the service ----------------------------------------------------------

// Builds the service (phase "idle", the schedule from the file) without
// starting the update task.
std::shared_ptr<UpdateService> make_update_service(UpdateEnvironment env);

// Builds the service and spawns the update task, detached. The application
// registers the returned service as managed state.
std::shared_ptr<UpdateService> start_update_service(UpdateEnvironment env);

// The gate: admits a check (phase "checking", the schedule written) or
// refuses it (nothing changes). See update_state.cpp for the rules.
bool save_update_schedule(UpdateService& service, std::uint64_t now, bool manual);
// Phase "error" with `message`, and `update_busy` cleared: the one way an
// update failure ends.
void set_update_error(UpdateService& service, std::string_view message);
UpdateStatus update_status(const UpdateService& service);
// True while an installation holds `update_busy` and has not reached
// "restarting"; false without a service.
bool update_in_progress(const UpdateService* service);

// The exit's side of `update_busy`, decided under the update lock so that an
// installation and an exit never both go ahead: true when no update is in
// progress, and from then on `install_update` refuses to start until
// `reopen_updates_after_exit`; false, with nothing changed, while one is.
// True without a service.
bool close_updates_for_exit(UpdateService* service);
// An exit that did not go through: installations may start again.
void reopen_updates_after_exit(UpdateService* service);

// The bodies of the inline commands: `show_update` asks for the dialog again
// when a release is pending and no update runs; `dismiss_update` puts it off
// unless an update runs. Both answer the status copy.
UpdateStatus show_update(UpdateService& service);
UpdateStatus dismiss_update(UpdateService& service);

// --- JSON -------------------------------------------------------------------

// Compact, all eight keys in order, nulls written.
std::string encode_update_status(const UpdateStatus& status);
void encode_update_release(const UpdateRelease& release, records::JsonWriter& out);

}  // namespace vellmora::updates
