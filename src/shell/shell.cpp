#include "shell/shell.hpp"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/startup_marks.hpp"
#include "base/task.hpp"
#include "commands/dispatcher.hpp"

namespace vellmora::shell {
namespace {

struct PostedWork {
  std::function<void()> work;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedWork*>(data);
  try {
    if (posted->work) posted->work();
  } catch (...) {
    // A handler's failure must not take the event loop down.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<PostedWork*>(data);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
  return static_cast<Shell*>(self)->handle_command_line(command_line);
}

gboolean on_exit_signal(gpointer self) {
  static_cast<Shell*>(self)->deliver_exit_request(0, false);
  return G_SOURCE_CONTINUE;
}

// A termination signal that came before the shell's own handlers existed.
volatile std::sig_atomic_t early_exit_signal = 0;

extern "C" void note_early_exit_signal(int) {
  early_exit_signal = 1;
}

gboolean on_early_exit_signal(gpointer self) {
  static_cast<Shell*>(self)->deliver_exit_request(0, false);
  return G_SOURCE_REMOVE;
}

void on_menu_item_activate(GtkMenuItem* item, gpointer) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vellmora-menu-id"));
  auto* handler = static_cast<std::function<void(std::string_view)>*>(
      g_object_get_data(G_OBJECT(item), "vellmora-menu-handler"));
  if (handler && *handler && id) (*handler)(id);
}

// The picture at its own size (a new reference), or null.
GdkPixbuf* decode_png(const std::vector<unsigned char>& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error);
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  g_clear_error(&error);
  GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (full) g_object_ref(full);
  g_object_unref(loader);
  return full;
}

GdkPixbuf* scaled_copy(GdkPixbuf* full, int size) {
  return full ? gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR) : nullptr;
}

GdkPixbuf* pixbuf_from_png(const std::vector<unsigned char>& png, int size) {
  GdkPixbuf* full = decode_png(png);
  GdkPixbuf* scaled = scaled_copy(full, size);
  if (full) g_object_unref(full);
  return scaled;
}

constexpr int kWindowIconSize = 256;
constexpr int kTrayIconSize = 128;

