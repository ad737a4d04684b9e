#pragma once
// The update hosts for the update tests: the service double (two HTTPS
// virtual hosts, programmable routes and misbehaviour, a request log) with
// what the updates need on top: manifests in the flat and the `platforms`
// form, packages signed with a throwaway test key, and a Linux updater and
// update service wired to reach the double.
//
//   #include "doubles/updates/update_double.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/minisign.hpp"
#include "doubles/service/service_double.hpp"
#include "doubles/service/test_signer.hpp"
#include "updates/linux_package.hpp"
#include "updates/linux_updater.hpp"
#include "updates/update_state.hpp"

namespace vellmora::testing {

class UpdateDouble {
 public:
  static constexpr const char* kPrimaryHost = "dl.vellmora.test";
  static constexpr const char* kNavigationHost = "nav.vellmora.test";
  static constexpr const char* kPrimaryManifestPath = "/downloads/vellmora-current.json";
  static constexpr const char* kBackupManifestPath = "/downloads/vellmora-hub.json";
  static constexpr const char* kWindowsAsset = "x86_64-pc-windows-msvc.exe";

  ServiceDouble& service() { return double_; }
  const TestSigner& signer() const { return signer_; }

  static updates::UpdateHosts hosts() { return {kPrimaryHost, kNavigationHost}; }
  static std::string package_path(const std::string& version,
                                  const std::string& asset = kWindowsAsset) {
    return "/downloads/Vellmora_" + version + "_" + asset;
  }
  static std::string package_url(const std::string& host, const std::string& version,
                                 const std::string& asset = kWindowsAsset) {
    return "https://" + host + package_path(version, asset);
  }

  // The file name of a release's package, as its signer names it.
  static std::string release_file(const std::string& version,
                                  const std::string& asset = kWindowsAsset) {
    return "Vellmora_" + version + "_" + asset;
  }
  // The manifest's `signature`: Base64 of the .minisig text over `package`,
  // its trusted comment naming the file as minisign does (`file` empty:
  // naming none).
  std::string signature_of(const std::string& package,
                           const std::string& file = release_file("0.2.0")) const {
    std::string comment = "timestamp:1800000000";
    if (!file.empty()) comment += "\tfile:" + file;
    return minisign::base64_encode(signer_.signature_text(package, false, comment));
  }
  // The same made with a key the client does not trust.
  std::string foreign_signature_of(const std::string& package) const {
    TestSigner other;
    return minisign::base64_encode(other.signature_text(package));
  }

  // {"version", "notes", "pub_date", "url", "signature"} plus `extra`.
  boost::json::object flat_manifest(const std::string& version, const std::string& url,
                                    const std::string& signature,
                                    boost::json::object extra = {}) const {
    boost::json::object m{{"version", version},
                          {"notes", "修复若干问题"},
                          {"pub_date", "2026-03-01T12:00:00Z"},
                          {"url", url},
                          {"signature", signature}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  }
  // With one entry per platform key.
  boost::json::object platforms_manifest(const std::string& version,
                                         const std::vector<std::string>& keys,
                                         const std::string& url,
                                         const std::string& signature) const {
    boost::json::object platforms;
    for (const auto& key : keys) platforms[key] = {{"url", url}, {"signature", signature}};
    return {{"version", version}, {"notes", "新版本"}, {"platforms", std::move(platforms)}};
  }

  void serve_json(const std::string& host, const std::string& path, boost::json::value json) {
    double_.route(host, "GET", path, {boost::json::object{{"json", std::move(json)}}});
  }
  void serve(const std::string& host, const std::string& path, boost::json::object spec) {
    double_.route(host, "GET", path, {std::move(spec)});
  }
  void serve_primary_manifest(boost::json::value manifest) {
    serve_json(kPrimaryHost, kPrimaryManifestPath, std::move(manifest));
  }
  void serve_backup_manifest(boost::json::value manifest) {
    serve_json(kNavigationHost, kBackupManifestPath, std::move(manifest));
  }
  // A package; `spec` adds misbehaviour (length "none", cut_after, ...).
  void serve_package(const std::string& host, const std::string& path, const std::string& bytes,
                     boost::json::object spec = {}) {
    spec["body_b64"] = minisign::base64_encode(bytes);
    spec["content_type"] = "application/octet-stream";
    serve(host, path, std::move(spec));
  }

  // The start of an ELF file for the machine the test runs on: the test's
  // own executable's header.
  static std::string native_elf_header() {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string head(64, '\0');
    self.read(head.data(), static_cast<std::streamsize>(head.size()));
    return head;
  }

  // The five files of a package of `version`: a program of about `size`
  // bytes, its GeoIP data, its two role libraries (ELF files for this
  // machine as far as their headers go) and the version.
  static updates::LinuxPackage make_members(std::size_t size, char fill = 'x',
                                            const std::string& version = "0.2.0") {
    const std::string elf = native_elf_header();
    std::string program = elf + "program of the release";
    program.resize(std::max(size, program.size()), fill);
    return {std::move(program), "GeoIP data of the release, " + std::to_string(size),
            elf + "desktop library of the release, " + std::to_string(size),
            elf + "engine library of the release, " + std::to_string(size), version + "\n"};
  }
  // The package archive of those files, as a release ships it.
  static std::string make_package(std::size_t size, char fill = 'x',
                                  const std::string& version = "0.2.0") {
    return updates::write_linux_package(make_members(size, fill, version));
  }

  // A Linux updater that reaches the double, treats 0.1.14 as the running
  // version and looks up the Windows platform key, so the service's own
  // manifest rules are what is tested.
  std::shared_ptr<updates::LinuxUpdater> updater(std::filesystem::path install_target = {},
                                                 std::vector<std::string> keys = {
                                                     "windows-x86_64"}) {
    updates::LinuxUpdaterConfig config;
    config.client_factory = double_.factory();
    config.current_version = "0.1.14";
    config.platform_keys = std::move(keys);
    config.install_target = std::move(install_target);
    return std::make_shared<updates::LinuxUpdater>(std::move(config));
  }

  // The updater's settings with the test key.
  updates::UpdaterSettings settings() const {
    auto settings = updates::default_updater_settings();
    settings.pubkey = signer_.public_key_setting();
    return settings;
  }

  updates::UpdateEnvironment environment(std::filesystem::path data_dir, Clock& clock,
                                         std::shared_ptr<updates::Updater> updater) const {
    updates::UpdateEnvironment env;
    env.data_dir = std::move(data_dir);
    env.update_busy = std::make_shared<std::atomic<bool>>(false);
    env.clock = &clock;
    env.updater = std::move(updater);
    env.hosts = hosts();
    env.updater_settings = settings();
    return env;
  }

 private:
  ServiceDouble double_;
  TestSigner signer_;
};

}  // namespace vellmora::testing
