#include "updates/update_state.hpp"

#include <iterator>

#include <boost/json/value.hpp>

#include "base/file_read.hpp"
#include "base/app_data.hpp"
#include "context/build_settings.hpp"
#include "context/config.hpp"
#include "records/strict_reader.hpp"

namespace vellmora::updates {
namespace {

// The file is read twice: once with `last_checked` as any JSON value, so
// that null and absence (never checked) are told from a time, then, for a
// time, with the strict unsigned rule, which decides on the raw text and so
// refuses "-0", "5.0" and "5e0" that the first reading would take as
// integers.
struct ScheduleFile {
  boost::json::value last_checked;
};
struct ScheduleTime {
  std::uint64_t last_checked = 0;
};

const records::FieldDesc kScheduleFields[] = {
    {"last_checked", records::Presence::optional, &records::kAnyValue,
     &records::member_of<&ScheduleFile::last_checked>},
};
const records::RecordDesc kScheduleDesc{"update-check.json", kScheduleFields,
                                        records::ExtraKeys::skip};
const records::FieldDesc kScheduleTimeFields[] = {
    {"last_checked", records::Presence::required, &records::kU64Value,
     &records::member_of<&ScheduleTime::last_checked>},
};
const records::RecordDesc kScheduleTimeDesc{"update-check.json", kScheduleTimeFields,
                                            records::ExtraKeys::skip};

bool busy(const UpdateService& service) {
  return service.update_busy && service.update_busy->load();
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings settings;
  settings.pubkey = std::string(app_config::updater_pubkey);
  settings.install_mode = std::string(app_config::updater_install_mode);
  settings.timeout = std::chrono::seconds(5);
  return settings;
}

UpdateHosts default_update_hosts() {
  return {std::string(build_settings::primary_download_host),
          std::string(build_settings::navigation_host)};
}

std::string encode_schedule(std::uint64_t last_checked) {
  records::JsonWriter out;
  out.begin_object();
  out.member("last_checked", last_checked);
  out.end_object();
  return out.take();
}

std::optional<Schedule> read_schedule(std::string_view text) {
  // An absent key leaves the value null, which reads as never checked.
  auto file = records::read_record<ScheduleFile>(text, kScheduleDesc);
  if (!file) return std::nullopt;
  if (file->last_checked.is_null()) return Schedule{};
  auto time = records::read_record<ScheduleTime>(text, kScheduleTimeDesc);
  if (!time) return std::nullopt;
  return Schedule{time->last_checked};
}

Schedule load_schedule(const std::filesystem::path& path) {
  // Read whole: a valid file may carry any amount of white space or other
  // keys.
  auto text = read_file(path);
  if (!text) return {};
  return read_schedule(*text).value_or(Schedule{});
}

std::shared_ptr<UpdateService> make_update_service(UpdateEnvironment env) {
  auto service = std::make_shared<UpdateService>();
  service->schedule_path = env.data_dir / kScheduleFileName;
  service->update_busy =
      env.update_busy ? std::move(env.update_busy) : std::make_shared<std::atomic<bool>>(false);
  service->clock = env.clock != nullptr ? env.clock : &system_clock();
  service->updater = std::move(env.updater);
  service->hosts = std::move(env.hosts);
  service->updater_settings = std::move(env.updater_settings);
  service->schedule = load_schedule(service->schedule_path);
  service->status.last_checked = service->schedule.last_checked;
  return service;
}

bool save_update_schedule(UpdateService& service, std::uint64_t now, bool manual) {
  std::lock_guard lock(service.mutex);
  if (service.status.phase == phase::checking || busy(service)) return false;
  if (!manual && service.schedule.last_checked) {
    const std::uint64_t last = *service.schedule.last_checked;
    // A clock that went back (now < last) admits the check.
    if (now >= last && now - last < kCheckSpacingSeconds) return false;
  }
  service.schedule.last_checked = now;
  auto written = write_app_data(service.schedule_path, encode_schedule(now));
  service.status.phase = phase::checking;
  service.status.last_checked = now;
  service.status.release.reset();
  service.status.prompt = false;
  service.status.error = written ? std::nullopt : std::optional<std::string>(written.error());
  service.pending.reset();
  return true;
}

void set_update_error(UpdateService& service, std::string_view message) {
  std::lock_guard lock(service.mutex);
  service.status.phase = phase::error;
  service.status.error = std::string(message);
  if (service.update_busy) service.update_busy->exchange(false);
}

UpdateStatus update_status(const UpdateService& service) {
  std::lock_guard lock(service.mutex);
  return service.status;
}

bool update_in_progress(const UpdateService* service) {
  if (service == nullptr || !busy(*service)) return false;
  return update_status(*service).phase != phase::restarting;
}

bool close_updates_for_exit(UpdateService* service) {
  if (service == nullptr) return true;
  std::lock_guard lock(service->mutex);
  if (busy(*service) && service->status.phase != phase::restarting) return false;
  service->closed_for_exit = true;
  return true;
}

void reopen_updates_after_exit(UpdateService* service) {
  if (service == nullptr) return;
  std::lock_guard lock(service->mutex);
  service->closed_for_exit = false;
}

UpdateStatus show_update(UpdateService& service) {
  std::lock_guard lock(service.mutex);
  if (service.pending && !busy(service)) service.status.prompt = true;
  return service.status;
}

UpdateStatus dismiss_update(UpdateService& service) {
  std::lock_guard lock(service.mutex);
  if (!busy(service)) service.status.prompt = false;
  return service.status;
}

void encode_update_release(const UpdateRelease& release, records::JsonWriter& out) {
  out.begin_object();
  out.member("version", release.version);
  out.member("notes", release.notes);
  out.end_object();
}

std::string encode_update_status(const UpdateStatus& status) {
  records::JsonWriter out;
  out.begin_object();
  out.member("phase", status.phase);
  out.member("last_checked", status.last_checked);
  out.key("release");
  if (status.release) {
    encode_update_release(*status.release, out);
  } else {
    out.null();
  }
  out.member("prompt", status.prompt);
  out.member("downloaded", status.downloaded);
  out.member("total", status.total);
  out.member("error", status.error);
  out.member("manual_install", status.manual_install);
  out.end_object();
  return out.take();
}

}  // namespace vellmora::updates
