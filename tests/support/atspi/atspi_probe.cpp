/*
 * Finds the focused accessible object over AT-SPI's D-Bus interfaces. a11y_bus asks the session
 * bus's org.a11y.Bus for the accessibility bus address and opens its own connection to it.
 * find_focused_object lists applications under the registry root, optionally filters them by
 * process, and hands each window to search, which walks depth-first and prefers the deepest
 * focused descendant. wait_for_focused_role repeats that every 100 ms until the role matches, and
 * accessible_text reads an object's Text. Each public call opens a fresh connection and closes it
 * before returning.
 */
#include "atspi_probe.hpp"

#include <gio/gio.h>

#include <thread>
#include <vector>

namespace quorl::test {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";

// This is a blocking call with a 3000 ms timeout and no error out-parameter. A failure, a timeout
// or a reply whose type differs from `type` all come back as nullptr, which every caller reads as
// "nothing there".
GVariant* call(GDBusConnection* c, const std::string& bus, const std::string& path,
               const char* interface, const char* member, GVariant* args, const char* type) {
  return g_dbus_connection_call_sync(c, bus.c_str(), path.c_str(), interface, member, args,
                                     G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                                     nullptr);
}

// With `names` it returns the bus names of the children, as the registry lists applications.
// Otherwise it returns object paths, as an application lists its windows and nodes. A failed call
// yields an empty list.
std::vector<std::string> children(GDBusConnection* c, const std::string& bus,
                                  const std::string& path, bool names) {
  std::vector<std::string> out;
  GVariant* reply = call(c, bus, path, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* object = nullptr;
  // The borrowed `&s`/`&o` strings are copied into `out` before the next iteration reuses them.
  while (g_variant_iter_loop(iter, "(&s&o)", &name, &object))
    out.emplace_back(names ? name : object);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

// `depth` counts down from the caller's limit and stops the walk at 0, which bounds cyclic or very
// deep trees. Children are searched before the node's own state is tested, so a focused descendant
// wins over a focused ancestor such as a frame.
std::optional<FocusedObject> search(GDBusConnection* c, const std::string& bus,
                                    const std::string& path, int depth) {
  if (depth == 0) return std::nullopt;
  GVariant* state = call(c, bus, path, kAccessible, "GetState", nullptr, "(au)");
  if (state == nullptr) return std::nullopt;
  guint32 word = 0;
  {
    GVariant* words = g_variant_get_child_value(state, 0);
    gsize n = 0;
    // The element size is 4, matching guint32. An empty state array leaves `word` at 0, which
    // reads as neither focused nor editable.
    const auto* data = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, 4));
    if (n > 0) word = data[0];
    g_variant_unref(words);
    g_variant_unref(state);
  }
  for (const auto& child : children(c, bus, path, false)) {
    if (auto found = search(c, bus, child, depth - 1)) return found;
  }
  // Bit 12 is the bit the fake desktop sets for a focused node. The node's own role is only
  // fetched once it passes this test.
  if ((word & (1u << 12)) == 0) return std::nullopt;
  GVariant* role = call(c, bus, path, kAccessible, "GetRoleName", nullptr, "(s)");
  if (role == nullptr) return std::nullopt;
  const gchar* name = nullptr;
  g_variant_get(role, "(&s)", &name);
  // The role string is borrowed from `role` and copied into the result before the reply is
  // released.
  FocusedObject object{bus, path, name, (word & (1u << 7)) != 0};
  g_variant_unref(role);
  return object;
}

// Returns a new connection that the caller must close and unref, or nullptr if the session bus,
// the GetAddress call or the connection fails. The address is borrowed from `reply`, so `reply` is
// released only after connecting.
GDBusConnection* a11y_bus() {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return nullptr;
  GVariant* reply =
      call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  g_object_unref(session);
  if (reply == nullptr) return nullptr;
  const gchar* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_variant_unref(reply);
  return c;
}

// Asks the bus daemon which process owns a connection name. On failure the result is nullopt,
// which never equals an engaged `process`, so that application is skipped.
std::optional<pid_t> process_of(GDBusConnection* c, const std::string& app) {
  GVariant* reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", app.c_str()), "(u)");
  if (reply == nullptr) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace

// A result with role "frame" ends neither loop, so later windows and applications are still
// searched. Each search replaces `found`.
std::optional<FocusedObject> find_focused_object(std::optional<pid_t> process) {
  GDBusConnection* c = a11y_bus();
  if (c == nullptr) return std::nullopt;
  std::optional<FocusedObject> found;
  for (const auto& app : children(c, "org.a11y.atspi.Registry", kRoot, true)) {
    if (process && process_of(c, app) != process) continue;
    for (const auto& window : children(c, app, kRoot, false)) {
      found = search(c, app, window, 16);
      if (found && found->role != "frame") break;
    }
    if (found && found->role != "frame") break;
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return found;
}

std::optional<FocusedObject> wait_for_focused_role(const std::string& role,
                                                   std::chrono::milliseconds timeout,
                                                   std::optional<pid_t> process) {
  // The clock is steady, so wall-clock changes don't move the deadline. A zero timeout returns
  // nullopt without probing once.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = find_focused_object(process);
    if (found && found->role == role) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

std::optional<std::string> accessible_text(const FocusedObject& object) {
  GDBusConnection* c = a11y_bus();
  if (c == nullptr) return std::nullopt;
  std::optional<std::string> text;
  GVariant* reply = call(c, object.bus, object.path, "org.a11y.atspi.Text", "GetText",
                         g_variant_new("(ii)", 0, -1), "(s)");
  // A failed or mistyped GetText leaves `text` as nullopt, which stays distinct from an empty
  // string.
  if (reply != nullptr) {
    const gchar* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    text = value;
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return text;
}

}  // namespace quorl::test
