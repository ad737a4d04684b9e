// The main window's web view: the application's own origin served from the
// embedded assets, navigation kept on that origin, and the IPC bridge.
#include <libsoup/soup.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <functional>
#include <utility>

#include "app/ipc_message.hpp"
#include "app/path_commands.hpp"
#include "base/task.hpp"
#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace vellmora::shell {
namespace {

constexpr const char* kBridgeHandler = "vellmoraIpc";

// Runs at document start in the top frame. The page finds the shell by its
// marker (window.__VELLMORA_SHELL__ === true) and reaches the native side only
// through window.__VELLMORA_INTERNALS__.invoke(name, args), which resolves
// with the command's reply and rejects with its error value (an object with
// code and message, or a plain text).
constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__VELLMORA_INTERNALS__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.vellmoraIpc;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  // The page polls these snapshots every second or two and keeps each reply
  // as its state without ever changing it. A reply whose text is the one
  // before is answered with the value read from that text, so an unchanged
  // node list of thousands of entries is not parsed again every second.
  var polled = { nodes_snapshot: true, snapshot: true, routing_snapshot: true, update_snapshot: true };
  var last = Object.create(null);
  function read(name, reply) {
    if (polled[name] !== true) return JSON.parse(reply);
    var seen = last[name];
    if (seen && seen.text === reply) return seen.answer;
    var answer = JSON.parse(reply);
    last[name] = { text: reply, answer: answer };
    return answer;
  }
  function invoke(name, args) {
    var message;
    try {
      message = JSON.stringify({ name: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject('invalid arguments for ' + String(name));
    }
    return post(message).then(function (reply) {
      var answer = read(String(name), reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  var fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__VELLMORA_INTERNALS__',
                        Object.assign({ value: Object.freeze({ invoke: invoke }) }, fixed));
  Object.defineProperty(window, '__VELLMORA_SHELL__', Object.assign({ value: true }, fixed));
})();)JS";

// Answers one postMessage promise, exactly once, from any thread: the answer
// is carried to the main thread, where the shell makes its JavaScript value.
// Nothing of JavaScriptCore is held here, so an answer that comes long after
// its message (a command that waits on the network, a large message decoded
// on a busy machine) keeps no script context alive meanwhile.
class BridgeReply final : public commands::ReplyChannel {
 public:
  // `sequence`: the message's place in the order the page posted it.
  BridgeReply(Shell& shell, WebKitScriptMessageReply* reply, std::uint64_t sequence)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)), sequence_(sequence) {}

  ~BridgeReply() override {
    // A body that forgot to answer must not leave the page waiting forever.
    if (!answered_.exchange(true))
      send(envelope(false, boost::json::string("command ended without an answer")));
  }

  void resolve(boost::json::value value) override {
    if (!answered_.exchange(true)) send(envelope(true, std::move(value)));
  }
  void reject(boost::json::value error) override {
    if (!answered_.exchange(true)) send(envelope(false, std::move(error)));
  }
  // The reply's text goes into the envelope as it is: parsing a node list of
  // a quarter of a megabyte into values only to write the same text again
  // was most of what a reply cost here.
  void resolve_json(std::string text) override {
    if (answered_.exchange(true)) return;
    constexpr std::string_view head = R"({"ok":true,"value":)";
    std::string answer;
    answer.reserve(head.size() + text.size() + 1);
    answer.append(head).append(text).push_back('}');
    send(std::move(answer));
  }

 private:
  static std::string envelope(bool ok, boost::json::value value) {
    boost::json::object answer;
    answer["ok"] = ok;
    answer[ok ? "value" : "error"] = std::move(value);
    return boost::json::serialize(answer);
  }

  void send(std::string text) {
    shell_.send_ipc_reply(std::exchange(reply_, nullptr), std::move(text), sequence_);
  }

  Shell& shell_;
  WebKitScriptMessageReply* reply_;
  const std::uint64_t sequence_;
  std::atomic<bool> answered_{false};
};

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Shell*>(self)->handle_ipc_message(message, reply);
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<Shell*>(self)->handle_scheme_request(request);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer self) {
  return static_cast<Shell*>(self)->handle_decide_policy(decision, type) ? TRUE : FALSE;
}

// No page opens windows of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

}  // namespace

std::string not_supported_text(std::string_view name) {
  return "Command " + std::string(name) + " is not supported on this platform";
}

