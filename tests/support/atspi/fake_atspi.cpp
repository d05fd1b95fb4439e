#include "fake_atspi.hpp"

#include <gio/gio.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "private_bus.hpp"

namespace quorl::test {
namespace {

constexpr const char* kAccessibleXml =
    "<node>"
    " <interface name='org.a11y.atspi.Accessible'>"
    "  <method name='GetState'><arg type='au' direction='out'/></method>"
    "  <method name='GetChildren'><arg type='a(so)' direction='out'/></method>"
    "  <method name='GetRoleName'><arg type='s' direction='out'/></method>"
    " </interface>"
    "</node>";

constexpr const char* kBusXml =
    "<node>"
    " <interface name='org.a11y.Bus'>"
    "  <method name='GetAddress'><arg type='s' direction='out'/></method>"
    " </interface>"
    "</node>";

GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("fake AT-SPI: cannot connect: " + message);
  }
  return c;
}

void own_name(GDBusConnection* c, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("fake AT-SPI: RequestName failed: " + message);
  }
  g_variant_unref(reply);
}

// Answers by hand rather than through the invocation, so that a test can
// send bodies of the wrong type (GDBus would refuse those).
void reply_with(GDBusMethodInvocation* invocation, GVariant* body) {
  GDBusMessage* reply =
      g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(invocation);
}

}  // namespace

struct FakeAtspi::Impl {
  FakeDesktopSpec spec;
  std::unique_ptr<PrivateBus> session_bus;
  std::unique_ptr<PrivateBus> a11y_bus;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;
  GDBusNodeInfo* accessible_info = g_dbus_node_info_new_for_xml(kAccessibleXml, nullptr);
  GDBusNodeInfo* bus_info = g_dbus_node_info_new_for_xml(kBusXml, nullptr);
  std::vector<GDBusConnection*> connections;
  std::vector<std::string> app_names;

  // What one registered object needs to answer.
  struct Object {
    Impl* impl = nullptr;
    int app = -1;  // -1: the registry
    std::string path;
    FakeNode node;
    std::string own_bus;
  };
  std::vector<std::unique_ptr<Object>> objects;

  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<GDBusMethodInvocation*> unanswered;

  static void on_accessible_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                                 gpointer data) {
    auto* object = static_cast<Object*>(data);
    Impl* self = object->impl;
    const std::string member = method;
    {
      std::lock_guard lock(self->mutex);
      self->calls.push_back(std::to_string(object->app) + " " + member + " " + object->path);
    }
    const FakeNode& node = object->node;
    if (node.behaviour == FakeBehaviour::NeverAnswers) {
      std::lock_guard lock(self->mutex);
      self->unanswered.push_back(invocation);
      return;
    }
    if (node.behaviour == FakeBehaviour::WrongReply) {
      reply_with(invocation, g_variant_new("(i)", 7));
      return;
    }
    auto refuse = [&](const char* what) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.quorl.Test.Failed", what);
    };
    if (member == "GetState") {
      if (node.behaviour == FakeBehaviour::StateFails) return refuse("state refused");
      std::vector<std::uint32_t> words =
          node.state ? *node.state : std::vector<std::uint32_t>{node.focused ? 1u << 12 : 0u, 0u};
      GVariant* array = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words.data(), words.size(),
                                                  sizeof(std::uint32_t));
      reply_with(invocation, g_variant_new_tuple(&array, 1));
    } else if (member == "GetChildren") {
      if (node.behaviour == FakeBehaviour::ChildrenFails) return refuse("children refused");
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
      if (object->app < 0) {
        // The registry lists each application by its own name and root.
        for (const auto& name : self->app_names) {
          g_variant_builder_add(&builder, "(so)", name.c_str(),
                                self->spec.registry_app_path.c_str());
        }
      }
      for (const auto& child : node.children) {
        const std::string& bus = node.child_bus.empty() ? object->own_bus : node.child_bus;
        g_variant_builder_add(&builder, "(so)", bus.c_str(), child.c_str());
      }
      reply_with(invocation, g_variant_new("(a(so))", &builder));
    } else if (member == "GetRoleName") {
      if (node.behaviour == FakeBehaviour::RoleFails) return refuse("role refused");
      reply_with(invocation, g_variant_new("(s)", node.role.c_str()));
    } else {
      refuse("unknown method");
    }
  }

  static void on_bus_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    switch (self->spec.address) {
      case FakeAddress::NotAString:
        reply_with(invocation, g_variant_new("(i)", 42));
        return;
      case FakeAddress::Error:
        g_dbus_method_invocation_return_dbus_error(invocation, "org.quorl.Test.NoBus",
                                                   "no accessibility bus");
        return;
      case FakeAddress::NeverAnswers: {
        std::lock_guard lock(self->mutex);
        self->unanswered.push_back(invocation);
        return;
      }
      case FakeAddress::Unparseable:
        reply_with(invocation, g_variant_new("(s)", "this is not an address"));
        return;
      case FakeAddress::NobodyListens:
        reply_with(invocation, g_variant_new("(s)", "unix:path=/nonexistent/quorl-a11y-bus"));
        return;
      default:
        reply_with(invocation, g_variant_new("(s)", self->a11y_bus->address().c_str()));
    }
  }

  void register_accessible(GDBusConnection* c, Object* object) {
    static const GDBusInterfaceVTable vtable = {on_accessible_call, nullptr, nullptr, {}};
    GError* error = nullptr;
    if (g_dbus_connection_register_object(c, object->path.c_str(), accessible_info->interfaces[0],
                                          &vtable, object, nullptr, &error) == 0) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("fake AT-SPI: register_object failed: " + message);
    }
  }

  void build() {
    session_bus = std::make_unique<PrivateBus>();
    a11y_bus = std::make_unique<PrivateBus>();

    if (spec.address != FakeAddress::Missing) {
      GDBusConnection* c = connect_to(session_bus->address());
      connections.push_back(c);
      static const GDBusInterfaceVTable vtable = {on_bus_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/a11y/bus", bus_info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      own_name(c, "org.a11y.Bus");
    }

    for (std::size_t i = 0; i < spec.apps.size(); ++i) {
      GDBusConnection* c = connect_to(a11y_bus->address());
      connections.push_back(c);
      const std::string unique = g_dbus_connection_get_unique_name(c);
      app_names.push_back(unique);
      for (const auto& [path, node] : spec.apps[i].nodes) {
        auto object = std::make_unique<Object>();
        object->impl = this;
        object->app = static_cast<int>(i);
        object->path = path;
        object->node = node;
        object->own_bus = unique;
        register_accessible(c, object.get());
        objects.push_back(std::move(object));
      }
    }

    if (spec.registry) {
      GDBusConnection* c = connect_to(a11y_bus->address());
      connections.push_back(c);
      auto object = std::make_unique<Object>();
      object->impl = this;
      object->path = kAtspiRootPath;
      object->node.behaviour = spec.registry_behaviour;
      object->own_bus = "org.a11y.atspi.Registry";
      register_accessible(c, object.get());
      objects.push_back(std::move(object));
      own_name(c, "org.a11y.atspi.Registry");
    }
  }
};

