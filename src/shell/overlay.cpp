#include "shell/overlay.hpp"

#include <gtk-layer-shell/gtk-layer-shell.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "core/log.hpp"
#include "shell/shell_impl.hpp"

namespace quorl::shell::overlay {
namespace {

constexpr const char* kLayerShell = "zwlr_layer_shell_v1";
// The origin of the output a layer surface was moved onto, kept on the
// window: its margins count from there.
constexpr const char* kOriginX = "quorl-layer-origin-x";
constexpr const char* kOriginY = "quorl-layer-origin-y";

// Where the bubble is anchored: only the top edge, so the compositor keeps
// it centred across the output the user works on, whatever its width.
bool centred(const WindowSpec& spec) {
  return !spec.focusable;
}

}  // namespace

bool compositor_offers_layer_shell() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return false;
  bool offered = false;
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
        if (std::strcmp(interface, kLayerShell) == 0) *static_cast<bool*>(data) = true;
      },
      [](void*, wl_registry*, uint32_t) {},
  };
  wl_registry_add_listener(registry, &listener, &offered);
  if (wl_display_roundtrip(display) < 0) offered = false;
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return offered;
}

bool make_layer_surface(GtkWindow* window, const WindowSpec& spec) {
  // False on GTK's X11 backend and on a compositor without the protocol.
  if (!gtk_layer_is_supported()) return false;
  // GTK draws no title bar on a layer surface, decorated or not, and shows
  // decorated ones more reliably: undecorated, a response window opened
  // after an earlier one was closed stayed unshown under sway.
  gtk_window_set_decorated(window, TRUE);
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, ("quorl-" + spec.label).c_str());
  // Not pushed aside by panels' reserved space, and reserving none itself.
  gtk_layer_set_exclusive_zone(window, 0);
  if (centred(spec)) {
    // Above full-screen windows too, and never given the keyboard: keys
    // typed while it shows reach the application the user types into, and
    // nothing pasted can land in it.
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
  } else {
    // Above the applications, below full-screen ones. It has the keyboard
    // as it shows (the compositor gives it to such a surface as it maps)
    // and when the user clicks into it; the application below gets it back
    // as the window closes.
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
  }
  if (spec.position) move(window, *spec.position);
  QLOG_DEBUG(kTarget, "Window {} is a layer surface of the compositor", spec.label);
  return true;
}

void move(GtkWindow* window, Point logical) {
  GdkRectangle area{};
  const bool left_anchored = gtk_layer_get_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT) != FALSE;
  if (!left_anchored) {
    // The bubble stays on the output the compositor puts it on, the one
    // the user works on; only its height is the position's.
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, logical.y));
    return;
  }
  // Margins count from the output's corner: on the output that holds the
  // point, from that output's origin.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, logical.x, logical.y)) {
    gdk_monitor_get_geometry(monitor, &area);
    gtk_layer_set_monitor(window, monitor);
    g_object_set_data(G_OBJECT(window), kOriginX, GINT_TO_POINTER(area.x));
    g_object_set_data(G_OBJECT(window), kOriginY, GINT_TO_POINTER(area.y));
  }
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, std::max(0, logical.y - area.y));
  gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_LEFT, std::max(0, logical.x - area.x));
}

Point position(GtkWindow* window) {
  const Point origin{GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kOriginX)),
                     GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kOriginY))};
  const int top = origin.y + gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_TOP);
  if (gtk_layer_get_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT)) {
    return {origin.x + gtk_layer_get_margin(window, GTK_LAYER_SHELL_EDGE_LEFT), top};
  }
  // Centred on the output it shows on: its left edge is where the
  // output's middle puts it.
  Point at{0, top};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
    if (GdkMonitor* monitor =
            gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), gdk)) {
      GdkRectangle area{};
      gdk_monitor_get_geometry(monitor, &area);
      int width = 0;
      gtk_window_get_size(window, &width, nullptr);
      at = {area.x + (area.width - width) / 2, area.y + top};
    }
  }
  return at;
}

}  // namespace quorl::shell::overlay