void Shell::create_main_window() {
  const app::WindowConfig& config = options_.context.main_window;
  GtkWidget* window = gtk_application_window_new(application_);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry geometry{};
  geometry.min_width = config.min_width;
  geometry.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  set_window_icon_when_decoded();
  g_signal_connect(window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<Shell*>(self)->handle_delete_event() ? TRUE : FALSE;
                   }),
                   this);

  // Website data (local storage: theme, read notices) lives in folders of
  // its own so that it survives restarts.
  WebKitWebsiteDataManager* manager = nullptr;
  if (!options_.website_data_dir.empty())
    manager = webkit_website_data_manager_new(
        "base-data-directory", options_.website_data_dir.c_str(), "base-cache-directory",
        options_.website_cache_dir.c_str(), nullptr);
  web_context_ = manager ? webkit_web_context_new_with_website_data_manager(manager)
                         : webkit_web_context_new();
  if (manager) g_object_unref(manager);
  const std::string scheme(app::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_ipc_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web_context_);  // the web view keeps it
  WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "create", G_CALLBACK(on_create), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  window_created_ = true;
  webkit_web_view_load_uri(web_view_, app::page_url(config.page).c_str());
  if (config.visible) gtk_widget_show(window);
}

void Shell::handle_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<app::ServedAsset> served;
  if (uri && app::is_local_url(uri))
    served = app::serve_asset(options_.context.assets, options_.context.csp, path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = app::take_asset_bytes(std::move(served->body));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->mime_type.c_str());
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool Shell::handle_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // The window shows only the application's own pages: a link or a script
    // that tries to take it elsewhere is ignored.
    if (!uri || !app::is_local_url(uri)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
  }
  return false;
}

struct Shell::DecodedCall {
  app::IpcMessage message;
  app::IpcRoute route = app::IpcRoute::refused;
  std::shared_ptr<commands::ReplyChannel> channel;
  std::size_t bytes = 0;  // the message's size
  std::uint64_t sequence = 0;
};

namespace {

// A message's place in the hand-over order. Whatever becomes of its
// decoding task (it ends, throws, or never starts), the place is given up
// exactly once, so the messages after it never wait for it for ever.
class HandOverTicket {
 public:
  HandOverTicket(Shell& shell, std::uint64_t sequence) : shell_(&shell), sequence_(sequence) {}
  HandOverTicket(HandOverTicket&& other) noexcept
      : shell_(other.shell_),
        sequence_(other.sequence_),
        live_(std::exchange(other.live_, false)) {}
  HandOverTicket& operator=(HandOverTicket&&) = delete;
  ~HandOverTicket() {
    if (live_) deliver(nullptr);
  }

  void deliver(std::shared_ptr<Shell::DecodedCall> call) {
    if (!std::exchange(live_, false)) return;
    shell_->post([shell = shell_, sequence = sequence_, call = std::move(call)] {
      shell->hand_over_in_order(sequence, call);
    });
  }

 private:
  Shell* shell_;
  std::uint64_t sequence_;
  bool live_ = true;
};

using TextRead = std::move_only_function<void(std::string text)>;

constexpr std::size_t kReleaseOnTaskBytes = 1024 * 1024;

// Messages up to this many UTF-16 units (at most three times as many bytes)
// are read and decoded in the handler, as they come: a poll is some 40
// bytes, and carrying it to a task and back cost more than decoding it.
// Larger ones are read in slices and decoded on a task, off the main loop.
constexpr std::size_t kDecodedInHandlerUnits = 16 * 1024;

// Where a message's text goes once read: decoded, checked against the
// grant for its caller, and made the call to hand over; null when it has
// been answered already (not a valid message, or refused). Runs on any
// thread: nothing of the display is touched.
std::shared_ptr<Shell::DecodedCall> decode_call(std::string& text, std::uint64_t sequence,
                                                const std::shared_ptr<BridgeReply>& channel,
                                                const app::Grant& grant,
                                                const app::Caller& caller) {
  auto decoded = app::decode_ipc_message(text);
  const std::size_t bytes = text.size();
  std::string().swap(text);
  if (!decoded) {
    channel->reject(boost::json::string(decoded.error()));
    return nullptr;
  }
  const app::IpcRoute route = app::route_ipc_call(grant, decoded->name, caller);
  if (route == app::IpcRoute::refused) {
    // Answered here: a refused message costs the main loop nothing.
    channel->reject(boost::json::string(app::not_allowed_text(decoded->name)));
    return nullptr;
  }
  return std::make_shared<Shell::DecodedCall>(
      Shell::DecodedCall{std::move(*decoded), route, channel, bytes, sequence});
}

// Copies a message's text out of its JavaScript value, a slice per turn of
// the main loop: converting all of a 16 MiB message at once holds the loop
// up for about 100 ms. A slice never ends inside a surrogate pair, so the
// text is the one a single conversion gives. A slice that cannot be read
// leaves the text empty, which decodes as an invalid message.
class MessageText {
 public:
  // `units`: the string's length in UTF-16 code units.
  static void read(JSCValue* message, std::size_t units, TextRead done) {
    auto* reader = new MessageText(message, units, std::move(done));
    if (next_slice(reader) == G_SOURCE_REMOVE)
      destroy(reader);
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, next_slice, reader, destroy);
  }

