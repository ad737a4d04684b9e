#pragma once
// A display-free shell for the desktop handlers: records window operations,
// exit requests and the tray it was asked to build.

#include <memory>
#include <string>
#include <vector>

#include "app/shell_api.hpp"
#include "platform/autostart.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace vellmora::app::testing {

class FakeShell final : public DesktopShell {
 public:
  struct Window final : commands::WindowHandle {
    explicit Window(FakeShell& owner) : shell(owner) {}
    std::string label() const override { return "main"; }
    bool unminimize() override { return record("unminimize"); }
    bool show() override { return record("show"); }
    bool hide() override { return record("hide"); }
    bool set_focus() override { return record("focus"); }
    bool record(const char* op) {
      shell.log.push_back(op);
      return true;
    }
    FakeShell& shell;
  };

  bool tray_possible = true;
  bool has_window = true;
  std::vector<std::string> log;  // window operations and "exit <code>"
  std::vector<TraySpec> trays;
  std::function<void(std::string_view)> tray_menu;
  std::function<void(const TrayIconEvent&)> tray_icon;
  platform::FakeAutostart fake_autostart;
  platform::FakeOpener fake_opener;
  platform::FakeNotifier fake_notifier;
  Window window{*this};

  commands::StateRegistry& states() override { return registry; }
  std::shared_ptr<commands::WindowHandle> get_window(std::string_view label) override {
    if (!has_window || label != "main") return nullptr;
    return std::shared_ptr<commands::WindowHandle>(&window, [](commands::WindowHandle*) {});
  }
  void request_exit(int code) override { log.push_back("exit " + std::to_string(code)); }
  void restart() override { log.push_back("restart"); }
  void post(std::function<void()> work) override { work(); }
  platform::Opener& opener() override { return fake_opener; }
  platform::Autostart& autostart() override { return fake_autostart; }
  platform::Notifier& notifier() override { return fake_notifier; }
  bool create_tray(const TraySpec& spec, std::function<void(std::string_view)> on_menu,
                   std::function<void(const TrayIconEvent&)> on_icon) override {
    trays.push_back(spec);
    if (!tray_possible) return false;
    tray_menu = std::move(on_menu);
    tray_icon = std::move(on_icon);
    return true;
  }
  std::vector<unsigned char> default_window_icon() override { return icon; }

  std::vector<unsigned char> icon{1, 2, 3};
  commands::StateRegistry registry;
};

}  // namespace vellmora::app::testing
