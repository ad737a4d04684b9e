// The floor of the desktop process's idle cost: a bare WebKitGTK window (a
// web view with a one-line page, nothing else), ended by SIGTERM.
//
//   bench_bare_webview               the page is still
//   bench_bare_webview --talking N   the page also posts N small messages a
//                                    second to a script message handler with
//                                    reply, answered at once with a short
//                                    text, as an unchanged poll is answered
//
// The talking window is the floor of a window that polls: what WebKit itself
// spends to carry a message to the desktop process and its answer back, with
// the answer made as the client makes its answers (a string in a script
// context on the virtual machine the message was read on), and nothing else.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int per_second = 0;
  if (argc == 3 && std::strcmp(argv[1], "--talking") == 0) per_second = std::atoi(argv[2]);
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
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
