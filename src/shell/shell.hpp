#pragma once
// The web-view shell on GTK 3 and WebKitGTK 4.1: one GtkApplication (single
// instance over the session bus), the hidden window "main" with its web view,
// the application's own origin served from the embedded assets, the IPC
// bridge with the grant check, the tray, and a run loop whose exit requests
// the application may hold back.
//
// Everything here runs on the main thread except the operations of the
// application handle, which may be called from any thread and hop to the
// main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/shell_api.hpp"
#include "platform/autostart.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace vellmora::shell {

struct ShellOptions {
  app::AppContext context;
  app::ShellCallbacks callbacks;
  std::vector<std::string> args;  // the process's own, program path first
  std::unique_ptr<platform::Autostart> autostart;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Notifier> notifier;
  // Where the web view keeps its data (local storage survives restarts);
  // empty: the web view's default folders.
  std::string website_data_dir;
  std::string website_cache_dir;
};

// The refusal for granted facility commands this shell does not carry out.
std::string not_supported_text(std::string_view name);

// Until the shell is built, SIGTERM, SIGINT and SIGHUP are only noted; the
// built shell then turns one that came into an ordinary exit request, so a
// termination during the start never ends the process by the signal.
void defer_exit_signals();

class Shell final : public app::DesktopShell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Opens the display and registers the application on the session bus;
  // afterwards `is_remote()` tells whether another instance already runs.
  std::expected<void, std::string> build();
  bool is_remote() const;
  // Runs the application: the primary until it exits (returns its exit
  // code; 101 after a failed setup); a second instance hands its arguments
  // to the primary and returns the primary's answer (0).
  int run();
  bool restart_requested() const { return restart_requested_; }
  // After `run`: removes the tray's icon file and closes the session bus
  // connection, which frees the application's name for a restarted
  // process. The shell object itself stays usable (command tasks may still
  // be finishing and post to it).
  void leave_session();

  // commands::AppHandle
  commands::StateRegistry& states() override { return states_; }
  std::shared_ptr<commands::WindowHandle> get_window(std::string_view label) override;
  void request_exit(int code) override;
  void restart() override;
  void post(std::function<void()> work) override;
  // Usable from any thread: off the main thread the call is carried there
  // and its result awaited (the main thread never waits for a task).
  platform::Opener& opener() override { return *main_thread_opener_; }
  platform::Autostart& autostart() override { return *options_.autostart; }
  platform::Notifier& notifier() override { return *main_thread_notifier_; }

  // app::DesktopShell
  bool create_tray(const app::TraySpec& spec, std::function<void(std::string_view id)> on_menu,
                   std::function<void(const app::TrayIconEvent&)> on_icon) override;
  std::vector<unsigned char> default_window_icon() override;

  const app::AppContext& context() const { return options_.context; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // For the GUI tests: the window and its web view (null before the
  // primary's first command line).
  GtkWindow* main_gtk_window() const { return window_; }
  WebKitWebView* main_web_view() const { return web_view_; }
  // The virtual machine the bridge's answers are made on now (null before
  // the first message).
  JSCVirtualMachine* answer_machine() const {
    return reply_contexts_.empty() ? nullptr : jsc_context_get_virtual_machine(reply_contexts_.back());
  }

  // How many of the bridge's messages have been decoded on tasks, off the
  // main loop (the large ones).
  std::uint64_t ipc_decoded_on_tasks() const { return ipc_decoded_on_tasks_.load(); }

  // Internal, called from the GTK callbacks.
  int handle_command_line(GApplicationCommandLine* command_line);
  bool handle_delete_event();
  void deliver_exit_request(int code, bool restart);
  void handle_ipc_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void handle_scheme_request(WebKitURISchemeRequest* request);
  bool handle_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // The bridge's small messages are decoded in the handler, large ones on
  // tasks, off the main loop, which may end in any order; each is handed
  // to its command here, on the main thread, in the order the page posted
  // them (null: the message was answered already, nothing to hand over).
  struct DecodedCall;
  void hand_over_in_order(std::uint64_t sequence, std::shared_ptr<DecodedCall> call);
  // On the main thread, as each message comes: the answers from then on
  // are made on the virtual machine it was read on.
  void answer_on_machine_of(JSCValue* message);
  // From any thread: answers the page's message `sequence` with `text`,
  // on the main thread, after every reply sent before it.
  void send_ipc_reply(WebKitScriptMessageReply* reply, std::string text, std::uint64_t sequence);

 private:
  void create_main_window();
  // The window's icon, decoded off the main thread (see DecodedIcons): set
  // now when it is ready, else as soon as it is, before the window is first
  // realized where it can be.
  void start_icon_decoding();
  void set_window_icon_when_decoded();
  void apply_window_icon();
  void hand_over(DecodedCall& call);
  // On the main thread: answers the page's message with `text` and drops
  // the reply.
  void finish_ipc_reply(WebKitScriptMessageReply* reply, const std::string& text,
                        std::uint64_t sequence);
  void run_setup();
  void finish(int code);
  // A granted facility command: the answer's JSON, or the refusal text.
  std::expected<boost::json::value, std::string> run_facility_command(
      std::string_view name, const boost::json::object& args);

  ShellOptions options_;
  commands::StateRegistry states_;
  std::thread::id main_thread_;
  GtkApplication* application_ = nullptr;
  // The application's own bus connection, taken (and referenced) while it
  // is registered: once the loop has ended the application no longer hands
  // it out.
  GDBusConnection* session_bus_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GObject* tray_ = nullptr;
  std::function<void(std::string_view)> tray_on_menu_;
  std::function<void(const app::TrayIconEvent&)> tray_on_icon_;
  std::atomic<bool> window_created_{false};
  std::unique_ptr<platform::Opener> main_thread_opener_;
  std::unique_ptr<platform::Notifier> main_thread_notifier_;
  std::string tray_icon_file_;
  struct DecodedIcons;
  std::shared_ptr<DecodedIcons> icons_;
  bool window_icon_applied_ = false;
  bool remote_ = false;
  bool started_ = false;
  bool held_ = false;
  bool finished_ = false;
  bool restart_requested_ = false;
  int exit_code_ = 0;
  std::vector<guint> signal_sources_;
  std::uint64_t ipc_received_ = 0;
  std::uint64_t ipc_handed_over_ = 0;
  std::map<std::uint64_t, std::shared_ptr<DecodedCall>> ipc_decoded_;  // null: nothing to hand over
  // The messages whose replies have not reached the page yet.
  std::set<std::uint64_t> ipc_unanswered_;
  // Replies given on tasks and posted to the main thread, not yet sent on.
  std::atomic<std::size_t> ipc_replies_on_the_way_{0};
  std::atomic<std::uint64_t> ipc_decoded_on_tasks_{0};
  int ipc_delivering_ = 0;  // above 0 while a message is delivered
  // The script contexts the bridge's answers are made in, one on each
  // virtual machine WebKit has read messages on, the newest last (kept to
  // the end of the process).
  std::vector<JSCContext*> reply_contexts_;
};

}  // namespace vellmora::shell
