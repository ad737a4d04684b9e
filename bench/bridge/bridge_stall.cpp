// How long one IPC message holds up the window's main loop: the real shell
// with its embedded page, a ticker on the main loop every millisecond, and
// messages of the sizes a hostile or broken page could post below the 16 MiB
// cap. Prints, for each, the longest gap between two ticks while it was in
// flight and how long its answer took. Run by hand under a display:
//
//   xvfb-run -a dbus-run-session -- env WEBKIT_DISABLE_DMABUF_RENDERER=1
//   build/bench/bench_bridge_stall [--late] [--idle]
//
// WebKit reads messages into a script context of its own and lets it go
// after about ten seconds without one. --late answers every command 11 s
// after it arrives (two posts of each message instead of five), so each
// answer comes after that; --idle leaves the loop idle for 25 s after each
// message, so the context goes between messages. Both carry the messages
// across the end of that context; a run that ends by a signal or a
// JavaScriptCore panic instead of printing every line is the fault.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "shell/shell.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Ticker {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
};

gboolean tick(gpointer data) {
  auto* ticker = static_cast<Ticker*>(data);
  const auto now = Clock::now();
  ticker->longest = std::max(ticker->longest, now - ticker->last);
  ticker->last = now;
  return G_SOURCE_CONTINUE;
}

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Runs the page's async function `body` and returns what it resolves with.
std::string run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error)) {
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
  if (!spin_until([&] { return state.done; }, std::chrono::seconds(120))) return "JS TIMEOUT";
  return state.result;
}

struct Message {
  const char* what;
  const char* build;  // JavaScript giving the message text
};

struct Gaps {
  long long longest_ms = 0;
  long long answered_ms = 0;
  std::string reply;
};

// Posts the page's window.__message to `handler` and measures the longest
// gap between two ticks of the main loop until the answer is back.
struct Modes {
  bool late = false;
  bool idle = false;
} modes;

Gaps post_and_measure(WebKitWebView* view, const char* handler) {
  Ticker ticker;
  const guint source = g_timeout_add(1, tick, &ticker);
  const auto started = Clock::now();
  ticker.last = started;
  Gaps gaps;
  gaps.reply = run_js(view, std::string("const reply = await window.webkit.messageHandlers.") +
                                handler + R"JS(.postMessage(window.__message)
          .then(r => r, e => 'REJECTED ' + String(e));
      return String(reply).slice(0, 60);)JS");
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  gaps.answered_ms = duration_cast<milliseconds>(Clock::now() - started).count();
  g_source_remove(source);
  gaps.longest_ms = duration_cast<milliseconds>(ticker.longest).count();
  return gaps;
}

