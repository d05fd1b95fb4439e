// The yardsticks the whole-program figures are read against: a bare
// WebKitGTK 4.1 window showing one small page, drawn without GPU
// compositing as Quorl's windows are, and an idle GTK 3 window with one
// label. Nothing else runs in either.
//
//   quorl_bench_bare --webkit | --gtk
//
// The window's title is "Bare WebKit" or "Bare GTK". As root, WebKit needs
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 (the bench sets it).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Bare</title>
<style>body{font-family:sans-serif;margin:24px;background:#f8fafc;color:#0f172a}</style>
</head><body><h1>Bare WebKit</h1><p>One small page, nothing running.</p></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  const bool webkit = argc > 1 && std::strcmp(argv[1], "--webkit") == 0;
  const bool gtk = argc > 1 && std::strcmp(argv[1], "--gtk") == 0;
  if (!webkit && !gtk) {
    std::fprintf(stderr, "usage: quorl_bench_bare --webkit | --gtk\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), webkit ? "Bare WebKit" : "Bare GTK");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (webkit) {
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    GtkWidget* view = webkit_web_view_new_with_settings(settings);
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  } else {
    gtk_container_add(GTK_CONTAINER(window), gtk_label_new("An idle GTK 3 window."));
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
