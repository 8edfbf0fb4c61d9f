/* A bare WebKitGTK window, the peer of the application's window at start-up:
 * the same size, one web view, a local page loaded from a file and a probe
 * script put into it. The probe's lines (its messages to the handler
 * "probe") go to standard output.
 *
 *   qorvi-bench-bare-window PAGE.html PROBE.js
 */

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>

static gchar* read_all(const char* path) {
    gchar* text = NULL;
    if (!g_file_get_contents(path, &text, NULL, NULL)) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    return text;
}

static void on_probe(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data) {
    (void)content;
    (void)data;
    gchar* line = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", line);
    fflush(stdout);
    g_free(line);
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: qorvi-bench-bare-window PAGE.html PROBE.js\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    gchar* probe = read_all(argv[2]);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "probe");
    g_signal_connect(content, "script-message-received::probe", G_CALLBACK(on_probe), NULL);
    WebKitUserScript* script = webkit_user_script_new(probe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(probe);

    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 920);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