long long median(std::vector<long long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The message is made in the page first (outside the measurement), then
// posted five times to the bridge and five times to a bare handler of the
// same content manager that answers without reading it: the second is what
// WebKit itself costs the main loop to carry the message over.
void measure(vellmora::shell::Shell& shell, const Message& message) {
  WebKitWebView* view = shell.main_web_view();
  run_js(view, std::string("window.__message = ") + message.build +
                   "; return String(window.__message.length);");
  std::vector<long long> bridge, bare, answered;
  std::string reply;
  for (int i = 0; i < (modes.late ? 2 : 5); ++i) {
    Gaps ours = post_and_measure(view, "vellmoraIpc");
    bridge.push_back(ours.longest_ms);
    answered.push_back(ours.answered_ms);
    reply = ours.reply;
    bare.push_back(post_and_measure(view, "benchBare").longest_ms);
  }
  run_js(view, "window.__message = null; return '';");
  if (modes.idle) {
    // A timer wakes the loop, which otherwise waits for an event that may
    // not come.
    const guint wake = g_timeout_add(
        100, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    const auto until = Clock::now() + std::chrono::seconds(25);
    spin_until([&] { return Clock::now() > until; }, std::chrono::seconds(30));
    g_source_remove(wake);
  }
  std::printf("%-40s longest gap: bridge %4lld ms, bare handler %4lld ms; answer %5lld ms: %s\n",
              message.what, median(bridge), median(bare), median(answered), reply.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--late")
      modes.late = true;
    else if (flag == "--idle")
      modes.idle = true;
    else {
      std::fprintf(stderr, "usage: bench_bridge_stall [--late] [--idle]\n");
      return 2;
    }
  }
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "vellmora-bridge-bench-XXXXXX").string();
  const fs::path root = ::mkdtemp(pattern.data());
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  vellmora::shell::ShellOptions options;
  options.context = vellmora::app::generate_context(vellmora::app::embedded_asset_table());
  options.context.main_window.visible = true;
  options.args = {"bench_bridge_stall"};
  options.autostart = std::make_unique<vellmora::platform::FakeAutostart>();
  options.opener = std::make_unique<vellmora::platform::FakeOpener>();
  options.notifier = std::make_unique<vellmora::platform::FakeNotifier>();
  options.website_data_dir = (root / "webview").string();
  options.website_cache_dir = (root / "webview-cache").string();
  // Every application command is answered at once with the number of its
  // arguments: what is measured is the bridge, not a command.
  options.callbacks.invoke_handler = [](vellmora::app::DesktopShell&,
                                        vellmora::commands::IpcCall call) {
    if (!modes.late) {
      call.reply->resolve(call.args.size());
      return true;
    }
    using Reply = std::shared_ptr<vellmora::commands::ReplyChannel>;
    auto* later = new std::pair<Reply, std::size_t>(call.reply, call.args.size());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 11000,
        +[](gpointer data) -> gboolean {
          auto* held = static_cast<std::pair<Reply, std::size_t>*>(data);
          held->first->resolve(held->second);
          return G_SOURCE_REMOVE;
        },
        later, +[](gpointer data) { delete static_cast<std::pair<Reply, std::size_t>*>(data); });
    return true;
  };
  vellmora::shell::Shell* running = nullptr;
  options.callbacks.setup =
      [&running](vellmora::app::DesktopShell& desktop,
                 const std::vector<std::string>&) -> std::expected<void, std::string> {
    desktop.post([&running] {
      vellmora::shell::Shell& shell = *running;
      const bool loaded = spin_until(
          [&] {
            return shell.main_web_view() && !webkit_web_view_is_loading(shell.main_web_view()) &&
                   run_js(shell.main_web_view(),
                          "return String(window.__VELLMORA_SHELL__ === true)") == "true";
          },
          std::chrono::seconds(60));
      WebKitUserContentManager* content =
          webkit_web_view_get_user_content_manager(shell.main_web_view());
      g_signal_connect(content, "script-message-with-reply-received::benchBare",
                       G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                         JSCValue* answer =
                             jsc_value_new_string(jsc_value_get_context(value), "{}");
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         return TRUE;
                       }),
                       nullptr);
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "benchBare",
                                                                             nullptr);
      if (!loaded) {
        std::fprintf(stderr, "the page did not come up\n");
      } else {
        const Message messages[] = {
            {"2 MiB of text",
             R"('{"name":"x","args":{"s":"' + 'a'.repeat(2 * 1024 * 1024) + '"}}')"},
            {"2 MiB of short texts",
             R"('{"name":"x","args":{"a":[' + '"abcdefghijklmnopqrstu",'.repeat(90000) + '0]}}')"},
            {"8 MiB of numbers",
             R"('{"name":"x","args":{"a":[' + '123456,'.repeat(8 * 1024 * 1024 / 7) + '0]}}')"},
            {"15 MiB of {}",
             R"('{"name":"x","args":{"a":[' + '{},'.repeat(5 * 1024 * 1024) + '0]}}')"},
            {"15 MiB of {\"k\":1} (one block each)",
             R"('{"name":"x","args":{"a":[' + '{"k":1},'.repeat(15 * 1024 * 1024 / 8) + '0]}}')"},
            {"15 MiB of {} to a refused command",
             R"('{"name":"plugin:opener|open_url","args":{"a":[' + '{},'.repeat(5 * 1024 * 1024) + '0]}}')"},
            {"nested 1000 deep",
             R"('{"name":"x","args":{"a":' + '['.repeat(998) + ']'.repeat(998) + '}}')"},
            {"16 MiB + 1 (refused by size)",
             R"('{"name":"x","args":{"s":"' + 'a'.repeat(16 * 1024 * 1024) + '"}}')"},
        };
        for (const Message& message : messages) measure(shell, message);
      }
      shell.request_exit(0);
    });
    return {};
  };
  vellmora::shell::Shell shell(std::move(options));
  running = &shell;
  if (auto built = shell.build(); !built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  const int code = shell.run();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}
