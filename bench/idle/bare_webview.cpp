// The floor of the desktop process's idle cost: a bare WebKitGTK window (a
// web view with a one-line page, nothing else), ended by SIGTERM.
//
//   bench_bare_webview               the page is still
//   bench_bare_webview --talking N   the page also posts N small messages a
//                                    second to a script message handler with
//                                    reply, answered at once with a short
//                                    text, as an unchanged poll is answered
//   bench_bare_webview_copy --setup-copy FILE FOLDER
//                                    (this program built with the copy)
//                                    before the window is shown, does what
//                                    the client's setup must do with its
//                                    GeoIP data: reads FILE whole, takes
//                                    its SHA-256 in hex, writes the bytes to
//                                    a temporary file in FOLDER, syncs it,
//                                    renames it over the copy and syncs the
//                                    folder (the floor of the client's cold
//                                    start, bench/cold_start.py); ends with
//                                    exit code 1 when any of that fails
//
// The talking window is the floor of a window that polls: what WebKit itself
// spends to carry a message to the desktop process and its answer back, with
// the answer made as the client makes its answers (a string in a script
// context on the virtual machine the message was read on), and nothing else.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef BARE_WEBVIEW_SETUP_COPY
#include <sodium.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

JSCContext* g_answers = nullptr;  // kept for the process's life, as the client keeps its own

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCVirtualMachine* machine = jsc_context_get_virtual_machine(jsc_value_get_context(message));
  if (!g_answers || jsc_context_get_virtual_machine(g_answers) != machine)
    g_answers = jsc_context_new_with_virtual_machine(machine);  // an older one is kept
  JSCValue* answer = jsc_value_new_string(g_answers, R"({"ok":true,"value":{"revision":3}})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

#ifdef BARE_WEBVIEW_SETUP_COPY
// The stages of this start, on the client's start-up marks' clock and in
// their form, so that bench/cold_start.py can set them side by side.
void mark(const char* stage) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "vellmora-startup %lld %s\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, stage);
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The GeoIP copy as the client's setup makes it, with nothing around it: a
// read of the known size, the digest as 64 hex digits, then the durable
// replacing write.
bool copy_as_setup_does(const char* source, const std::string& folder) {
  const int in = ::open(source, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0) return false;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(in, bytes.data() + got, bytes.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  ::close(in);
  mark("floor: geoip read");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  if (std::strlen(hex) != 64) return false;
  mark("floor: geoip checked");
  const std::string temp = folder + "/geoip.tmp";
  const std::string target = folder + "/geoip.metadb";
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || !write_all(out, bytes.data(), bytes.size()) || ::fsync(out) != 0) return false;
  ::close(out);
  if (::rename(temp.c_str(), target.c_str()) != 0) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) return false;
  ::close(dir);
  return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef BARE_WEBVIEW_SETUP_COPY
  mark("floor: main");
#endif
  gtk_init(&argc, &argv);
#ifdef BARE_WEBVIEW_SETUP_COPY
  mark("floor: gtk initialised");
#endif
  int per_second = 0;
  if (argc == 3 && std::strcmp(argv[1], "--talking") == 0) per_second = std::atoi(argv[2]);
#ifdef BARE_WEBVIEW_SETUP_COPY
  const char* copy_source = nullptr;
  const char* copy_folder = nullptr;
  if (argc == 4 && std::strcmp(argv[1], "--setup-copy") == 0) {
    copy_source = argv[2];
    copy_folder = argv[3];
  }
#endif
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The size of the product's window, so that its drawing costs the same.
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 780);
  gtk_window_set_title(GTK_WINDOW(window), "bare WebKitGTK window");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string page = "<!doctype html><p>bare</p>";
  if (per_second > 0) {
    g_signal_connect(content, "script-message-with-reply-received::bench",
                     G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench",
                                                                           nullptr);
    // The messages are of the size of the client's unchanged polls, and
    // each answer is read as the client's bridge reads its answers.
    page += "<script>setInterval(function () {"
            "window.webkit.messageHandlers.bench.postMessage(JSON.stringify("
            "{name: 'update_snapshot', args: {since: 3}})).then(JSON.parse);"
            "}, " +
            std::to_string(1000 / per_second) + ");</script>";
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page.c_str(), nullptr);
  // Where the client's setup runs: its window and web view exist, hidden,
  // and the page has begun to load.
#ifdef BARE_WEBVIEW_SETUP_COPY
  mark("floor: window created");
  if (copy_source && (sodium_init() < 0 || !copy_as_setup_does(copy_source, copy_folder))) {
    std::fprintf(stderr, "the GeoIP copy failed\n");
    return 1;
  }
  mark("floor: geoip copied");
#endif
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
#ifdef BARE_WEBVIEW_SETUP_COPY
  mark("floor: window shown");
#endif
  gtk_main();
  return 0;
}