// A tray icon needs a StatusNotifier host: without one the indicator is
// invisible, and hiding the window would leave no way back to it.
bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool present = false;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (owner) {
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    present = has_owner;
    g_variant_unref(owner);
  }
  g_clear_error(&error);
  if (present) {
    GVariant* property = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (property) {
      GVariant* inner = nullptr;
      g_variant_get(property, "(v)", &inner);
      if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
        present = g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(property);
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  return present;
}

class GtkWindowHandle final : public commands::WindowHandle {
 public:
  GtkWindowHandle(Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  bool unminimize() override {
    return apply([](GtkWindow* window) { gtk_window_deiconify(window); });
  }
  bool show() override {
    return apply([](GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
  }
  bool hide() override {
    return apply([](GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
  }
  bool set_focus() override {
    return apply([](GtkWindow* window) { gtk_window_present(window); });
  }

 private:
  bool apply(void (*operation)(GtkWindow*)) {
    if (shell_.on_main_thread()) {
      GtkWindow* window = shell_.main_gtk_window();
      if (!window) return false;
      operation(window);
      return true;
    }
    Shell* shell = &shell_;
    shell_.post([shell, operation] {
      if (GtkWindow* window = shell->main_gtk_window()) operation(window);
    });
    return true;
  }

  Shell& shell_;
  std::string label_;
};

class MainThreadOpener final : public platform::Opener {
 public:
  MainThreadOpener(Shell& shell, platform::Opener& inner) : shell_(shell), inner_(inner) {}

  std::expected<void, std::string> open_url(std::string_view url) override {
    if (shell_.on_main_thread()) return inner_.open_url(url);
    auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = result->get_future();
    shell_.post([result, inner = &inner_, text = std::string(url)] {
      result->set_value(inner->open_url(text));
    });
    // The loop may already have ended on the way out; never wait forever.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("the desktop did not answer"));
    return answer.get();
  }

 private:
  Shell& shell_;
  platform::Opener& inner_;
};

// Notifications too go through the main thread: libnotify is not ours to
// call from the tasks that raise them.
class MainThreadNotifier final : public platform::Notifier {
 public:
  MainThreadNotifier(Shell& shell, platform::Notifier& inner) : shell_(shell), inner_(inner) {}

  std::expected<void, std::string> notify(std::string_view title, std::string_view body) override {
    if (shell_.on_main_thread()) return inner_.notify(title, body);
    auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = result->get_future();
    shell_.post([result, inner = &inner_, t = std::string(title), b = std::string(body)] {
      result->set_value(inner->notify(t, b));
    });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("the desktop did not answer"));
    return answer.get();
  }

 private:
  Shell& shell_;
  platform::Notifier& inner_;
};

}  // namespace

// The context's icon is a large picture (over a thousand pixels a side):
// decoding and scaling it took the main thread some 30 ms before the window
// could be shown. It is decoded once, on a task that starts with the shell,
// into the sizes the window and the tray show, while the main thread opens
// the display, registers the application and builds the window.
struct Shell::DecodedIcons {
  std::mutex mutex;
  std::condition_variable decoded;
  bool done = false;
  Shell* shell = nullptr;  // cleared when the shell goes
  GdkPixbuf* window_icon = nullptr;
  GdkPixbuf* tray_icon = nullptr;

  void finish(GdkPixbuf* window, GdkPixbuf* tray) {
    {
      std::lock_guard lock(mutex);
      if (done) {
        if (window) g_object_unref(window);
        if (tray) g_object_unref(tray);
        return;
      }
      window_icon = window;
      tray_icon = tray;
      done = true;
    }
    decoded.notify_all();
  }
  ~DecodedIcons() {
    if (window_icon) g_object_unref(window_icon);
    if (tray_icon) g_object_unref(tray_icon);
  }
};

Shell::Shell(ShellOptions options)
    : options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      main_thread_opener_(std::make_unique<MainThreadOpener>(*this, *options_.opener)),
      main_thread_notifier_(std::make_unique<MainThreadNotifier>(*this, *options_.notifier)),
      icons_(std::make_shared<DecodedIcons>()) {
  start_icon_decoding();
}

void Shell::start_icon_decoding() {
  icons_->shell = this;
  const auto& png = options_.context.default_window_icon;
  if (!png || png->empty()) {
    icons_->finish(nullptr, nullptr);
    return;
  }
  auto icons = icons_;
  spawn(
      "window-icon",
      [icons, png = *png] {
        GdkPixbuf* full = decode_png(png);
        GdkPixbuf* window = scaled_copy(full, kWindowIconSize);
        GdkPixbuf* tray = scaled_copy(full, kTrayIconSize);
        if (full) g_object_unref(full);
        icons->finish(window, tray);
        // A window that was realized before this ended gets its icon now.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
              auto& decoded = *static_cast<std::shared_ptr<DecodedIcons>*>(data);
              Shell* shell = nullptr;
              {
                std::lock_guard lock(decoded->mutex);
                shell = decoded->shell;
              }
              if (shell) shell->apply_window_icon();
              return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<DecodedIcons>(icons),
            +[](gpointer data) { delete static_cast<std::shared_ptr<DecodedIcons>*>(data); });
      },
      // Without a task (or when it failed) there is no icon, as with a
      // picture that does not decode; nobody waits for one.
      [icons](std::exception_ptr) { icons->finish(nullptr, nullptr); })
      .detach();
}

void Shell::set_window_icon_when_decoded() {
  apply_window_icon();
  if (window_icon_applied_ || !window_) return;
  // Still decoding: the window takes its icon when it is realized (first
  // shown) if it is ready by then, else as soon as it is.
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Shell*>(self)->apply_window_icon();
                   }),
                   this);
}

void Shell::apply_window_icon() {
  if (!window_ || window_icon_applied_) return;
  GdkPixbuf* icon = nullptr;
  {
    std::lock_guard lock(icons_->mutex);
    if (!icons_->done) return;
    icon = icons_->window_icon;
  }
  window_icon_applied_ = true;
  if (icon) gtk_window_set_icon(window_, icon);
}

