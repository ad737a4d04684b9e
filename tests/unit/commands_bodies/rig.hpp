#pragma once
// The command bodies' test rig: an application handle with fake facilities,
// a managed AppState around an offline account service, and a reply channel
// that can be waited for (task commands answer from their own thread).

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "app/app_state.hpp"
#include "app/desktop.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "base/task.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "engine/state.hpp"
#include "platform/autostart.hpp"
#include "platform/credentials_fake.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"
#include "records/writers.hpp"
#include "service/account.hpp"
#include "updates/update_state.hpp"
#include "support/offline_service.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::commands::testing {

namespace fs = std::filesystem;
namespace json = boost::json;

using ScratchDir = test_support::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One answer, waited for.
class WaitableReply final : public ReplyChannel {
 public:
  void resolve(json::value value) override { answer(true, std::move(value)); }
  void reject(json::value error) override { answer(false, std::move(error)); }

  // False when no answer came within `limit`.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ > 0; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool ok() {
    std::lock_guard lock(mutex_);
    return ok_;
  }
  json::value value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Whether the first answer was given on `thread`.
  bool answered_on(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    return count_ > 0 && thread_ == thread;
  }

 private:
  void answer(bool ok, json::value value) {
    {
      std::lock_guard lock(mutex_);
      if (count_++ == 0) {
        ok_ = ok;
        value_ = std::move(value);
        thread_ = std::this_thread::get_id();
      }
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  bool ok_ = false;
  json::value value_;
  std::thread::id thread_;
};

class NullNotifier final : public platform::Notifier {
 public:
  std::expected<void, std::string> notify(std::string_view, std::string_view) override {
    return {};
  }
};

class FakeApp final : public AppHandle {
 public:
  StateRegistry& states() override { return registry; }
  std::shared_ptr<WindowHandle> get_window(std::string_view) override { return nullptr; }
  void request_exit(int) override {}
  void restart() override { ++restarts; }
  // The main thread's queue, run in place (the tests have no event loop).
  void post(std::function<void()> work) override {
    std::lock_guard lock(post_mutex);
    work();
  }
  platform::Opener& opener() override { return open; }
  platform::Autostart& autostart() override { return start_at_login; }
  platform::Notifier& notifier() override { return notes; }

  StateRegistry registry;
  std::mutex post_mutex;
  platform::FakeOpener open;
  platform::FakeAutostart start_at_login;
  NullNotifier notes;
  int restarts = 0;
};

using test_support::offline_service_environment;

// The process's Internet Settings store lives under XDG_CONFIG_HOME: keep it
// in a scratch folder of this test run, never the user's own.
inline const fs::path& scratch_config_home() {
  static ScratchDir* dir = [] {
    auto* made = new ScratchDir;
    ::setenv("XDG_CONFIG_HOME", made->path().c_str(), 1);
    return made;
  }();
  return dir->path();
}

// Hands the call to the dispatcher, which runs the four quick commands in
// place and every other one on a task of its own.
inline void invoke_body(AppHandle& app, IpcCall call) {
  const std::string name = call.name;
  bool has_body = false;
  for (const CommandBodyEntry& entry : command_bodies()) has_body |= entry.name == name;
  ASSERT_TRUE(has_body) << name << " has no body";
  ASSERT_TRUE(dispatch_command(app, std::move(call))) << name;
}

struct Rig {
  ScratchDir dir;
  VirtualClock clock;
  platform::FakeCredentialStore store;
  FakeApp app;
  std::shared_ptr<engine::SharedEngine> engine;
  std::shared_ptr<app::SharedCore> core;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<app::DesktopState> desktop;
  std::shared_ptr<updates::UpdateService> updates;

  // `account`: the account service to run with; one that reaches no service
  // when none is given.
  explicit Rig(std::optional<service::AccountService> account = std::nullopt) {
    (void)scratch_config_home();
    if (!account) {
      auto offline = service::account_service_new(dir.path(), offline_service_environment(store, clock));
      if (!offline) {
        ADD_FAILURE() << offline.error();
        std::abort();
      }
      account = std::move(*offline);
    }
    engine =
        engine::new_engine_mutex(engine::load_settings_at_setup(dir.path(), 3600, std::nullopt));
    auto busy = std::make_shared<std::atomic<bool>>(false);
    core = std::make_shared<app::SharedCore>(app::AppCore{
        .snapshot = default_snapshot(),
        .app = &app,
        .account = std::move(*account),
        .data_dir = dir.path(),
        .core_binary = dir.path() / "mihomo",
        .login_attempt_id = std::nullopt,
        .pending_login = nullptr,
        .engine = engine,
        .update_busy = busy,
        .line_check_ca_file = std::nullopt,
    });
    state = std::make_shared<app::AppState>(app::AppState{core, engine});
    desktop = std::make_shared<app::DesktopState>();
    updates::UpdateEnvironment env;
    env.data_dir = dir.path();
    env.update_busy = busy;
    env.clock = &clock;
    updates = updates::make_update_service(std::move(env));
  }

  // Registers what setup registers, in its order.
  void register_all() {
    app.registry.manage(desktop);
    app.registry.manage(updates);
    app.registry.manage(state);
  }

  // Starts the command the way the dispatcher does (inline or as a task)
  // and returns its reply channel without waiting.
  std::shared_ptr<WaitableReply> start(std::string name, json::object args = {}) {
    auto reply = std::make_shared<WaitableReply>();
    invoke_body(app, IpcCall{name, std::move(args), "main", reply});
    return reply;
  }
  // The same, waiting for the one answer.
  std::shared_ptr<WaitableReply> call(std::string name, json::object args = {}) {
    auto reply = start(std::move(name), std::move(args));
    EXPECT_TRUE(reply->wait()) << "never answered";
    return reply;
  }
};

// The message of an AppError answer ("" when the answer is something else).
inline std::string error_message(WaitableReply& reply) {
  json::value v = reply.value();
  if (reply.ok() || !v.is_object() || !v.as_object().contains("message")) return "";
  return std::string(v.at("message").as_string());
}

inline std::string error_code(WaitableReply& reply) {
  json::value v = reply.value();
  if (reply.ok() || !v.is_object() || !v.as_object().contains("code")) return "";
  return std::string(v.at("code").as_string());
}

}  // namespace vellmora::commands::testing