 private:
  static constexpr std::size_t kSliceUnits = 512 * 1024;

  MessageText(JSCValue* message, std::size_t units, TextRead done)
      : message_(JSC_VALUE(g_object_ref(message))), units_(units), done_(std::move(done)) {
    text_.reserve(units);
  }
  ~MessageText() { g_object_unref(message_); }

  static void destroy(gpointer data) { delete static_cast<MessageText*>(data); }

  static gboolean next_slice(gpointer data) {
    auto* self = static_cast<MessageText*>(data);
    std::size_t end = std::min(self->units_, self->position_ + kSliceUnits);
    if (end < self->units_ && is_high_surrogate(self->unit_at(end - 1))) --end;
    const bool whole = self->position_ == 0 && end == self->units_;
    JSCValue* slice =
        whole ? JSC_VALUE(g_object_ref(self->message_))
              : jsc_value_object_invoke_method(self->message_, "substring", G_TYPE_DOUBLE,
                                               static_cast<double>(self->position_), G_TYPE_DOUBLE,
                                               static_cast<double>(end), G_TYPE_NONE);
    GBytes* bytes =
        slice && jsc_value_is_string(slice) ? jsc_value_to_string_as_bytes(slice) : nullptr;
    if (slice) g_object_unref(slice);
    if (bytes) {
      gsize size = 0;
      const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      self->text_.append(text ? text : "", size);
      g_bytes_unref(bytes);
      self->position_ = end;
    } else {
      self->text_.clear();
      self->position_ = self->units_;
    }
    if (self->position_ < self->units_) return G_SOURCE_CONTINUE;
    self->done_(std::move(self->text_));
    return G_SOURCE_REMOVE;
  }

  static bool is_high_surrogate(double unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

  double unit_at(std::size_t index) const {
    JSCValue* code = jsc_value_object_invoke_method(message_, "charCodeAt", G_TYPE_DOUBLE,
                                                    static_cast<double>(index), G_TYPE_NONE);
    const double unit = code ? jsc_value_to_double(code) : 0;
    if (code) g_object_unref(code);
    return unit;
  }

  JSCValue* message_;
  std::size_t units_;
  std::size_t position_ = 0;
  std::string text_;
  TextRead done_;
};

}  // namespace

namespace {

// Marks the time a message is delivered on the main thread.
class Delivering {
 public:
  explicit Delivering(int& depth) : depth_(depth) { ++depth_; }
  ~Delivering() { --depth_; }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;

 private:
  int& depth_;
};

}  // namespace

