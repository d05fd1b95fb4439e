/*
 * Serves org.freedesktop.Notifications on a test's bus through a ServedObject, whose own loop
 * thread runs on_call. Each Notify call is unpacked into a ShownNotification and appended to the
 * list under the mutex, and shown() copies that list out under the same mutex. The destructor
 * stops the served object first, so no handler can still be writing while the rest of Impl is
 * destroyed.
 */
#include "fake_notifications.hpp"

#include <gio/gio.h>

#include <mutex>

#include "private_bus.hpp"

namespace quorl::test {
namespace {

// GDBus checks each incoming call against this introspection data, so on_call only sees Notify or
// GetCapabilities, each with these argument types.
constexpr const char* kXml =
    "<node>"
    " <interface name='org.freedesktop.Notifications'>"
    "  <method name='Notify'>"
    "   <arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "   <arg type='u' direction='out'/>"
    "  </method>"
    "  <method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    " </interface>"
    "</node>";

}  // namespace

struct FakeNotifications::Impl {
  // This is mutable so that shown() const can lock it; it guards shown between the loop thread
  // that runs on_call and the test thread that reads.
  mutable std::mutex mutex;
  std::vector<ShownNotification> shown;
  std::unique_ptr<ServedObject> object;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // GetCapabilities answers with an empty list of capabilities.
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* none[] = {nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", none));
      return;
    }
    ShownNotification n;
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The "&s" strings borrow from params, so they are copied into std::string below while params
    // is still alive; of the hints, only those holding a string are kept.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                  &hints, &n.expire_timeout);
    n.app_name = app;
    n.summary = summary;
    n.body = body;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // Each turn of g_variant_iter_loop frees the previous key and value, so nothing here needs
    // freeing; hints of any other type, such as bytes or integers, are dropped.
    while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        n.text_hints[key] = g_variant_get_string(value, nullptr);
      }
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    guint32 id = 0;
    {
      std::lock_guard lock(self->mutex);
      self->shown.push_back(std::move(n));
      // The id is the list's length after the push: the first notification gets 1 and the third
      // gets 3, so ids are never 0.
      id = static_cast<guint32>(self->shown.size());
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }
};

FakeNotifications::FakeNotifications(const std::string& bus_address)
    : impl_(std::make_unique<Impl>()) {
  // Only method calls are served, with no property getter or setter.
  static const GDBusInterfaceVTable vtable = {Impl::on_call, nullptr, nullptr, {}};
  impl_->object =
      std::make_unique<ServedObject>(bus_address, kXml, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", &vtable, impl_.get());
}

// The object goes first, and with it the thread that runs the handlers.
FakeNotifications::~FakeNotifications() {
  impl_->object.reset();
}

std::vector<ShownNotification> FakeNotifications::shown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

}  // namespace quorl::test
