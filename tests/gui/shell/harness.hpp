#pragma once
// Runs the real shell in the test process: the embedded front end, the
// dispatcher, the desktop handlers, with fakes for start at login, the opener
// and notifications and private XDG folders. `on_ready` runs inside the
// event loop once the page has loaded; the test ends by asking for an exit.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/desktop.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace vellmora::shell::testing {

// Spins the main loop until `done` or the time runs out.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs an async function body in the page and returns the string it
// resolves with (the body must return a string).
inline std::string run_js(WebKitWebView* view, const std::string& body,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          char* text = jsc_value_to_string(value);
          s->result = text ? text : "";
          g_free(text);
          g_object_unref(value);
        } else {
          s->result = std::string("JS ERROR: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  if (!spin_until([&] { return state.done; }, limit)) return "JS TIMEOUT";
  return state.result;
}

// {"ok":true,"v":…} or {"ok":false,"e":…} for one bridge call.
inline std::string invoke_js(WebKitWebView* view, const std::string& name,
                             const std::string& args_json = "{}") {
  return run_js(
      view, "return await window.__VELLMORA_INTERNALS__.invoke(" + std::string("'") + name + "', " +
                args_json +
                ").then(v => JSON.stringify({ok: true, v}), e => JSON.stringify({ok: false, e}));");
}

class Harness {
 public:
  // `shared_root`: the folders of an earlier run (its data survives).
  explicit Harness(std::filesystem::path shared_root = {}) : owns_root_(shared_root.empty()) {
    if (owns_root_) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "vellmora-gui-XXXXXX").string();
      root = ::mkdtemp(pattern.data());
    } else {
      root = std::move(shared_root);
    }
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~Harness() {
    std::error_code ignored;
    if (owns_root_) std::filesystem::remove_all(root, ignored);
  }

  // The exit code of the shell's run.
  int run(std::vector<std::string> args = {"vellmora"}) {
    ShellOptions options;
    options.context = app::generate_context(app::embedded_asset_table());
    options.args = std::move(args);
    options.autostart = std::make_unique<platform::FakeAutostart>();
    auto opener = std::make_unique<platform::FakeOpener>();
    fake_opener = opener.get();
    options.opener = std::move(opener);
    options.notifier = std::make_unique<platform::FakeNotifier>();
    options.website_data_dir = (root / "webview").string();
    options.website_cache_dir = (root / "webview-cache").string();
    options.callbacks.setup =
        [this](app::DesktopShell& desktop,
               const std::vector<std::string>& own) -> std::expected<void, std::string> {
      if (setup_override) return setup_override(desktop);
      app::build_tray(desktop);
      app::show_window_unless_autostart(desktop, own);
      desktop.post([this] { drive(); });
      return {};
    };
    options.callbacks.invoke_handler = [this](app::DesktopShell& desktop, commands::IpcCall call) {
      if (answer_command && answer_command(call)) return true;
      return commands::dispatch_command(desktop, std::move(call));
    };
    options.callbacks.on_window_event =
        [](app::DesktopShell& desktop, commands::WindowHandle& window, app::WindowEvent& event) {
          app::on_window_event(desktop, window, event);
        };
    options.callbacks.on_second_instance = [this](app::DesktopShell& desktop,
                                                  const std::vector<std::string>& second,
                                                  std::string_view cwd) {
      second_starts.push_back(second);
      app::on_second_instance(desktop, second, cwd);
    };
    options.callbacks.on_run_event = [this](app::DesktopShell& desktop, app::RunEvent& event) {
      if (on_run_event) on_run_event(desktop, event);
    };
    shell = std::make_unique<Shell>(std::move(options));
    auto built = shell->build();
    EXPECT_TRUE(built) << (built ? "" : built.error());
    if (!built) return -1;
    EXPECT_FALSE(shell->is_remote()) << "another instance is running on this bus";
    return shell->run();
  }

  WebKitWebView* view() const { return shell->main_web_view(); }

  std::function<void(Shell&)> on_ready;
  platform::FakeOpener* fake_opener = nullptr;
  std::function<void(app::DesktopShell&, app::RunEvent&)> on_run_event;
  // Answers an application command in place of the dispatcher when it
  // returns true.
  std::function<bool(commands::IpcCall&)> answer_command;
  // Replaces the whole setup (no tray, no window shown, no driver).
  std::function<std::expected<void, std::string>(app::DesktopShell&)> setup_override;
  std::vector<std::vector<std::string>> second_starts;
  std::unique_ptr<Shell> shell;
  std::filesystem::path root;

 private:
  bool owns_root_ = true;

  void drive() {
    bool loaded = spin_until([&] {
      return view() && !webkit_web_view_is_loading(view()) &&
             run_js(view(),
                    "return String(!!document.querySelector('#root') && "
                    "document.querySelector('#root').childElementCount > 0 && "
                    "window.__VELLMORA_SHELL__ === true)") == "true";
    });
    EXPECT_TRUE(loaded) << "the front end did not come up";
    if (loaded && on_ready) on_ready(*shell);
    shell->request_exit(0);
  }
};

}  // namespace vellmora::shell::testing
