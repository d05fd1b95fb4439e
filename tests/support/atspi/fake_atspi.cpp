/*
 * Serves a scripted AT-SPI desktop on D-Bus for tests. The constructor hands the spec to a loop
 * thread, where build either creates private session and accessibility buses or joins the desktop
 * named by DBUS_SESSION_BUS_ADDRESS. It then opens one connection per application, registers each
 * node as an Accessible (and as Text when it has text), and in the private case adds an
 * org.a11y.Bus service and a registry. Handlers run on that loop thread, log every call under a
 * mutex and answer as the node's FakeBehaviour says. fake_chain_app and its helpers build
 * ready-made applications.
 */
#include "fake_atspi.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "private_bus.hpp"

namespace quorl::test {
namespace {

// The introspection data declares only the members the handlers below answer. Each XML holds one
// interface, read back as interfaces[0].
constexpr const char* kAccessibleXml =
    "<node>"
    " <interface name='org.a11y.atspi.Accessible'>"
    "  <method name='GetState'><arg type='au' direction='out'/></method>"
    "  <method name='GetChildren'><arg type='a(so)' direction='out'/></method>"
    "  <method name='GetRoleName'><arg type='s' direction='out'/></method>"
    " </interface>"
    "</node>";

constexpr const char* kTextXml =
    "<node>"
    " <interface name='org.a11y.atspi.Text'>"
    "  <method name='GetNSelections'><arg type='i' direction='out'/></method>"
    "  <method name='GetSelection'><arg type='i' direction='in'/>"
    "   <arg type='i' direction='out'/><arg type='i' direction='out'/></method>"
    "  <method name='GetText'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "   <arg type='s' direction='out'/></method>"
    " </interface>"
    "</node>";

constexpr const char* kBusXml =
    "<node>"
    " <interface name='org.a11y.Bus'>"
    "  <method name='GetAddress'><arg type='s' direction='out'/></method>"
    " </interface>"
    "</node>";

// Answers by hand rather than through the invocation, so that a test can
// send bodies of the wrong type (GDBus would refuse those).
void reply_with(GDBusMethodInvocation* invocation, GVariant* body) {
  GDBusMessage* reply =
      g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
  g_dbus_message_set_body(reply, body);
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation), reply,
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  // Because the invocation's return functions are bypassed, the reference they would consume is
  // dropped here.
  g_object_unref(invocation);
}

}  // namespace

// Holds all state of one fake desktop. It is written on the loop thread during build and in the
// handlers, and read by the test thread through FakeAtspi.
struct FakeAtspi::Impl {
  FakeDesktopSpec spec;
  std::unique_ptr<PrivateBus> session_bus;
  std::unique_ptr<PrivateBus> a11y_bus;
  LoopThread loop;
  // The node infos are parsed once here and released in the destructor.
  GDBusNodeInfo* accessible_info = g_dbus_node_info_new_for_xml(kAccessibleXml, nullptr);
  GDBusNodeInfo* bus_info = g_dbus_node_info_new_for_xml(kBusXml, nullptr);
  GDBusNodeInfo* text_info = g_dbus_node_info_new_for_xml(kTextXml, nullptr);
  // These connections are owned here and closed in the destructor. While open, they keep each
  // application's unique name and the owned well-known names alive.
  std::vector<GDBusConnection*> connections;
  // The unique names of the application connections, in the order of spec.apps. The private
  // registry lists them.
  std::vector<std::string> app_names;

  // What one registered object needs to answer.
  struct Object {
    // This back pointer exists because the object, not Impl, is the user data GDBus hands to the
    // handlers.
    Impl* impl = nullptr;
    int app = -1;  // -1: the registry
    std::string path;
    FakeNode node;
    // This name is put beside each child path in GetChildren unless the node sets child_bus. It is
    // an application's unique name, or the registry's well-known name.
    std::string own_bus;
  };
  // The objects are heap-held so each keeps a fixed address while the vector grows, since that
  // address is registered as user data.
  std::vector<std::unique_ptr<Object>> objects;

  // The mutex guards `calls` and `unanswered`, which handlers append to on the loop thread while
  // the test thread reads or clears them.
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<GDBusMethodInvocation*> unanswered;

  void record(const Object& object, const std::string& member) {
    std::lock_guard lock(mutex);
    // Each entry reads as app index, member and path, for example "0 GetState /chain/1"; the
    // registry logs as -1.
    calls.push_back(std::to_string(object.app) + " " + member + " " + object.path);
  }