Shell::~Shell() {
  // The decoding task holds no reference to the shell, but its answer must
  // not find a shell that is gone.
  {
    std::unique_lock lock(icons_->mutex);
    icons_->decoded.wait(lock, [this] { return icons_->done; });
    icons_->shell = nullptr;
  }
  // The bridge's answer contexts are never torn down; they end with the
  // process. Tearing down a script context that answers were made and
  // serialized in freed a string still listed in its atom table and ended
  // the process: WebKit's own message context when WebKit let it go, and
  // ours at exit, after the last answer.
  if (!tray_icon_file_.empty()) ::unlink(tray_icon_file_.c_str());
  for (guint source : signal_sources_) g_source_remove(source);
  if (tray_) g_object_unref(tray_);
  if (session_bus_) g_object_unref(session_bus_);
  if (application_) g_object_unref(application_);
}

std::expected<void, std::string> Shell::build() {
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("cannot open the display"));
  startup_mark("gtk initialised");
  application_ =
      gtk_application_new(options_.context.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  if (!application_) return std::unexpected(std::string("the application identifier is not valid"));
  g_signal_connect(application_, "command-line", G_CALLBACK(on_command_line), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::string message = error ? error->message : "the application could not be registered";
    g_clear_error(&error);
    return std::unexpected(message);
  }
  startup_mark("registered on the session bus");
  remote_ = g_application_get_is_remote(G_APPLICATION(application_));
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_)))
    session_bus_ = G_DBUS_CONNECTION(g_object_ref(bus));
  if (!remote_) {
    // Termination by the session or a terminal becomes an ordinary exit
    // request, so the system proxy is put back on the way out.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
      signal_sources_.push_back(g_unix_signal_add(signal_number, on_exit_signal, this));
    // One that came during the start is served as soon as the loop runs.
    if (early_exit_signal) g_idle_add(on_early_exit_signal, this);
  }
  return {};
}

void defer_exit_signals() {
  // A handler (unlike a blocked or ignored signal) does not pass to the
  // programs this process starts: exec puts it back to the default.
  struct sigaction action {};
  action.sa_handler = note_early_exit_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

bool Shell::is_remote() const {
  return remote_;
}

void Shell::leave_session() {
  if (!tray_icon_file_.empty()) {
    ::unlink(tray_icon_file_.c_str());
    tray_icon_file_.clear();
  }
  if (!session_bus_) return;
  g_dbus_connection_close_sync(session_bus_, nullptr, nullptr);
  g_clear_object(&session_bus_);
}

int Shell::run() {
  std::vector<char*> argv;
  for (std::string& arg : options_.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(application_), static_cast<int>(argv.size() - 1),
                                 argv.data());
  if (is_remote()) return status;
  return exit_code_;
}

int Shell::handle_command_line(GApplicationCommandLine* command_line) {
  if (!started_) {
    started_ = true;
    g_application_hold(G_APPLICATION(application_));
    held_ = true;
    startup_mark("command line");
    create_main_window();
    startup_mark("main window created");
    run_setup();
    startup_mark("setup returned");
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  const char* cwd = g_application_command_line_get_cwd(command_line);
  g_application_command_line_set_exit_status(command_line, 0);
  if (options_.callbacks.on_second_instance && !finished_)
    options_.callbacks.on_second_instance(*this, args, cwd ? cwd : "");
  return 0;
}

void Shell::run_setup() {
  if (!options_.callbacks.setup) return;
  std::expected<void, std::string> result;
  try {
    result = options_.callbacks.setup(*this, options_.args);
  } catch (const std::exception& error) {
    result = std::unexpected(std::string(error.what()));
  } catch (...) {
    result = std::unexpected(std::string("unknown error"));
  }
  if (!result) {
    std::fprintf(stderr, "维尔莫拉初始化失败: %s\n", result.error().c_str());
    std::fflush(stderr);
    finish(101);
  }
}

bool Shell::handle_delete_event() {
  bool prevented = false;
  app::WindowEvent event;
  event.kind = app::WindowEvent::Kind::close_requested;
  event.prevent_close = [&prevented] { prevented = true; };
  if (options_.callbacks.on_window_event) {
    GtkWindowHandle handle(*this, options_.context.main_window.label);
    options_.callbacks.on_window_event(*this, handle, event);
  }
  if (!prevented) {
    // A window that really closes takes the application with it: there is
    // only the one window.
    finish(0);
  }
  return true;
}

void Shell::deliver_exit_request(int code, bool restart) {
  if (finished_) return;
  bool prevented = false;
  app::RunEvent event;
  event.kind = app::RunEvent::Kind::exit_requested;
  event.code = code;
  event.restart = restart;
  event.prevent_exit = [&prevented, restart] {
    if (!restart) prevented = true;
  };
  if (options_.callbacks.on_run_event) {
    try {
      options_.callbacks.on_run_event(*this, event);
    } catch (...) {
    }
  }
  if (restart) {
    restart_requested_ = true;
    finish(code);
    return;
  }
  if (!prevented) finish(code);
}

void Shell::finish(int code) {
  if (finished_) return;
  finished_ = true;
  exit_code_ = code;
  if (window_) {
    window_created_ = false;
    GtkWidget* window = GTK_WIDGET(window_);
    window_ = nullptr;
    web_view_ = nullptr;
    web_context_ = nullptr;  // owned by the web view
    gtk_widget_destroy(window);
  }
  if (held_) {
    held_ = false;
    g_application_release(G_APPLICATION(application_));
  }
  g_application_quit(G_APPLICATION(application_));
}

std::shared_ptr<commands::WindowHandle> Shell::get_window(std::string_view label) {
  if (label != options_.context.main_window.label || !window_created_) return nullptr;
  return std::make_shared<GtkWindowHandle>(*this, std::string(label));
}

void Shell::request_exit(int code) {
  post([this, code] { deliver_exit_request(code, false); });
}

void Shell::restart() {
  post([this] { deliver_exit_request(0, true); });
}

void Shell::post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedWork{std::move(work)}, free_posted);
}

