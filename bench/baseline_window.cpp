// The floor for start-up: a bare GTK window with a WebKitGTK view that loads
// a one-line page from a custom scheme; the page posts one message after the
// frame that shows it (as the program's page reports its first screen), and
// the program prints "ready" when it arrives.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// A frame's animation callbacks run before its paint; a task queued there runs after it.
const char kPage[] =
    "<script>requestAnimationFrame(() => setTimeout(() => "
    "webkit.messageHandlers.bench.postMessage('ready'), 0))</script>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    std::puts("ready");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "bench", &on_request, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(&on_message), nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
