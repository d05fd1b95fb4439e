// Loaded into the program (LD_PRELOAD) by a test: the tray library's own
// session-bus lookups return only once the library has reacted to the
// desktop's tray watcher, the order a loaded machine may give them, where
// the lookups finish on worker threads. Everyone else's lookups pass.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>
#include <vector>

namespace {

struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

// All on the GTK thread, where the library runs.
std::vector<Held*> held;
bool released = false;

bool from_tray_library(void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

void deliver(Held* h) {
  h->callback(h->source, h->result, h->data);
  g_object_unref(h->result);
  delete h;
}

void on_bus(GObject* source, GAsyncResult* result, gpointer data) {
  auto* h = static_cast<Held*>(data);
  h->source = source;
  h->result = G_ASYNC_RESULT(g_object_ref(result));
  if (released) {
    deliver(h);
  } else {
    held.push_back(h);
  }
}

gboolean release_held(gpointer) {
  for (Held* h : held) deliver(h);
  held.clear();
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" {

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (released || !from_tray_library(__builtin_return_address(0))) {
    real(type, cancellable, callback, data);
    return;
  }
  real(type, cancellable, on_bus, new Held{callback, data});
}

// The library asks for its watcher proxy when it has seen the watcher.
void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                      const gchar* name, const gchar* path, const gchar* interface,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*,
                        const gchar*, const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  if (!released && from_tray_library(__builtin_return_address(0))) {
    released = true;
    g_idle_add(release_held, nullptr);
  }
  real(connection, flags, info, name, path, interface, cancellable, callback, data);
}

}  // extern "C"