void Shell::handle_ipc_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  const Delivering delivering(ipc_delivering_);
  answer_on_machine_of(message);
  // Every message takes its place in the order now, whatever becomes of
  // it, and stays unanswered until its reply has gone to the page.
  const std::uint64_t sequence = ipc_received_++;
  ipc_unanswered_.insert(sequence);
  auto channel = std::make_shared<BridgeReply>(*this, reply, sequence);
  if (!jsc_value_is_string(message)) {
    channel->reject(boost::json::string(app::kInvalidMessageText));
    return hand_over_in_order(sequence, nullptr);
  }
  // Only what needs the JavaScript value stays on the main thread: the
  // length, and the copy of the text out of it. A string's length in UTF-16
  // code units never exceeds its UTF-8 size, so an oversized message is
  // refused here before it is copied; the decode checks the exact size.
  double units = 0;
  if (JSCValue* length = jsc_value_object_get_property(message, "length")) {
    units = jsc_value_to_double(length);
    g_object_unref(length);
  }
  if (!(units >= 0) || units > static_cast<double>(app::kMaxMessageBytes)) {
    channel->reject(boost::json::string(app::message_too_large_text()));
    return hand_over_in_order(sequence, nullptr);
  }
  // The caller is the page that posted the message, whatever the window
  // shows by the time it is decoded.
  const char* page = web_view_ ? webkit_web_view_get_uri(web_view_) : nullptr;
  const bool local = page && app::is_local_url(page);
  const std::string& label = options_.context.main_window.label;
  const app::Grant* grant = &options_.context.grant;
  if (units <= static_cast<double>(kDecodedInHandlerUnits)) {
    std::string text;
    if (GBytes* bytes = jsc_value_to_string_as_bytes(message)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      text.assign(data ? data : "", size);
      g_bytes_unref(bytes);
    }
    const app::Caller caller{label, label, local, page ? page : ""};
    return hand_over_in_order(sequence, decode_call(text, sequence, channel, *grant, caller));
  }
  HandOverTicket ticket(*this, sequence);
  MessageText::read(
      message, static_cast<std::size_t>(units),
      [this, ticket = std::move(ticket), channel, grant, sequence, local,
       page = std::string(page ? page : ""), label = std::string(label)](std::string text) mutable {
        spawn(
            "ipc decode",
            [this, ticket = std::move(ticket), text = std::move(text), channel, grant, sequence,
             local, page = std::move(page), label = std::move(label)]() mutable {
              HandOverTicket own = std::move(ticket);
              ipc_decoded_on_tasks_.fetch_add(1);
              const app::Caller caller{label, label, local, page};
              own.deliver(decode_call(text, sequence, channel, *grant, caller));
            },
            [channel](std::exception_ptr) {
              channel->reject(boost::json::string("command failed"));
            });
      });
}

void Shell::answer_on_machine_of(JSCValue* message) {
  // The answers are made in a script context of the shell's own, never in
  // the one WebKit reads messages into: making the answer's value there
  // (and WebKit's serializing it) enters its text into that context's
  // tables, and when WebKit lets that context go after a while without
  // messages, tearing it down ended the process in JavaScriptCore
  // (a freed string in its atom table). But ours is made on the virtual
  // machine WebKit reads the messages on: a machine of its own beside
  // WebKit's, both in use on the main thread, corrupted the allocator
  // within minutes of ordinary use (every press of a button that sends a
  // command). When WebKit starts a new machine, after a quiet while, the
  // next answers follow it. No context of ours is ever let go (see
  // ~Shell), so the machine under each stays too.
  JSCVirtualMachine* machine = jsc_context_get_virtual_machine(jsc_value_get_context(message));
  if (!reply_contexts_.empty() && jsc_context_get_virtual_machine(reply_contexts_.back()) == machine)
    return;
  reply_contexts_.push_back(jsc_context_new_with_virtual_machine(machine));
}

void Shell::send_ipc_reply(WebKitScriptMessageReply* reply, std::string text,
                           std::uint64_t sequence) {
  // The replies reach the page in the order they were given: one given
  // while a message is delivered goes at once (a poll answered in the
  // handler costs no further turn of the loop) unless a reply given before
  // it on a task is still on its way here. Any other (one given as the
  // shell is torn down, say) takes the way of a task's.
  if (on_main_thread() && ipc_delivering_ > 0 && ipc_replies_on_the_way_.load() == 0)
    return finish_ipc_reply(reply, text, sequence);
  ipc_replies_on_the_way_.fetch_add(1);
  post([this, reply, text = std::move(text), sequence] {
    ipc_replies_on_the_way_.fetch_sub(1);
    finish_ipc_reply(reply, text, sequence);
  });
}

