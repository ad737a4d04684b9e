#include "updates/update_install.hpp"

#include <future>

#include "base/task.hpp"
#include "updates/update_url.hpp"

namespace vellmora::updates {
namespace {

// One candidate: download, then verify; any failure just fails it. The
// verdict says why a package that arrived was refused.
struct Fetched {
  std::optional<std::string> package;
  std::optional<Verdict> refused;
};

Fetched fetch_candidate(UpdateService& service, const ReleaseInfo& release) {
  {
    std::lock_guard lock(service.mutex);
    service.status.downloaded = 0;
  }
  const ChunkReport report = [&service](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    std::lock_guard lock(service.mutex);
    service.status.downloaded += chunk;
    service.status.total = total;
  };
  try {
    auto package = service.updater->download(release, report);
    if (!package) return {};
    if (const Verdict verdict = service.updater->verify(release, *package);
        verdict != Verdict::verified)
      return {std::nullopt, verdict};
    return {std::move(*package), std::nullopt};
  } catch (...) {
    return {};
  }
}

// The text when no candidate won. A package that was validly signed and
// still refused says why, since trying again will not help: it is not the
// release offered, or not for this machine.
std::string_view no_package_text(const std::optional<Verdict>& refused) {
  if (refused == Verdict::not_the_release) return kNotTheReleaseText;
  if (refused == Verdict::other_machine) return kOtherMachineText;
  return kDownloadFailedText;
}

// Runs the updater's install on a thread of its own and waits for it. An
// install that throws, or a thread that cannot be started, is a failure.
bool install_blocking(UpdateService& service, const ReleaseInfo& release,
                      const std::string& package) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto done = promise->get_future();
  auto updater = service.updater;
  Task task = spawn(
      "update-install",
      [promise, updater, &release, &package] {
        promise->set_value(updater->install(release, package).has_value());
      },
      [promise](std::exception_ptr) {
        try {
          promise->set_value(false);
        } catch (const std::future_error&) {
        }
      });
  const bool installed = done.get();
  task.join();
  return installed;
}

enum class Stage { downloading, stopping, installing };

std::string_view failure_text(Stage stage) {
  switch (stage) {
    case Stage::downloading:
      return kDownloadFailedText;
    case Stage::stopping:
      return kStopConnectionFailedText;
    case Stage::installing:
      break;
  }
  return kInstallFailedText;
}

}  // namespace

Result<UpdateStatus> install_update(UpdateService& service, const InstallHooks& hooks) {
  ReleaseInfo release;
  {
    std::lock_guard lock(service.mutex);
    if (!service.pending) return std::unexpected(make_local_error(kNoReleaseText));
    release = *service.pending;
    if (service.closed_for_exit) return std::unexpected(make_local_error(kExitingText));
    if (service.update_busy->exchange(true))
      return std::unexpected(make_local_error(kUpdateRunningText));
    service.status.phase = phase::downloading;
    service.status.downloaded = 0;
    service.status.total.reset();
    service.status.error.reset();
    service.status.prompt = true;
  }

  // From here on `update_busy` is ours: every way out either reaches
  // "restarting" or goes through set_update_error, which clears it.
  Stage stage = Stage::downloading;
  try {
    release.settings.timeout = kPackageTimeout;
    const auto second = other_download_candidate(release.download_url, service.hosts);
    if (!second) {
      set_update_error(service, kBadCandidateText);
      return std::unexpected(make_local_error(kBadCandidateText));
    }
    const std::string candidates[] = {release.download_url, *second};
    std::optional<std::string> package;
    std::optional<Verdict> refused;  // the first signed package refused
    for (const auto& candidate : candidates) {
      const auto address = parse_url(candidate);
      if (!address || !check_update_url(*address, release.version, service.hosts)) continue;
      release.download_url = address->href();
      auto fetched = fetch_candidate(service, release);
      package = std::move(fetched.package);
      if (package) break;
      if (!refused && fetched.refused && *fetched.refused != Verdict::bad_signature) refused = fetched.refused;
    }
    if (!package) {
      set_update_error(service, no_package_text(refused));
      return update_status(service);
    }

    {
      std::lock_guard lock(service.mutex);
      service.status.phase = phase::installing;
    }
    stage = Stage::stopping;
    auto stopped =
        hooks.stop_connection ? hooks.stop_connection() : std::expected<void, AppError>{};
    if (!stopped) {
      set_update_error(service, kStopConnectionFailedText);
      return update_status(service);
    }

    stage = Stage::installing;
    if (!install_blocking(service, release, *package)) {
      set_update_error(service, kInstallFailedText);
      return update_status(service);
    }
    {
      std::lock_guard lock(service.mutex);
      service.status.phase = phase::restarting;
    }
    // The new program is in place: a restart request that fails leaves the
    // phase at "restarting", where quitting is allowed again.
    try {
      if (hooks.restart) hooks.restart();
    } catch (...) {
    }
    return update_status(service);
  } catch (...) {
    set_update_error(service, failure_text(stage));
    return update_status(service);
  }
}

}  // namespace vellmora::updates
