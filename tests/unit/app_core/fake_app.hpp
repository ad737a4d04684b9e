/*
 * Stands in for the desktop shell in tests. Window operations and exit or restart requests go
 * through one `record` call, which appends to a mutex-guarded log and wakes whoever waits on it,
 * while the platform services handed out are fakes.
 */
#pragma once
// A display-free application handle whose operations may come from any
// thread (the quit task calls it from its own): records window operations
// and exit requests, and lets a test wait for them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell_api.hpp"
#include "platform/autostart.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace vellmora::app::testing {

class FakeApp final : public DesktopShell {
 public:
  struct Window final : commands::WindowHandle {
    explicit Window(FakeApp& owner) : app(owner) {}
    std::string label() const override { return "main"; }
    bool unminimize() override { return app.record("unminimize"); }
    bool show() override { return app.record("show"); }
    bool hide() override { return app.record("hide"); }
    bool set_focus() override { return app.record("focus"); }
    FakeApp& app;
  };

  // Both are read without the mutex, so a test sets them before it starts anything that runs on
  // another thread.
  bool tray_possible = true;
  bool has_window = true;

  commands::StateRegistry& states() override { return registry_; }
  std::shared_ptr<commands::WindowHandle> get_window(std::string_view label) override {
    if (!has_window || label != "main") return nullptr;
    // The window is a member of the app, so the deleter does nothing and the handle must not
    // outlive the app.
    return std::shared_ptr<commands::WindowHandle>(&window_, [](commands::WindowHandle*) {});
  }
  void request_exit(int code) override { record("exit " + std::to_string(code)); }
  void restart() override { record("restart"); }
  // Runs the work at once on the calling thread: it has finished when `post` returns.
  void post(std::function<void()> work) override { work(); }
  platform::Opener& opener() override { return opener_; }
  platform::Autostart& autostart() override { return autostart_; }
  platform::Notifier& notifier() override { return notifier_; }
  bool create_tray(const TraySpec&, std::function<void(std::string_view)>,
                   std::function<void(const TrayIconEvent&)>) override {
    return tray_possible;
  }
  std::vector<unsigned char> default_window_icon() override { return {}; }

  // Returns true so that the window operations can pass the result on as their own success.
  bool record(std::string entry) {
    {
      std::lock_guard guard(mutex_);
      log_.push_back(std::move(entry));
    }
    changed_.notify_all();
    return true;
  }
  std::vector<std::string> log() const {
    std::lock_guard guard(mutex_);
    return log_;
  }
  // Waits (real time) until `entry` was recorded.
  bool wait_for(const std::string& entry,
                std::chrono::milliseconds timeout = std::chrono::seconds{10}) const {
    std::unique_lock guard(mutex_);
    // The predicate scans the whole log, so an entry recorded before the wait began counts too.
    return changed_.wait_for(guard, timeout, [&] {
      for (const std::string& e : log_)
        if (e == entry) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> log_;
  Window window_{*this};
  commands::StateRegistry registry_;
  platform::FakeAutostart autostart_;
  platform::FakeOpener opener_;
  platform::FakeNotifier notifier_;
};

}  // namespace vellmora::app::testing
