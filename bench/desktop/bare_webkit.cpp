// The yardstick for the window's start-up: the least a WebKitGTK program does to show a page —
// a GTK window with a web view loading a small inline page — printing "PAGE_READY" when the load
// has finished. Same libraries and processes as the desktop program, none of its own work, and
// painted the same way: WebKit's and GTK's defaults (hardware acceleration policy, GDK's GL, the
// DMA-BUF renderer), which the window host keeps too, and the one feature the host turns on (the
// compositor redrawing only what changed). Should the window ever set one of them, set
// it here as well, so the comparison stays one of our own work and not of two configurations.
//   desktop-bare-webkit [--stay SECONDS]   stays open that long after "PAGE_READY" (idle memory)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int gStaySeconds = 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--stay") == 0) gStaySeconds = std::atoi(argv[2]);
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // As the window host does: the compositor redraws only what changed in a picture.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (std::strcmp(webkit_feature_get_identifier(f), "UseDamagingInformationForCompositing") == 0)
      webkit_settings_set_feature_enabled(webkit_web_view_get_settings(view), f, TRUE);
  }
  webkit_feature_list_unref(features);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     std::printf("PAGE_READY\n");
                     std::fflush(stdout);
                     if (gStaySeconds > 0) {
                       g_timeout_add_seconds(static_cast<guint>(gStaySeconds), +[](gpointer) -> gboolean {
                         gtk_main_quit();
                         return G_SOURCE_REMOVE;
                       }, nullptr);
                     } else {
                       gtk_main_quit();
                     }
                   }),
                   nullptr);
  webkit_web_view_load_html(view, "<html><body style='background:#1e1e2e'>ready</body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
