/* The floor of a program on this web view: a bare WebKitGTK window that loads about:blank and
 * prints the wall-clock moment the load finishes, in the same form the desktop program's page
 * reports its first paint, then stays open idle until it is ended. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <sys/time.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct timeval now;
  gettimeofday(&now, NULL);
  printf("First paint after 0 ms (epoch %.3f)\n", now.tv_sec * 1000.0 + now.tv_usec / 1000.0);
  fflush(stdout);
}

int main(int argc, char **argv) {
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "bare_webview: cannot open a display\n");
    return 1;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "about:blank");
  gtk_main();
  return 0;
}
