/*
 * Gives the update tests fixed hosts and addresses, whole-file reading and writing, and a fixture
 * whose make() builds services. Services from one fixture share its clock, updater and busy flag,
 * and by default its folder, so a later one finds the files an earlier one left.
 */
#pragma once
// A temporary data folder and a service on a virtual clock for the update
// tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/clock.hpp"
#include "unit/updates/fake_updater.hpp"
#include "updates/update_state.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::updates::testing {

inline const UpdateHosts kTestHosts{"dl.vellmora.test", "nav.vellmora.test"};
inline const std::string kPrimaryManifest =
    "https://dl.vellmora.test/downloads/vellmora-current.json";
inline const std::string kBackupManifest = "https://nav.vellmora.test/downloads/vellmora-hub.json";

inline std::string asset_url(const std::string& host, const std::string& version,
                             const std::string& asset = "x86_64-pc-windows-msvc.exe") {
  return "https://" + host + "/downloads/Vellmora_" + version + "_" + asset;
}

using TempDir = test_support::TempDir;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces old content; the stream closes at the end of the statement, so the file can be read at
// once.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct ServiceFixture {
  TempDir dir;
  VirtualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{1'800'000'000}}};
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  UpdateBusy busy = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<UpdateService> make(std::filesystem::path data_dir = {}) {
    UpdateEnvironment env;
    env.data_dir = data_dir.empty() ? dir.path() : data_dir;
    env.update_busy = busy;
    // A plain pointer into the fixture, which must therefore outlive the service's use of the
    // clock.
    env.clock = &clock;
    env.updater = updater;
    env.hosts = kTestHosts;
    return make_update_service(std::move(env));
  }
  std::uint64_t now() const { return unix_now(clock); }
};

}  // namespace vellmora::updates::testing