void Shell::finish_ipc_reply(WebKitScriptMessageReply* reply, const std::string& text,
                             std::uint64_t sequence) {
  // Every reply comes after its message, so a context exists; a late answer
  // is made on the machine of the latest message, the one WebKit uses now.
  JSCValue* value = jsc_value_new_string(reply_contexts_.back(), text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  ipc_unanswered_.erase(sequence);
}

void Shell::hand_over_in_order(std::uint64_t sequence, std::shared_ptr<DecodedCall> call) {
  const Delivering delivering(ipc_delivering_);
  ipc_decoded_.emplace(sequence, std::move(call));
  // Taken off the queue before it is handed over: a command may turn the
  // main loop, and the next message's turn may come inside it.
  for (auto next = ipc_decoded_.find(ipc_handed_over_); next != ipc_decoded_.end();
       next = ipc_decoded_.find(ipc_handed_over_)) {
    std::shared_ptr<DecodedCall> ready = std::move(next->second);
    ipc_decoded_.erase(next);
    ++ipc_handed_over_;
    if (!ready) continue;
    hand_over(*ready);
    // The arguments live in the message's own storage, which the call
    // left behind still holds. A large message's storage is let go on a
    // task, so that freeing its blocks (tens of milliseconds at 15 MiB)
    // happens there, whichever of the command and this task ends last.
    if (ready->bytes >= kReleaseOnTaskBytes)
      spawn("ipc release", [spent = std::move(ready)]() mutable { spent.reset(); });
  }
}

void Shell::hand_over(DecodedCall& call) {
  const std::string& name = call.message.name;
  std::shared_ptr<commands::ReplyChannel>& channel = call.channel;
  // Once the window is gone no page may start a command, as before the
  // decoding moved off the main thread.
  if (finished_) {
    channel->reject(boost::json::string(app::not_allowed_text(name)));
    return;
  }
  if (call.route == app::IpcRoute::facility) {
    auto result = run_facility_command(name, call.message.args);
    if (result)
      channel->resolve(std::move(*result));
    else
      channel->reject(boost::json::string(result.error()));
    return;
  }
  bool taken = false;
  if (options_.callbacks.invoke_handler) {
    commands::IpcCall handed{name, std::move(call.message.args), options_.context.main_window.label,
                             channel};
    // Answered at once only while the page waits for nothing it sent
    // before: a poll sent after a command whose answer is still to come
    // runs after it, as every command does, and may need to see its work.
    handed.in_place = !ipc_unanswered_.empty() && *ipc_unanswered_.begin() == call.sequence;
    try {
      taken = options_.callbacks.invoke_handler(*this, std::move(handed));
    } catch (...) {
      channel->reject(boost::json::string("command failed"));
      return;
    }
  }
  if (!taken) channel->reject(boost::json::string(commands::command_not_found_text(name)));
}

std::expected<boost::json::value, std::string> Shell::run_facility_command(
    std::string_view name, const boost::json::object& args) {
  auto request = app::parse_facility_name(name);
  if (!request || !window_) return std::unexpected(not_supported_text(name));
  const std::string& facility = request->facility;
  const std::string& command = request->command;
  GtkWidget* widget = GTK_WIDGET(window_);
  if (facility == "window") {
    if (command == "title")
      return boost::json::value(gtk_window_get_title(window_) ? gtk_window_get_title(window_) : "");
    if (command == "is_visible")
      return boost::json::value(static_cast<bool>(gtk_widget_get_visible(widget)));
    if (command == "is_focused")
      return boost::json::value(static_cast<bool>(gtk_window_is_active(window_)));
    if (command == "is_maximized")
      return boost::json::value(static_cast<bool>(gtk_window_is_maximized(window_)));
    if (command == "is_minimized") {
      GdkWindow* gdk = gtk_widget_get_window(widget);
      return boost::json::value(gdk &&
                                (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    if (command == "is_resizable")
      return boost::json::value(static_cast<bool>(gtk_window_get_resizable(window_)));
    if (command == "is_decorated")
      return boost::json::value(static_cast<bool>(gtk_window_get_decorated(window_)));
    if (command == "is_closable" || command == "is_minimizable" || command == "is_maximizable" ||
        command == "is_enabled")
      return boost::json::value(true);
    if (command == "is_always_on_top" || command == "is_fullscreen")
      return boost::json::value(false);
    if (command == "scale_factor") return boost::json::value(gtk_widget_get_scale_factor(widget));
    if (command == "inner_size" || command == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window_, &width, &height);
      const int scale = gtk_widget_get_scale_factor(widget);
      return boost::json::value{{"width", width * scale}, {"height", height * scale}};
    }
    if (command == "get_all_windows")
      return boost::json::array{boost::json::value(options_.context.main_window.label)};
  } else if (facility == "path") {
    if (command != "resolve_directory") return app::run_path_command(command, args);
  } else if (facility == "app") {
    if (command == "name") return boost::json::value(options_.context.product_name);
    if (command == "version") return boost::json::value(options_.context.version);
    if (command == "identifier") return boost::json::value(options_.context.identifier);
    if (command == "supports_multiple_windows") return boost::json::value(false);
    if (command == "shell_version") {
      return boost::json::value(std::to_string(webkit_get_major_version()) + "." +
                                std::to_string(webkit_get_minor_version()) + "." +
                                std::to_string(webkit_get_micro_version()));
    }
  } else if (facility == "webview") {
    if (command == "get_all_webviews") {
      const std::string& label = options_.context.main_window.label;
      return boost::json::array{boost::json::value{{"label", label}, {"windowLabel", label}}};
    }
  }
  return std::unexpected(not_supported_text(name));
}

}  // namespace vellmora::shell
