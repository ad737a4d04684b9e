#pragma once
// Shared pieces of the application core tests: a scratch folder, an account
// service that can never reach a network, and an AppCore around it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/app_state.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "engine/state.hpp"
#include "platform/credentials_fake.hpp"
#include "records/writers.hpp"
#include "service/account.hpp"
#include "support/offline_service.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::app::testing {

namespace fs = std::filesystem;

using ScratchDir = test_support::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

using test_support::offline_service_environment;

// An AppCore as setup leaves it, for the tasks' tests.
struct CoreFixture {
  ScratchDir dir;
  VirtualClock clock;
  platform::FakeCredentialStore store;
  std::shared_ptr<engine::SharedEngine> engine;
  std::shared_ptr<SharedCore> core;

  explicit CoreFixture(commands::AppHandle* app = nullptr) {
    auto account =
        service::account_service_new(dir.path(), offline_service_environment(store, clock));
    if (!account) {
      ADD_FAILURE() << account.error();
      std::abort();
    }
    engine =
        engine::new_engine_mutex(engine::load_settings_at_setup(dir.path(), 3600, std::nullopt));
    core = std::make_shared<SharedCore>(AppCore{
        .snapshot = default_snapshot(),
        .app = app,
        .account = std::move(*account),
        .data_dir = dir.path(),
        .core_binary = dir.path() / "mihomo",
        .login_attempt_id = std::nullopt,
        .pending_login = nullptr,
        .engine = engine,
        .update_busy = std::make_shared<std::atomic<bool>>(false),
        .line_check_ca_file = std::nullopt,
    });
  }
};

}  // namespace vellmora::app::testing
