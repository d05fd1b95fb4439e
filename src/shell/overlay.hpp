#pragma once
// Windows kept apart from the compositor's window management where it
// offers the layer-shell protocol (wlroots compositors such as sway, KDE
// Plasma): the bubble and the response window as layer surfaces, above the
// other windows, never tiled, placed by their margins from the output's
// edges; the bubble never has the keyboard, the response window has it as
// it shows, as on X11.
//
// A layer surface needs GTK's Wayland backend: on such a compositor the
// program runs GTK on Wayland (preferred_gdk_backend), elsewhere on XWayland
// as before, where the window manager honours the bubble's no-focus hint and
// its place (GNOME's Mutter does; it has no layer-shell).
#include <gtk/gtk.h>

#include "shell/context.hpp"

namespace quorl::shell::overlay {

// Whether the Wayland compositor that WAYLAND_DISPLAY names offers the
// layer-shell protocol, asked over a connection of its own that is closed
// again; false when there is no compositor to ask.
bool compositor_offers_layer_shell();

// Makes `window` (not yet realised) a layer surface, when GTK runs on
// Wayland and the compositor offers the protocol; returns whether it did. A
// window that cannot take the keyboard goes above everything, centred at
// the top of the output at its position's height; one that can sits on
// the layer above the applications at its position from the top left, and
// has the keyboard as it shows and when the user clicks into it.
bool make_layer_surface(GtkWindow* window, const WindowSpec& spec);

// A layer surface's place is its margins; logical pixels from the output's
// top left corner (the bubble keeps its horizontal centre).
void move(GtkWindow* window, Point logical);
Point position(GtkWindow* window);

}  // namespace quorl::shell::overlay
