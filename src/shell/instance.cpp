#include "shell/instance.hpp"

#include <gio/gio.h>

namespace quorl::shell {

struct Instance::State {
  GApplication* app = nullptr;
  Role role = Role::Unclaimed;
  std::string error;
  ~State() {
    if (app != nullptr) g_object_unref(app);
  }
};

Instance::Instance() : state_(std::make_unique<State>()) {}
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;
Instance::~Instance() = default;

Instance Instance::claim(const std::string& app_id) {
  Instance instance;
  auto& s = *instance.state_;
  s.app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_autoptr(GError) error = nullptr;
  if (g_application_register(s.app, nullptr, &error)) {
    s.role = g_application_get_is_remote(s.app) ? Role::Remote : Role::Primary;
    return instance;
  }
  s.error = error != nullptr ? error->message : "registration failed";
  g_object_unref(s.app);
  // Without a session bus the program still runs, as the only instance it
  // can know of.
  s.app = g_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  s.role = Role::Unclaimed;
  return instance;
}

Instance Instance::unclaimed(const std::string& app_id) {
  Instance instance;
  instance.state_->app = g_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  return instance;
}

Instance::Role Instance::role() const {
  return state_->role;
}
const std::string& Instance::error() const {
  return state_->error;
}

int Instance::hand_over() {
  // For a remote instance, running the application sends the activation to
  // the primary, flushes the connection and returns.
  return g_application_run(state_->app, 0, nullptr);
}

void Instance::release() {
  if (state_->role != Role::Primary) return;
  // Once its loop has ended the application has sent its own release of the
  // name, without waiting for it. A release that is answered, on the same
  // connection, comes after it: when it returns the name is free.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", g_application_get_application_id(state_->app)), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  state_->role = Role::Unclaimed;
}

void* Instance::application() const {
  return state_->app;
}

}  // namespace quorl::shell