std::vector<unsigned char> Shell::default_window_icon() {
  return options_.context.default_window_icon.value_or(std::vector<unsigned char>{});
}

bool Shell::create_tray(const app::TraySpec& spec, std::function<void(std::string_view id)> on_menu,
                        std::function<void(const app::TrayIconEvent&)> on_icon) {
  if (tray_ || !status_notifier_host_present()) return false;
  tray_on_menu_ = std::move(on_menu);
  tray_on_icon_ = std::move(on_icon);

  // The indicator takes its icon from a file; it goes to the runtime folder
  // (cleared at logout), not the data folder. The application's own icon is
  // the one decoded already for the window.
  GdkPixbuf* tray_icon = nullptr;
  const auto& own_icon = options_.context.default_window_icon;
  if (own_icon && !spec.icon_png.empty() && spec.icon_png == *own_icon) {
    std::unique_lock lock(icons_->mutex);
    icons_->decoded.wait(lock, [this] { return icons_->done; });
    if (icons_->tray_icon) tray_icon = GDK_PIXBUF(g_object_ref(icons_->tray_icon));
  } else {
    tray_icon = pixbuf_from_png(spec.icon_png, kTrayIconSize);
  }
  std::string icon_path;
  if (GdkPixbuf* icon = tray_icon) {
    std::filesystem::path dir =
        std::filesystem::path(g_get_user_runtime_dir()) / options_.context.identifier;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    std::filesystem::path file = dir / ("tray-" + std::to_string(::getpid()) + ".png");
    GError* save_error = nullptr;
    if (!error && gdk_pixbuf_save(icon, file.c_str(), "png", &save_error, nullptr)) {
      icon_path = file.string();
      tray_icon_file_ = icon_path;
    }
    g_clear_error(&save_error);
    g_object_unref(icon);
  }

  GtkWidget* menu = gtk_menu_new();
  for (const app::TrayMenuEntry& entry : spec.menu) {
    GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.id.empty()) {
      g_object_set_data_full(G_OBJECT(item), "vellmora-menu-id", g_strdup(entry.id.c_str()),
                             g_free);
      g_object_set_data(G_OBJECT(item), "vellmora-menu-handler", &tray_on_menu_);
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item_activate), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new(spec.id.c_str(), icon_path.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    gtk_widget_destroy(menu);
    return false;
  }
  // The indicator has no tooltip; its title is what hosts show instead.
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_ = G_OBJECT(indicator);
  return true;
}

}  // namespace vellmora::shell
