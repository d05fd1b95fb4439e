/*
 * Acts as the panel side of the tray protocol. A ServedObject registers the watcher on the session
 * bus and runs on_call and on_get on its own thread, where the last RegisterStatusNotifierItem is
 * stored as a (bus name, object path) pair under the mutex. The remaining methods run on the
 * test's thread and use the watcher's connection to reach that item. item_property reads a
 * property through org.freedesktop.DBus.Properties.Get. The menu helpers first read the "Menu"
 * property to find the dbusmenu path, then call GetLayout, or call Event to click an item.
 */
#include "fake_watcher.hpp"

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>

#include "private_bus.hpp"

namespace quorl::test {
namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface></node>)";

}  // namespace

struct FakeWatcher::Impl {
  mutable std::mutex mutex;
  // Holds the bus name and object path of the most recent registration; each new registration
  // replaces the previous one.
  std::optional<std::pair<std::string, std::string>> item;
  std::unique_ptr<ServedObject> object;

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Either a bus name (the item at the usual path) or an object path of
      // the sender's.
      const bool is_path = service != nullptr && service[0] == '/';
      std::lock_guard lock(self->mutex);
      // A sender ":1.7" passing "/org/app/Item" is stored as (":1.7", "/org/app/Item"), while a
      // sender passing "org.app" is stored as ("org.app", "/StatusNotifierItem").
      self->item = std::make_pair(std::string(is_path ? sender : service),
                                  std::string(is_path ? service : "/StatusNotifierItem"));
    }
    // Every method, RegisterStatusNotifierHost included, gets an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
      return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Any remaining property is RegisteredStatusNotifierItems, which lists at most one name: the
    // stored item's bus name.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    if (self->item) g_variant_builder_add(&items, "s", self->item->first.c_str());
    return g_variant_builder_end(&items);
  }
};

FakeWatcher::FakeWatcher() : impl_(std::make_unique<Impl>()) {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without a session bus there is nowhere to serve; ServedObject's own failures to connect or to
  // take the name also propagate out of this constructor.
  if (address == nullptr) throw std::runtime_error("no session bus for the tray's watcher");
  static const GDBusInterfaceVTable vtable = {Impl::on_call, Impl::on_get, nullptr, {}};
  impl_->object =
      std::make_unique<ServedObject>(address, kXml, "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", &vtable, impl_.get());
}

// The object goes first, and with it the thread that runs the handlers.
FakeWatcher::~FakeWatcher() {
  impl_->object.reset();
}

GDBusConnection* FakeWatcher::connection() const {
  return impl_->object->connection();
}

std::optional<std::pair<std::string, std::string>> FakeWatcher::item() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->item;
}

namespace {

// Returns the reply, which the caller must unref, or nullptr with the error's message copied into
// *error. The call waits at most 5000 ms.
GVariant* call(GDBusConnection* c, const std::string& name, const std::string& path,
               const char* interface, const char* method, GVariant* params, std::string* error) {
  GError* e = nullptr;
  GVariant* out =
      g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), interface, method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
  if (out == nullptr) {
    *error = e->message;
    g_error_free(e);
  }
  return out;
}

}  // namespace

std::string FakeWatcher::item_property(const char* property) const {
  const auto registered = item();
  if (!registered) return "error: no item";
  std::string error;
  GVariant* out =
      call(connection(), registered->first, registered->second, "org.freedesktop.DBus.Properties",
           "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), &error);
  if (out == nullptr) return "error: " + error;
  GVariant* inner = nullptr;
  // Properties.Get answers with one variant, which must be unwrapped to reach the property's
  // value.
  g_variant_get(out, "(v)", &inner);
  std::string text;
  // Strings and object paths come back as their bare text, which lets menu_items use the "Menu"
  // property directly as a path.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(inner, nullptr);
  } else {
    // Any other type is printed without type annotations; a boolean true, for example, becomes
    // "true".
    gchar* printed = g_variant_print(inner, FALSE);
    text = printed;
    g_free(printed);
  }
  g_variant_unref(inner);
  g_variant_unref(out);
  return text;
}

namespace {

// One top-level item of a dbusmenu layout.
struct MenuItem {
  int id = 0;
  std::string label;
  bool enabled = true;
};

// Returns an empty list when GetLayout fails, so the callers cannot tell a failed read from a menu
// that has no items.
std::vector<MenuItem> read_menu(GDBusConnection* connection, const std::string& bus,
                                const std::string& path) {
  std::vector<MenuItem> items;
  std::string error;
  // Asks for the layout from the root (id 0) at unlimited depth (-1), with an empty list of
  // property names.
  GVariant* out = call(connection, bus, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
  if (out == nullptr) return items;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(out, "(u@(ia{sv}av))", &revision, &layout);
  // The layout is (id, properties, children), so child 2 is the array of children; each child is
  // boxed in its own variant.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* grand = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &grand);
    const gchar* label = nullptr;
    gboolean enabled = TRUE;
    // A missing "enabled" counts as true, which keeps the default in place if the lookup fails.
    if (!g_variant_lookup(props, "enabled", "b", &enabled)) enabled = TRUE;
    // Only items that carry a label are listed; separators and any other unlabeled items are
    // skipped, and grandchildren are never read.
    if (g_variant_lookup(props, "label", "&s", &label)) {
      items.push_back({id, label, enabled != FALSE});
    }
    g_variant_unref(props);
    g_variant_unref(grand);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(out);
  return items;
}

}  // namespace

std::vector<std::pair<int, std::string>> FakeWatcher::menu_items() const {
  std::vector<std::pair<int, std::string>> items;
  const auto registered = item();
  if (!registered) return items;
  // Each call of menu_items or menu_item_enabled reads the whole layout anew, so the results
  // always reflect the menu as it is now.
  for (auto& entry : read_menu(connection(), registered->first, item_property("Menu"))) {
    items.emplace_back(entry.id, std::move(entry.label));
  }
  return items;
}

std::optional<bool> FakeWatcher::menu_item_enabled(const std::string& label) const {
  const auto registered = item();
  if (!registered) return std::nullopt;
  for (const auto& entry : read_menu(connection(), registered->first, item_property("Menu"))) {
    if (entry.label == label) return entry.enabled;
  }
  return std::nullopt;
}

std::string FakeWatcher::click_menu_item(const std::string& label) const {
  const auto registered = item();
  if (!registered) return "no item";
  // The first item whose label matches is clicked, using its id; later items with the same label
  // are never reached.
  for (const auto& [id, text] : menu_items()) {
    if (text != label) continue;
    std::string error;
    GVariant* out =
        call(connection(), registered->first, item_property("Menu"), "com.canonical.dbusmenu",
             "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
    // On failure only the bare D-Bus error message is returned, without item_property's "error: "
    // prefix.
    if (out == nullptr) return error;
    g_variant_unref(out);
    return "";
  }
  return "no menu item " + label;
}

}  // namespace quorl::test