  static void on_accessible_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                                 gpointer data) {
    auto* object = static_cast<Object*>(data);
    Impl* self = object->impl;
    const std::string member = method;
    self->record(*object, member);
    const FakeNode& node = object->node;
    // Parked invocations are never answered, so the caller runs into its own timeout. The
    // destructor drops their references.
    if (node.behaviour == FakeBehaviour::NeverAnswers) {
      std::lock_guard lock(self->mutex);
      self->unanswered.push_back(invocation);
      return;
    }
    if (node.behaviour == FakeBehaviour::WrongReply) {
      // Every Accessible method of such a node gets an int tuple, whatever signature the caller
      // expects.
      reply_with(invocation, g_variant_new("(i)", 7));
      return;
    }
    auto refuse = [&](const char* what) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.quorl.Test.Failed", what);
    };
    if (member == "GetState") {
      if (node.behaviour == FakeBehaviour::StateFails) return refuse("state refused");
      // An explicit state is sent as given. Otherwise two words are sent: a focused node gets
      // {4096, 0} (bit 12 set) and any other gets {0, 0}.
      std::vector<std::uint32_t> words =
          node.state ? *node.state : std::vector<std::uint32_t>{node.focused ? 1u << 12 : 0u, 0u};
      GVariant* array = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, words.data(), words.size(),
                                                  sizeof(std::uint32_t));
      // Wrapping the one array gives the (au) body the probe asks for.
      reply_with(invocation, g_variant_new_tuple(&array, 1));
    } else if (member == "GetChildren") {
      if (node.behaviour == FakeBehaviour::ChildrenFails) return refuse("children refused");
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(so)"));
      // The registry (app < 0) first lists every application at spec.registry_app_path, then any
      // children of its own node.
      if (object->app < 0) {
        // The registry lists each application by its own name and root.
        for (const auto& name : self->app_names) {
          g_variant_builder_add(&builder, "(so)", name.c_str(),
                                self->spec.registry_app_path.c_str());
        }
      }
      for (const auto& child : node.children) {
        // Setting child_bus makes the children refer to another connection's objects.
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

  // The Text interface, in character offsets as AT-SPI counts them.
  static void on_text_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer data) {
    auto* object = static_cast<Object*>(data);
    Impl* self = object->impl;
    const std::string member = method;
    self->record(*object, member);
    // Text is only registered for nodes that have text, so this dereference always has a value.
    const FakeText& text = *object->node.text;
    // GetNSelections answers before the `fails` check, so a client sees a count even when the
    // reads after it are refused.
    if (member == "GetNSelections") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(i)", static_cast<gint32>(text.selections.size())));
      return;
    }
    if (text.fails) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.quorl.Test.Failed",
                                                 "text refused");
      return;
    }
    if (member == "GetSelection") {
      gint32 index = 0;
      g_variant_get(params, "(i)", &index);
      // An index outside the selections answers (0, 0) rather than an error.
      const auto range = index >= 0 && static_cast<std::size_t>(index) < text.selections.size()
                             ? text.selections[static_cast<std::size_t>(index)]
                             : std::pair<int, int>{0, 0};
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ii)", range.first, range.second));
      return;
    }
    gint32 start = 0;
    gint32 end = 0;
    g_variant_get(params, "(ii)", &start, &end);
    // Offsets count UTF-8 characters, not bytes. The start is clamped to [0, length] and the end
    // to [start, length], so reversed ranges give "". For example, "héllo" with (1, 3) gives "él"
    // (three bytes), and (2, 99) gives "llo".
    const glong length = g_utf8_strlen(text.text.c_str(), -1);
    start = std::clamp<gint32>(start, 0, static_cast<gint32>(length));
    end = std::clamp<gint32>(end, start, static_cast<gint32>(length));
    const gchar* from = g_utf8_offset_to_pointer(text.text.c_str(), start);
    const gchar* to = g_utf8_offset_to_pointer(text.text.c_str(), end);
    const std::string part(from, static_cast<std::size_t>(to - from));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", part.c_str()));
  }

  static void on_bus_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // spec.address picks how GetAddress misbehaves for shell tests. The default answers with the
    // private accessibility bus's address.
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
        // The address parses, but connecting to it fails because nothing listens there.
        reply_with(invocation, g_variant_new("(s)", "unix:path=/nonexistent/quorl-a11y-bus"));
        return;
      default:
        reply_with(invocation, g_variant_new("(s)", self->a11y_bus->address().c_str()));
    }
  }

  void register_accessible(GDBusConnection* c, Object* object) {
    // One static vtable serves every object, and the Object pointer tells them apart. A failed
    // Accessible registration throws with the GDBus message.
    static const GDBusInterfaceVTable vtable = {on_accessible_call, nullptr, nullptr, {}};
    GError* error = nullptr;
    if (g_dbus_connection_register_object(c, object->path.c_str(), accessible_info->interfaces[0],
                                          &vtable, object, nullptr, &error) == 0) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("fake AT-SPI: register_object failed: " + message);
    }
    if (object->node.text) {
      static const GDBusInterfaceVTable text_vtable = {on_text_call, nullptr, nullptr, {}};
      // The Text registration's result is not checked.
      g_dbus_connection_register_object(c, object->path.c_str(), text_info->interfaces[0],
                                        &text_vtable, object, nullptr, nullptr);
    }
  }

  // The desktop's session bus and its accessibility bus, when joined.
  std::string joined_session;
  // The address the applications connect to when the fake joins an existing desktop.
  std::string joined_a11y;

  // Blocks for up to 10 s and throws with the member name on any failure. The caller owns the
  // returned reply.
  static GVariant* call_sync(GDBusConnection* c, const char* name, const char* path,
                             const char* interface, const char* member, GVariant* args,
                             const char* type) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(c, name, path, interface, member, args, G_VARIANT_TYPE(type),
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error(std::string("fake AT-SPI: ") + member + " failed: " + message);
    }
    return reply;
  }

  // Only the two addresses are kept. The probing connection is closed before returning, and a
  // missing org.a11y.Bus throws through call_sync.
  void join() {
    const gchar* session = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (session == nullptr) throw std::runtime_error("fake AT-SPI: no session bus to join");
    joined_session = session;
    GDBusConnection* c = connect_to_bus(joined_session);
    GVariant* reply =
        call_sync(c, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    joined_a11y = address;
    g_variant_unref(reply);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }

  // An application tells the registry of its root, and is listed from then on.
  static void embed(GDBusConnection* c, const std::string& unique) {
    // The Embed reply is released unread. The socket passed is the application's unique name and
    // root path.
    g_variant_unref(call_sync(c, "org.a11y.atspi.Registry", kAtspiRootPath, "org.a11y.atspi.Socket",
                              "Embed", g_variant_new("((so))", unique.c_str(), kAtspiRootPath),
                              "((so))"));
  }

  // Steps run in a fixed order: first the buses, then org.a11y.Bus on the session bus, then each
  // application with its objects, and last the private registry. `apps_bus` refers either to
  // joined_a11y or to the private bus's address, both of which outlive this call.
  void build() {
    if (spec.join_desktop) {
      join();
    } else {
      session_bus = std::make_unique<PrivateBus>();
      a11y_bus = std::make_unique<PrivateBus>();
    }
    const std::string& apps_bus = spec.join_desktop ? joined_a11y : a11y_bus->address();

    // With FakeAddress::Missing nobody owns org.a11y.Bus, so GetAddress calls fail for lack of an
    // owner.
    if (!spec.join_desktop && spec.address != FakeAddress::Missing) {
      GDBusConnection* c = connect_to_bus(session_bus->address());
      connections.push_back(c);
      static const GDBusInterfaceVTable vtable = {on_bus_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(c, "/org/a11y/bus", bus_info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      own_bus_name(c, "org.a11y.Bus");
    }

    for (std::size_t i = 0; i < spec.apps.size(); ++i) {
      GDBusConnection* c = connect_to_bus(apps_bus);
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
      // Only a joined desktop's registry needs to be told. The private registry lists app_names
      // directly.
      if (spec.join_desktop) embed(c, unique);
    }

    // With spec.registry false the registry name stays unowned on the private accessibility bus.
    if (!spec.join_desktop && spec.registry) {
      GDBusConnection* c = connect_to_bus(a11y_bus->address());
      connections.push_back(c);
      auto object = std::make_unique<Object>();
      object->impl = this;
      object->path = kAtspiRootPath;
      // The registry node sets only its behaviour. Its role is empty and it has no children, so
      // GetChildren lists just the applications.
      object->node.behaviour = spec.registry_behaviour;
      object->own_bus = "org.a11y.atspi.Registry";
      register_accessible(c, object.get());
      objects.push_back(std::move(object));
      own_bus_name(c, "org.a11y.atspi.Registry");
    }
  }
};

FakeAtspi::FakeAtspi(FakeDesktopSpec spec) : impl_(std::make_unique<Impl>()) {
  impl_->spec = std::move(spec);
  // The spec is moved in before build runs on the loop thread, which reads it there.
  impl_->loop.start([&] { impl_->build(); });
}

FakeAtspi::~FakeAtspi() {
  // The loop stops first so that no handler runs while parked invocations and connections are
  // released.
  impl_->loop.stop();
  for (auto* invocation : impl_->unanswered) g_object_unref(invocation);
  for (auto* c : impl_->connections) {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
  g_dbus_node_info_unref(impl_->accessible_info);
  g_dbus_node_info_unref(impl_->bus_info);
  g_dbus_node_info_unref(impl_->text_info);
}

const std::string& FakeAtspi::session_address() const {
  // The reference points into Impl and stays valid for the FakeAtspi's lifetime.
  return impl_->spec.join_desktop ? impl_->joined_session : impl_->session_bus->address();
}

std::vector<std::string> FakeAtspi::app_names() const {
  return impl_->app_names;
}

std::vector<std::string> FakeAtspi::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// Builds a chain root → /chain/1 → … → /chain/levels. Only the last node is focused and has
// `role`; the nodes between are "filler" and the root is "application". For example, levels 2 with
// "push button" gives root → /chain/1 (filler) → /chain/2 (push button, focused). With levels 0
// only the root exists.
FakeApp fake_chain_app(unsigned levels, const std::string& role) {
  FakeApp app;
  std::string parent = kAtspiRootPath;
  for (unsigned level = 1; level <= levels; ++level) {
    const std::string path = "/chain/" + std::to_string(level);
    app.nodes[parent].children.push_back(path);
    // The root is skipped here because it gets "application" after the loop.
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
  // Clearing focus on the innermost node leaves no node in the chain focused.
  app.nodes["/chain/2"].focused = false;
  return app;
}

}  // namespace quorl::test
