#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "fake_watcher.hpp"
#include "harness.hpp"
#include "unit/commands_bodies/rig.hpp"

namespace vellmora::shell {
namespace {

using testing::Harness;
using testing::invoke_js;
using testing::run_js;
using testing::spin_until;

boost::json::object parse(const std::string& text) {
  boost::system::error_code error;
  auto value = boost::json::parse(text, error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << text;
    return {};
  }
  return value.as_object();
}

TEST(Window, ShowsTheEmbeddedFrontEndFromTheOwnOrigin) {
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    EXPECT_EQ(run_js(harness.view(), "return location.href"), "vellmora://localhost/index.html");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell.main_gtk_window())))
        << "setup shows the window";
    EXPECT_STREQ(gtk_window_get_title(shell.main_gtk_window()), "维尔莫拉");
    // The application's icon is decoded off the main thread; the window
    // gets it all the same, at the size it was always given.
    GdkPixbuf* icon = nullptr;
    EXPECT_TRUE(spin_until([&] { return (icon = gtk_window_get_icon(shell.main_gtk_window())); }))
        << "the window never got its icon";
    if (icon) {
      EXPECT_EQ(gdk_pixbuf_get_width(icon), 256);
      EXPECT_EQ(gdk_pixbuf_get_height(icon), 256);
    }
    int width = 0, height = 0;
    gtk_window_get_size(shell.main_gtk_window(), &width, &height);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 780);
    gtk_window_resize(shell.main_gtk_window(), 300, 200);
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    gtk_window_get_size(shell.main_gtk_window(), &width, &height);
    EXPECT_GE(width, 760) << "minimum width";
    EXPECT_GE(height, 620) << "minimum height";
    // The style sheet applied and the pictures loaded from the same origin.
    EXPECT_EQ(run_js(harness.view(), "return String(document.styleSheets.length > 0)"), "true");
    EXPECT_EQ(
        run_js(
            harness.view(),
            "await new Promise(r => setTimeout(r, 500));"
            "const imgs = [...document.images]; "
            "return String(imgs.length > 0 && imgs.every(i => i.complete && i.naturalWidth > 0))"),
        "true");

    // A picture of what the user sees, kept beside the tests for review.
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        harness.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Shot*>(data);
          s->surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          s->done = true;
        },
        &shot);
    ASSERT_TRUE(spin_until([&] { return shot.done; }));
    ASSERT_NE(shot.surface, nullptr);
    const std::string file = std::string(VELLMORA_BINARY_DIR) + "/gui-shell-home.png";
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_flush(shot.surface);
    const int w = cairo_image_surface_get_width(shot.surface),
              h = cairo_image_surface_get_height(shot.surface);
    const int stride = cairo_image_surface_get_stride(shot.surface);
    const unsigned char* data = cairo_image_surface_get_data(shot.surface);
    std::set<std::uint32_t> colours;
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < w; x += 4)
        colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
    EXPECT_GT(colours.size(), 200u) << "the page looks blank: " << file;
    cairo_surface_destroy(shot.surface);
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

