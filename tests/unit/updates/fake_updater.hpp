#pragma once
// A scripted updater: answers per manifest address and per package address,
// and records what it was asked, so the check and the installation can be
// driven through every outcome without a network.

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "updates/updater.hpp"

namespace vellmora::updates::testing {

class FakeUpdater final : public Updater {
 public:
  struct Package {
    bool ok = true;                   // false: the download fails
    std::vector<std::string> chunks;  // the body, in chunks
    std::optional<std::uint64_t> total;
    bool valid_signature = true;
  };

  std::mutex mutex;
  // By manifest address without the query; absent: failure.
  std::map<std::string, EndpointResult> answers;
  std::map<std::string, Package> packages;  // by download address
  // Validly signed bodies that are still refused, and why.
  std::map<std::string, Verdict> refusals;
  bool throw_on_check = false;
  bool throw_on_install = false;
  std::optional<std::string> install_error;
  std::function<void()> on_download;  // runs inside each download

  std::vector<std::string> checked;     // request addresses, in order
  std::vector<std::string> downloaded;  // download addresses, in order
  std::vector<std::string> installed;   // versions installed
  std::vector<std::chrono::milliseconds> download_timeouts;

  EndpointResult check(std::string_view request_url, const UpdaterSettings&) override {
    std::lock_guard lock(mutex);
    checked.emplace_back(request_url);
    if (throw_on_check) throw std::runtime_error("check");
    std::string key(request_url.substr(0, request_url.find('?')));
    auto found = answers.find(key);
    return found == answers.end() ? EndpointResult::failure() : found->second;
  }

  std::expected<std::string, std::string> download(const ReleaseInfo& release,
                                                   const ChunkReport& on_chunk) override {
    Package package;
    {
      std::lock_guard lock(mutex);
      downloaded.push_back(release.download_url);
      download_timeouts.push_back(release.settings.timeout);
      auto found = packages.find(release.download_url);
      if (found == packages.end()) return std::unexpected(std::string("404"));
      package = found->second;
    }
    if (on_download) on_download();
    std::string body;
    for (const auto& chunk : package.chunks) {
      on_chunk(chunk.size(), package.total);
      body += chunk;
    }
    if (!package.ok) return std::unexpected(std::string("cut"));
    return package.valid_signature ? body : "tampered:" + body;
  }

  Verdict verify(const ReleaseInfo&, std::string_view package) override {
    if (package.starts_with("tampered:")) return Verdict::bad_signature;
    std::lock_guard lock(mutex);
    const auto found = refusals.find(std::string(package));
    return found == refusals.end() ? Verdict::verified : found->second;
  }

  std::expected<void, std::string> install(const ReleaseInfo& release, std::string_view) override {
    std::lock_guard lock(mutex);
    if (throw_on_install) throw std::runtime_error("install");
    if (install_error) return std::unexpected(*install_error);
    installed.push_back(release.version);
    return {};
  }
};

inline ReleaseInfo release_of(std::string version, std::string url, std::string notes = "notes") {
  ReleaseInfo r;
  r.version = std::move(version);
  r.notes = std::move(notes);
  r.download_url = std::move(url);
  r.signature = "sig";
  return r;
}

}  // namespace vellmora::updates::testing
