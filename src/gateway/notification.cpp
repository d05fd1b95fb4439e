/*
 * Opens a private session-bus connection, sends one Notify call (application name, replace id 0,
 * no icon, the summary and body, no actions, the hints, expiry -1), and waits synchronously for
 * the service's reply. The connection is closed and released before returning, whether or not the
 * call succeeded.
 */
#include "gateway/notification.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <limits>

#include "core/gerror.hpp"

namespace quorl::gateway::notification {
Status show(const Notification& notification, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // The address lookup and the connection attempt both fail with the same "No session bus" prefix,
  // followed by the bus's own text.
  if (address == nullptr) return fail("No session bus: {}", take_error_text(error));
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return fail("No session bus: {}", take_error_text(error));

  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (notification.sound_name) {
    g_variant_builder_add(&hints, "{sv}", "sound-name",
                          g_variant_new_string(notification.sound_name->c_str()));
  }
  // The parameters value is floating and is taken over by the call below, so it needs no unref
  // here.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", "Quorl", 0u, "", notification.summary.c_str(),
                    notification.body.c_str(), nullptr, &hints, -1);
  // The clamp keeps the count inside int: zero or a negative timeout becomes 1 ms, and
  // 3,000,000,000 ms becomes INT_MAX, so the conversion cannot wrap.
  const int timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      timeout.count(), 1, std::numeric_limits<int>::max()));
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify", parameters, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  // The outcome starts as success, and only a null reply turns it into the error, so the close and
  // unref below run on both paths.
  Status outcome;
  if (reply == nullptr) outcome = fail("{}", take_error_text(error));
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return outcome;
}

}  // namespace quorl::gateway::notification
