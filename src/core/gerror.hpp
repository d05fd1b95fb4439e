#pragma once
// The text of a GLib error for our own messages and logs.
#include <gio/gio.h>

#include <string>

namespace quorl {

// Takes the error (and frees it). A D-Bus peer's error loses its
// "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: " prefix, which
// reads worse in a message than the text after it.
inline std::string take_error_text(GError* error) {
  if (error == nullptr) return "unknown error";
  g_dbus_error_strip_remote_error(error);
  std::string text = error->message;
  g_error_free(error);
  return text;
}

}  // namespace quorl