TEST(Bridge, GrantCheckAndDispatcherAnswers) {
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell&) {
    struct Case {
      const char* name;
      bool ok;
      std::string answer;  // JSON of the value or the error
    };
    const Case cases[] = {
        {"plugin:window|title", true, "\"维尔莫拉\""},
        {"plugin:window|set_title", false,
         "\"Command plugin:window|set_title not allowed by ACL\""},
        {"plugin:opener|open_url", false, "\"Command plugin:opener|open_url not allowed by ACL\""},
        {"plugin:notification|notify", false,
         "\"Command plugin:notification|notify not allowed by ACL\""},
        {"plugin:autostart|enable", false,
         "\"Command plugin:autostart|enable not allowed by ACL\""},
        {"plugin:menu|new", false, "\"Command plugin:menu|new is not supported on this platform\""},
        {"plugin:app|identifier", true, "\"us.okrav.vellmora\""},
        {"x", false, "\"Command x not found\""},
        {"Logout", false, "\"Command Logout not found\""},
    };
    for (const Case& c : cases) {
      auto answer = parse(invoke_js(harness.view(), c.name));
      ASSERT_TRUE(answer.contains("ok")) << c.name;
      EXPECT_EQ(answer.at("ok").as_bool(), c.ok) << c.name;
      EXPECT_EQ(boost::json::serialize(answer.at(c.ok ? "v" : "e")), c.answer) << c.name;
    }
    auto joined =
        parse(invoke_js(harness.view(), "plugin:path|join", "{paths: ['/a', 'b', '../c']}"));
    EXPECT_EQ(boost::json::serialize(joined), R"({"ok":true,"v":"/a/c"})");
    // An application command is handed to the dispatcher and answered once.
    auto snapshot = parse(invoke_js(harness.view(), "snapshot"));
    EXPECT_TRUE(snapshot.contains("ok")) << "the call was answered";
    // The refused opener call opened nothing.
    EXPECT_TRUE(harness.fake_opener->opened.empty());
    // A command task opens a page through the main thread and gets the result.
    std::optional<std::expected<void, std::string>> from_task;
    std::thread task(
        [&] { from_task = harness.shell->opener().open_url("https://example.test/page"); });
    spin_until([&] { return from_task.has_value(); }, std::chrono::seconds(5));
    task.join();
    ASSERT_TRUE(from_task.has_value());
    EXPECT_TRUE(*from_task);
    EXPECT_EQ(harness.fake_opener->opened, std::vector<std::string>{"https://example.test/page"});
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

// A polled snapshot whose reply did not change is the value the page holds
// already; any change, and every other command, gives a value of its own.
TEST(Bridge, AnUnchangedPolledSnapshotIsTheValueReadBefore) {
  Harness harness;
  int revision = 1;
  harness.answer_command = [&](commands::IpcCall& call) {
    if (call.name == "bump") ++revision;
    if (call.name != "nodes_snapshot" && call.name != "desktop_settings" && call.name != "bump") return false;
    call.reply->resolve(boost::json::object{{"revision", revision}, {"routes", boost::json::array{"a", "b"}}});
    return true;
  };
  bool checked = false;
  harness.on_ready = [&](Shell&) {
    const std::string seen = run_js(harness.view(), R"JS(
      const call = window.__VELLMORA_INTERNALS__.invoke;
      const a = await call('nodes_snapshot');
      const b = await call('nodes_snapshot');
      await call('bump');
      const c = await call('nodes_snapshot');
      const d = await call('desktop_settings');
      const e = await call('desktop_settings');
      return JSON.stringify([a === b, c !== b, c.revision, JSON.stringify(d) === JSON.stringify(e), d !== e]);
    )JS");
    EXPECT_EQ(seen, "[true,true,2,true,true]");
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

// Raw messages straight to the handler, past the page's invoke(): what a
// broken or hostile page can send.
std::string post_raw(WebKitWebView* view, const std::string& message_expression) {
  return run_js(view, "return await window.webkit.messageHandlers.vellmoraIpc.postMessage(" +
                          message_expression + ").then(r => r, e => 'REJECTED ' + String(e));");
}

TEST(Bridge, MalformedDeepAndOversizedMessages) {
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell&) {
    const std::string invalid = R"({"ok":false,"error":"invalid IPC message"})";
    const struct {
      const char* name;
      std::string message;
    } malformed[] = {
        {"not text", "42"},
        {"not JSON", "'{name:'"},
        {"not an object", "'[\"snapshot\"]'"},
        {"no name", "'{\"args\":{}}'"},
        {"name not text", "'{\"name\":5,\"args\":{}}'"},
        {"args not an object", "'{\"name\":\"snapshot\",\"args\":[1]}'"},
        {"nested beyond the document limit",
         "'{\"name\":\"store_request\",\"args\":{\"action\":\"catalog\",\"payload\":' + "
         "'['.repeat(1200) + ']'.repeat(1200) + '}}'"},
    };
    for (const auto& c : malformed)
      EXPECT_EQ(post_raw(harness.view(), c.message), invalid) << c.name;

    // A payload is any JSON and reaches the command, however deep the
    // service's own data may nest.
    auto deep = parse(invoke_js(harness.view(), "store_request",
                                "{action: 'catalog', payload: JSON.parse('['.repeat(40) + "
                                "']'.repeat(40))}"));
    ASSERT_TRUE(deep.contains("ok"));
    EXPECT_NE(boost::json::serialize(deep), R"({"ok":false,"e":"invalid IPC message"})")
        << "a payload nested 40 levels is a valid message";

    // An oversized message is refused by its size, before it is parsed:
    // the answer names the limit, which no parse failure would.
    const std::string big = post_raw(
        harness.view(), "'{\"name\":\"snapshot\",\"args\":{\"x\":\"' + 'a'.repeat(64 * "
                        "1024 * 1024) + '\"}}'");
    EXPECT_EQ(big, R"({"ok":false,"error":"IPC message refused: larger than 16777216 bytes"})");
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

// The largest message the bridge takes, and the next one it does not, each
// beside a small one posted after it: every message is handed to its
// command on the main thread, in the order the page posted it, although the
// small one is decoded long before the large one. A large text is copied
// out of the page's value in slices; one character spans two slices' units.
TEST(Bridge, MessagesAtTheSizeLimitAreHandedOverInOrderOnTheMainThread) {
  Harness harness;
  std::uint64_t decoded_before = 0;
  std::vector<std::string> handed_over;
  bool all_on_main_thread = true;
  harness.answer_command = [&](commands::IpcCall& call) {
    if (call.name != "first" && call.name != "second") return false;
    handed_over.push_back(call.name);
    all_on_main_thread = all_on_main_thread && harness.shell->on_main_thread();
    const auto* x = call.args.if_contains("x");
    call.reply->resolve(x && x->is_string() ? x->get_string().size() : 0);
    return true;
  };
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    decoded_before = shell.ipc_decoded_on_tasks();
    const std::string replies = run_js(harness.view(), R"JS(
      const post = m => window.webkit.messageHandlers.vellmoraIpc.postMessage(m)
          .then(r => r, e => 'REJECTED ' + String(e));
      const head = '{"name":"first","args":{"x":"', tail = '"}}';
      const fill = 16 * 1024 * 1024 - head.length - tail.length;
      const largest = head + 'a'.repeat(fill) + tail;
      // As many UTF-16 units as the largest, one UTF-8 byte more.
      const wide = head + '\u00e9' + 'a'.repeat(fill - 1) + tail;
      // A character of two UTF-16 units across the first 512 Ki units.
      const across = head + 'a'.repeat(512 * 1024 - 1 - head.length) + '\u{1F600}' +
                     'b'.repeat(10) + tail;
      const replies = [post(largest), post('{"name":"second"}'), post(largest + ' '), post(wide),
                       post('{"name":"second","args":null}'), post(across)];
      return JSON.stringify(await Promise.all(replies));
    )JS");
    EXPECT_EQ(replies,
              boost::json::serialize(boost::json::array{
                  R"({"ok":true,"value":16777184})", R"({"ok":true,"value":0})",
                  R"({"ok":false,"error":"IPC message refused: larger than 16777216 bytes"})",
                  R"({"ok":false,"error":"IPC message refused: larger than 16777216 bytes"})",
                  R"({"ok":true,"value":0})", R"({"ok":true,"value":524272})"}));
    EXPECT_EQ(handed_over, (std::vector<std::string>{"first", "second", "second", "first"}));
    EXPECT_TRUE(all_on_main_thread);
    // The three large messages were decoded off the main loop (the one over
    // the limit by its length was refused before it was read); the small
    // ones, as every poll, in the handler.
    EXPECT_EQ(harness.shell->ipc_decoded_on_tasks() - decoded_before, 3u);
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

// Passes a call's answers on, noting for each whether it was given on the
// main thread.
class WatchedReply final : public commands::ReplyChannel {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<bool> on_main_thread;
  };
  WatchedReply(std::shared_ptr<commands::ReplyChannel> inner, Shell& shell, Log& log)
      : inner_(std::move(inner)), shell_(shell), log_(log) {}

  void resolve(boost::json::value value) override {
    note();
    inner_->resolve(std::move(value));
  }
  void reject(boost::json::value error) override {
    note();
    inner_->reject(std::move(error));
  }
  void resolve_json(std::string text) override {
    note();
    inner_->resolve_json(std::move(text));
  }

 private:
  void note() {
    std::lock_guard lock(log_.mutex);
    log_.on_main_thread.push_back(shell_.on_main_thread());
  }
  std::shared_ptr<commands::ReplyChannel> inner_;
  Shell& shell_;
  Log& log_;
};

// A poll of the page is answered in the handler, before the next message is
// read, only while the page waits for no answer to anything it sent before:
// behind a command still to answer it runs after it on a task, as every
// command does (and waits for the lock that command may hold). Each call is
// answered exactly once, in the order the replies were given.
TEST(Bridge, APollIsAnsweredInTheHandlerOnlyWhileNothingSentBeforeWaits) {
  Harness harness;
  commands::testing::Rig rig;
  WatchedReply::Log log;
  std::shared_ptr<commands::ReplyChannel> held;
  harness.answer_command = [&](commands::IpcCall& call) {
    if (call.name == "hold") {
      held = call.reply;
      return true;
    }
    if (!call.args.contains("probe")) {
      // The page's own polls, answered at once so that none of them waits.
      call.reply->reject(boost::json::string("answered by the test"));
      return true;
    }
    call.reply = std::make_shared<WatchedReply>(call.reply, *harness.shell, log);
    return false;  // to the dispatcher
  };
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    shell.states().manage(rig.state);
    const std::string seen = run_js(harness.view(), R"JS(
      const call = window.__VELLMORA_INTERNALS__.invoke;
      const poll = since => call('snapshot', {since, probe: true});
      const first = await poll(0);
      const again = await poll(first.revision);
      window.__held = call('hold', {});
      const behind = await poll(first.revision);
      return JSON.stringify([first.revision, again, behind]);
    )JS");
    EXPECT_EQ(seen, R"([1,{"revision":1},{"revision":1}])");
    {
      std::lock_guard lock(log.mutex);
      // The whole record on a task; the holder of its revision in the
      // handler; behind the held command on a task again.
      EXPECT_EQ(log.on_main_thread, (std::vector<bool>{false, true, false}));
    }
    ASSERT_NE(held, nullptr);
    held->resolve(boost::json::string("let go"));
    EXPECT_EQ(run_js(harness.view(), "return await window.__held;"), "let go");
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

// A message handler of the test's own, beside the bridge: it answers
// "seen" to every message and tells which script context (and virtual
// machine) WebKit read the latest into, and whether that context has ended
// since. It stops watching when it goes.
class MessageContextProbe {
 public:
  explicit MessageContextProbe(WebKitWebView* view)
      : content_(webkit_web_view_get_user_content_manager(view)) {
    handler_ = g_signal_connect(content_, "script-message-with-reply-received::testProbe",
                                G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "testProbe",
                                                                           nullptr);
  }
  ~MessageContextProbe() {
    webkit_user_content_manager_unregister_script_message_handler(content_, "testProbe");
    g_signal_handler_disconnect(content_, handler_);
    if (context_) g_object_weak_unref(context_, forget, this);
  }
  MessageContextProbe(const MessageContextProbe&) = delete;
  MessageContextProbe& operator=(const MessageContextProbe&) = delete;

  bool ended() const { return ended_; }
  JSCVirtualMachine* machine() const { return machine_; }

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<MessageContextProbe*>(data);
    JSCContext* context = jsc_value_get_context(value);
    self->machine_ = jsc_context_get_virtual_machine(context);
    if (self->context_ != G_OBJECT(context)) {
      if (self->context_) g_object_weak_unref(self->context_, forget, self);
      self->context_ = G_OBJECT(context);
      self->ended_ = false;
      g_object_weak_ref(self->context_, forget, self);
    }
    JSCValue* answer = jsc_value_new_string(context, "seen");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
  }
  static void forget(gpointer data, GObject*) {
    auto* self = static_cast<MessageContextProbe*>(data);
    self->context_ = nullptr;
    self->ended_ = true;
  }

  WebKitUserContentManager* content_;
  gulong handler_ = 0;
  GObject* context_ = nullptr;
  JSCVirtualMachine* machine_ = nullptr;
  bool ended_ = false;
};

// WebKit reads the page's messages into a script context of its own and
// lets it go once no message has come for a while. Round after round, two
// messages of 15 MiB: one answered at once, one whose answer is still to
// come when WebKit lets that context go (the page's own polls are held, so
// it goes quiet). Every message is answered, a pending answer keeps no
// context alive, and none ends the process.
TEST(Bridge, LargeMessagesRoundAfterRoundAcrossTheEndOfTheirScriptContext) {
  Harness harness;
  std::vector<std::shared_ptr<commands::ReplyChannel>> polls;
  std::shared_ptr<commands::ReplyChannel> late;
  harness.answer_command = [&](commands::IpcCall& call) {
    if (call.name == "now")
      call.reply->resolve(call.args.at("a").as_array().size());
    else if (call.name == "late")
      late = call.reply;
    else
      polls.push_back(call.reply);
    return true;
  };
  bool checked = false;
  harness.on_ready = [&](Shell&) {
    MessageContextProbe probe(harness.view());
    const char* fills[] = {"'{},'.repeat(5 * 1024 * 1024)",
                           "'{\"k\":1},'.repeat(15 * 1024 * 1024 / 8)"};
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string now = run_js(
          harness.view(),
          std::string("const text = (name, fill) => '{\"name\":\"' + name + '\",\"args\":{\"a\":[' + "
                      "fill + '0]}}';\n"
                      "const post = m => window.webkit.messageHandlers.vellmoraIpc.postMessage(m)"
                      ".then(r => r, e => 'REJECTED ' + String(e));\n"
                      "window.__late = post(text('late', ") +
              fills[(round + 1) % 2] + "));\n" +
              // Read into the same context as the message before it.
              "await window.webkit.messageHandlers.testProbe.postMessage('');\n" +
              "return await post(text('now', " + fills[round % 2] + "));",
          std::chrono::minutes(3));
      EXPECT_EQ(now, round % 2 == 0 ? R"({"ok":true,"value":5242881})"
                                    : R"({"ok":true,"value":1966081})");
      ASSERT_TRUE(spin_until([&] { return late != nullptr; }, std::chrono::minutes(3)));
      EXPECT_TRUE(spin_until([&] { return probe.ended(); }, std::chrono::minutes(2)))
          << "an answer still to come kept the messages' script context alive";
      late->resolve(round);
      late.reset();
      EXPECT_EQ(run_js(harness.view(), "return await window.__late;"),
                R"({"ok":true,"value":)" + std::to_string(round) + "}");
    }
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

// The bridge's answers are made on the virtual machine WebKit reads the
// page's messages on, before and after WebKit lets its message context go
// (a new context may come on a new machine; the answers follow). Answers made on a machine of the shell's own, beside
// WebKit's, corrupted JavaScriptCore's allocator and ended the process
// within minutes of pressing the page's buttons.
TEST(Bridge, AnswersAreMadeOnTheMachineTheMessagesAreReadOn) {
  Harness harness;
  std::vector<std::shared_ptr<commands::ReplyChannel>> polls;
  harness.answer_command = [&](commands::IpcCall& call) {
    if (call.name == "now")
      call.reply->resolve(1);
    else
      polls.push_back(call.reply);  // the page's own polls are held: WebKit goes quiet
    return true;
  };
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    MessageContextProbe probe(harness.view());
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      EXPECT_EQ(run_js(harness.view(),
                       "await window.webkit.messageHandlers.testProbe.postMessage('');\n"
                       "return String(await window.__VELLMORA_INTERNALS__.invoke('now', {}));"),
                "1");
      ASSERT_NE(probe.machine(), nullptr);
      EXPECT_EQ(shell.answer_machine(), probe.machine());
      if (round == 0) {
        ASSERT_TRUE(spin_until([&] { return probe.ended(); }, std::chrono::minutes(2)))
            << "WebKit kept its message context";
      }
    }
    polls.clear();
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

TEST(Bridge, APageFromAnotherOriginReachesNoCommand) {
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    // The shell's own policy keeps the window on its origin; lift it to
    // put a foreign page into the main frame, as a compromised navigation
    // would.
    g_signal_handlers_disconnect_by_data(harness.view(), &shell);
    webkit_web_view_load_html(harness.view(), "<html><body>foreign</body></html>",
                              "https://example.test/");
    ASSERT_TRUE(spin_until([&] {
      const char* uri = webkit_web_view_get_uri(harness.view());
      return !webkit_web_view_is_loading(harness.view()) && uri &&
             std::string(uri) == "https://example.test/";
    }));
    EXPECT_EQ(run_js(harness.view(), "return String(window.__VELLMORA_SHELL__ === true)"), "true")
        << "the bridge is there, so the refusal below is the native side's";
    for (const char* name : {"snapshot", "logout", "plugin:window|title"}) {
      EXPECT_EQ(invoke_js(harness.view(), name),
                R"({"ok":false,"e":"Command )" + std::string(name) + R"( not allowed by ACL"})")
          << name;
    }
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

TEST(Policy, BlocksInlineScriptsForeignFetchesAndForeignNavigation) {
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell&) {
    const std::string result = run_js(harness.view(), R"JS(
      const violations = [];
      document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      let fetched = 'no error';
      try { await fetch('http://127.0.0.1:9/'); fetched = 'fetched'; } catch (e) { fetched = 'refused'; }
      let evaluated = 'no error';
      try { (0, eval)('1'); evaluated = 'ran'; } catch (e) { evaluated = 'refused'; }
      await new Promise(r => setTimeout(r, 200));
      return JSON.stringify({inline: window.__inlineRan === true, fetched, evaluated, violations});
    )JS");
    auto answer = parse(result);
    EXPECT_FALSE(answer["inline"].as_bool()) << result;
    EXPECT_EQ(answer["fetched"], "refused") << result;
    EXPECT_EQ(answer["evaluated"], "refused") << result;
    std::set<std::string> directives;
    for (const auto& v : answer["violations"].as_array())
      directives.insert(std::string(v.as_string()));
    EXPECT_TRUE(directives.contains("script-src") || directives.contains("script-src-elem"))
        << result;
    EXPECT_TRUE(directives.contains("connect-src")) << result;

    // The window stays on the application's own origin.
    run_js(harness.view(), "location.href = 'https://example.test/'; return 'x'");
    spin_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(run_js(harness.view(), "return location.href"), "vellmora://localhost/index.html");
    EXPECT_EQ(run_js(harness.view(),
                     "return String(window.open('vellmora://localhost/index.html') === null)"),
              "true");
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}

TEST(Setup, AFailedStepEndsTheProcessWith101BeforeTheWindowShows) {
  Harness harness;
  bool window_existed_hidden = false;
  harness.setup_override = [&](app::DesktopShell& shell) -> std::expected<void, std::string> {
    auto* gtk = dynamic_cast<Shell&>(shell).main_gtk_window();
    window_existed_hidden =
        shell.get_window("main") && gtk && !gtk_widget_get_visible(GTK_WIDGET(gtk));
    return std::unexpected(std::string("地理规则数据校验失败，请重新安装完整客户端"));
  };
  ::testing::internal::CaptureStderr();
  const int code = harness.run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(window_existed_hidden);
  EXPECT_NE(err.find("地理规则数据校验失败，请重新安装完整客户端\n"), std::string::npos) << err;
}

TEST(RunLoop, ExitRequestsCanBeHeldBackButARestartCannot) {
  Harness harness;
  std::vector<std::string> events;
  harness.on_run_event = [&](app::DesktopShell&, app::RunEvent& event) {
    events.push_back(std::string(event.restart ? "restart " : "exit ") +
                     std::to_string(event.code));
    event.prevent_exit();
  };
  harness.on_ready = [&](Shell& shell) {
    // From another thread, as the quit task does.
    std::thread([&shell] { shell.request_exit(3); }).join();
    spin_until([&] { return !events.empty(); }, std::chrono::seconds(5));
    EXPECT_EQ(events, std::vector<std::string>{"exit 3"});
    EXPECT_NE(shell.main_gtk_window(), nullptr) << "the held exit left the application running";
    std::thread([&shell] { shell.restart(); }).join();
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(harness.shell->restart_requested());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[1], "restart 0");
}

TEST(Close, WithoutATrayHostEndsTheApplication) {
  Harness harness;
  bool asked = false;
  harness.on_ready = [&](Shell& shell) {
    auto desktop = shell.states().try_state<app::DesktopState>();
    ASSERT_TRUE(desktop);
    EXPECT_FALSE(desktop->background_available) << "bare Xvfb has no StatusNotifier host";
    gtk_window_close(shell.main_gtk_window());
    asked = true;
    // The close turns into an exit request; the loop ends with code 0
    // before the harness's own exit request runs.
    spin_until([&] { return shell.main_gtk_window() == nullptr; }, std::chrono::seconds(5));
    EXPECT_EQ(shell.main_gtk_window(), nullptr);
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(asked);
}

TEST(WebsiteData, LocalStorageSurvivesARestart) {
  // The first run is this test started again as a program of its own (one
  // application per process), told where its data goes. A fresh program, not
  // a fork: a forked copy of this test once hung for good inside WebKit's
  // allocator while it set itself up.
  if (const char* first_root = std::getenv("VELLMORA_GUI_FIRST_RUN_ROOT")) {
    Harness first{std::filesystem::path(first_root)};
    bool stored = false;
    first.on_ready = [&](Shell&) {
      stored = run_js(first.view(),
                      "localStorage.setItem('vellmora-theme', 'dark'); "
                      "await new Promise(r => setTimeout(r, 3000)); "
                      "return localStorage.getItem('vellmora-theme')") == "dark";
    };
    const int code = first.run();
    std::_Exit(code == 0 && stored ? 0 : 1);
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vellmora-gui-data-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(pattern.data());
  std::string filter = "--gtest_filter=WebsiteData.LocalStorageSurvivesARestart";
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), filter.data(), nullptr};
  std::vector<std::string> env_entries;
  for (char** entry = environ; *entry != nullptr; ++entry) env_entries.emplace_back(*entry);
  env_entries.push_back("VELLMORA_GUI_FIRST_RUN_ROOT=" + root.string());
  std::vector<char*> envp;
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run failed";
  Harness second(root);
  std::string theme;
  second.on_ready = [&](Shell&) {
    theme = run_js(second.view(), "return String(localStorage.getItem('vellmora-theme'))");
  };
  EXPECT_EQ(second.run(), 0);
  EXPECT_EQ(theme, "dark");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// With a StatusNotifier host the window closes to the tray, and a start at
// login (first or second start) leaves it hidden.
TEST(Tray, WithAHostCloseHidesAndAutostartStaysHidden) {
  testing::FakeStatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    auto desktop = shell.states().try_state<app::DesktopState>();
    ASSERT_TRUE(desktop);
    EXPECT_TRUE(desktop->background_available);
    GtkWidget* window = GTK_WIDGET(shell.main_gtk_window());
    EXPECT_FALSE(gtk_widget_get_visible(window)) << "started with --autostart and a tray";
    gtk_widget_show(window);
    gtk_window_close(shell.main_gtk_window());
    spin_until([] { return false; }, std::chrono::milliseconds(300));
    ASSERT_NE(shell.main_gtk_window(), nullptr) << "the application keeps running";
    EXPECT_FALSE(gtk_widget_get_visible(window)) << "closed to the tray";
    EXPECT_TRUE(spin_until([&] { return watcher.registered_items() > 0; }, std::chrono::seconds(5)))
        << "the indicator registered with the watcher";
#ifdef VELLMORA_EXECUTABLE
    for (const char* extra : {"--autostart", ""}) {
      std::vector<const char*> argv{VELLMORA_EXECUTABLE};
      if (*extra) argv.push_back(extra);
      argv.push_back(nullptr);
      GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_NONE, nullptr);
      ASSERT_NE(child, nullptr);
      bool exited = false;
      g_subprocess_wait_async(
          child, nullptr,
          +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; },
          &exited);
      ASSERT_TRUE(spin_until([&] { return exited; }));
      EXPECT_EQ(g_subprocess_get_exit_status(child), 0) << extra;
      g_object_unref(child);
      spin_until([] { return false; }, std::chrono::milliseconds(300));
      EXPECT_EQ(gtk_widget_get_visible(window), *extra == '\0') << "second start '" << extra << "'";
    }
#endif
    checked = true;
  };
  EXPECT_EQ(harness.run({"vellmora", "--autostart"}), 0);
  EXPECT_TRUE(checked);
}

#ifdef VELLMORA_EXECUTABLE
TEST(SecondStart, HandsItsArgumentsToTheRunningInstance) {
  Harness harness;
  bool checked = false;
  harness.on_ready = [&](Shell& shell) {
    for (const char* extra : {"--autostart", ""}) {
      gtk_widget_hide(GTK_WIDGET(shell.main_gtk_window()));
      std::vector<const char*> argv{VELLMORA_EXECUTABLE};
      if (*extra) argv.push_back(extra);
      argv.push_back(nullptr);
      GError* error = nullptr;
      GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDERR_PIPE, &error);
      ASSERT_NE(child, nullptr) << (error ? error->message : "");
      bool exited = false;
      g_subprocess_wait_async(
          child, nullptr,
          +[](GObject*, GAsyncResult*, gpointer done) { *static_cast<bool*>(done) = true; },
          &exited);
      ASSERT_TRUE(spin_until([&] { return exited; }))
          << "second start with '" << extra << "' did not end";
      EXPECT_TRUE(g_subprocess_get_if_exited(child));
      EXPECT_EQ(g_subprocess_get_exit_status(child), 0) << extra;
      g_object_unref(child);
      ASSERT_FALSE(harness.second_starts.empty()) << extra;
      std::vector<std::string> expected{VELLMORA_EXECUTABLE};
      if (*extra) expected.push_back(extra);
      EXPECT_EQ(harness.second_starts.back(), expected);
      // Without a tray every second start brings the window back.
      spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(shell.main_gtk_window())); },
                 std::chrono::seconds(2));
      EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(shell.main_gtk_window()))) << extra;
    }
    EXPECT_EQ(harness.second_starts.size(), 2u);
    checked = true;
  };
  EXPECT_EQ(harness.run(), 0);
  EXPECT_TRUE(checked);
}
#endif

}  // namespace
}  // namespace vellmora::shell
