#pragma once
// For tests that drive the real shell in-process: a window found by its
// label, and a picture of its page kept as a test artefact for a look after
// the run.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

#include "shell/shell.hpp"
#include "shell_pump.hpp"

namespace quorl::test {

// The shell's top-level window with this label (its role), or null.
inline GtkWindow* toplevel(const std::string& label) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_role(w) != nullptr && label == gtk_window_get_role(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// The page of a window as it shows now, written as <dir>/<name>.png; empty,
// or what went wrong.
inline std::string keep_screenshot(shell::Shell& shell, const std::string& label,
                                   const std::filesystem::path& dir, const std::string& name) {
  // The fades and slides end at once (the spinners run on): the picture
  // shows the page as it rests.
  const std::string settled = run_js(shell, label, R"(
    for (const a of document.getAnimations()) {
      if (a.effect && a.effect.getComputedTiming().iterations !== Infinity) a.finish();
    }
    return true;)");
  if (settled != "true") return "the page did not settle: " + settled;
  GtkWindow* window = toplevel(label);
  if (window == nullptr) return "no window " + label;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  if (!pump_until([&] { return shot.done; }) || shot.surface == nullptr) return "no snapshot";
  std::filesystem::create_directories(dir);
  const auto file = dir / (name + ".png");
  const cairo_status_t written = cairo_surface_write_to_png(shot.surface, file.c_str());
  cairo_surface_destroy(shot.surface);
  if (written != CAIRO_STATUS_SUCCESS) return "cannot write " + file.string();
  return {};
}

}  // namespace quorl::test