FakeAtspi::FakeAtspi(FakeDesktopSpec spec) : impl_(std::make_unique<Impl>()) {
  impl_->spec = std::move(spec);
  g_main_context_push_thread_default(impl_->context);
  try {
    impl_->build();
  } catch (...) {
    g_main_context_pop_thread_default(impl_->context);
    throw;
  }
  g_main_context_pop_thread_default(impl_->context);
  impl_->thread = std::thread([impl = impl_.get()] {
    g_main_context_push_thread_default(impl->context);
    g_main_loop_run(impl->loop);
    g_main_context_pop_thread_default(impl->context);
  });
}

FakeAtspi::~FakeAtspi() {
  // The loop quits from inside itself: a quit made from here before the
  // thread's loop has begun to run would be forgotten when it begins, and
  // the join would wait for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop, nullptr);
  g_source_attach(quit, impl_->context);
  g_source_unref(quit);
  impl_->thread.join();
  for (auto* invocation : impl_->unanswered) g_object_unref(invocation);
  for (auto* c : impl_->connections) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  g_dbus_node_info_unref(impl_->accessible_info);
  g_dbus_node_info_unref(impl_->bus_info);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

const std::string& FakeAtspi::session_address() const {
  return impl_->session_bus->address();
}

std::vector<std::string> FakeAtspi::app_names() const {
  return impl_->app_names;
}

std::vector<std::string> FakeAtspi::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

FakeApp fake_chain_app(unsigned levels, const std::string& role) {
  FakeApp app;
  std::string parent = kAtspiRootPath;
  for (unsigned level = 1; level <= levels; ++level) {
    const std::string path = "/chain/" + std::to_string(level);
    app.nodes[parent].children.push_back(path);
    if (parent != kAtspiRootPath) app.nodes[parent].role = "filler";
    app.nodes[path].role = level == levels ? role : "filler";
    app.nodes[path].focused = level == levels;
    parent = path;
  }
  app.nodes[kAtspiRootPath].role = "application";
  return app;
}

FakeApp fake_focused_app(const std::string& role) {
  return fake_chain_app(1, role);
}

FakeApp fake_unfocused_app() {
  FakeApp app = fake_chain_app(2, "push button");
  app.nodes["/chain/2"].focused = false;
  return app;
}

}  // namespace quorl::test
