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
      self->item = std::make_pair(std::string(is_path ? sender : service),
                                  std::string(is_path ? service : "/StatusNotifierItem"));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) {
      return g_variant_new_boolean(TRUE);
    }
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    if (self->item) g_variant_builder_add(&items, "s", self->item->first.c_str());
    return g_variant_builder_end(&items);
  }
};

FakeWatcher::FakeWatcher() : impl_(std::make_unique<Impl>()) {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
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

}  // namespace quorl::test
