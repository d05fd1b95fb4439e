/*
 * Runs a private GMainContext on its own thread and performs every D-Bus operation there through
 * run_on_thread, which blocks the caller until the job has run, so the test thread drives the fake
 * synchronously. start opens a bus connection on that thread, exports one interface at kPath and
 * asks the bus for the portal's well-known name. Method calls then arrive in on_method on the loop
 * thread, which answers them and writes what it saw into fields guarded by mutex_. The accessors
 * read those fields under the same mutex from the test thread. The destructor closes the
 * connection on the loop thread before it stops and joins that thread.
 */
#include "fake_portal.hpp"

#include <future>

namespace quorl::hotkey::testing {
namespace {

// Interface 0 is the GlobalShortcuts interface the fake answers; interface 1 has only the version
// property, so start can export a portal object that lacks GlobalShortcuts. start picks between
// them by index, so their order matters.
constexpr const char* kXml = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Other">
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

constexpr const char* kPath = "/org/freedesktop/portal/desktop";

// Turns a unique bus name into the path element used in request and session handles: the leading
// colon is dropped and dots become underscores, so ":1.42" gives "1_42".
std::string escaped_sender(const std::string& sender) {
  std::string out = sender.substr(sender[0] == ':' ? 1 : 0);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// A missing key gives an empty string; "&s" borrows the dict's own text, which is copied into the
// returned string before the caller releases the dict.
std::string lookup_text(GVariant* dict, const char* key) {
  const gchar* value = nullptr;
  if (!g_variant_lookup(dict, key, "&s", &value)) return "";
  return value;
}

// Prints without type annotations; this is the form Bound keeps and the tests compare against.
std::string print(GVariant* v) {
  gchar* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  return out;
}

// Opens a new connection of its own to the session bus named by the environment and registers it
// with the bus, so it gets a unique name. Returns nullptr if no address is found or connecting
// fails. Callers own the result and close and unref it.
GDBusConnection* session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address == nullptr) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

}  // namespace

// The loop thread makes context_ its thread-default, so a connection created inside run_on_thread
// dispatches its method calls to on_method on that thread.
FakePortal::FakePortal(Config config) : config_(config) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

// The connection is closed through run_on_thread while the loop still runs, because the job can
// only execute on a running loop. Only after that is the loop quit and the thread joined, and only
// then are the loop and context released.
FakePortal::~FakePortal() {
  run_on_thread([this] {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      connection_ = nullptr;
    }
  });
  g_main_loop_quit(loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Job lives on this stack frame, and the pointer handed to the context stays valid because this
// function waits on the future until the callback has run and set the promise. Returning
// G_SOURCE_REMOVE makes each invocation run once.
void FakePortal::run_on_thread(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  } job{std::move(fn), {}};
  auto finished = job.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->fn();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  finished.wait();
}

// ok is true only when the connection opened, RequestName got a reply and that reply's code is 1;
// with no reply or any other code, start returns false. shortcuts_interface chooses which
// interface of kXml is exported.
bool FakePortal::start() {
  bool ok = false;
  run_on_thread([this, &ok] {
    connection_ = session_connection();
    if (connection_ == nullptr) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Static so the table outlives the lambda. this is passed as user data, which is how the
    // static callbacks reach the instance.
    static const GDBusInterfaceVTable vtable = {
        &FakePortal::on_method, &FakePortal::on_property, nullptr, {}};
    const int which = config_.shortcuts_interface ? 0 : 1;
    g_dbus_connection_register_object(connection_, kPath, node->interfaces[which], &vtable, this,
                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    ok = code == 1;
  });
  return ok;
}

// Runs on the loop thread for every call on the exported object; the object path and interface
// arguments are ignored.
void FakePortal::on_method(GDBusConnection* connection, const gchar* sender, const gchar*,
                           const gchar*, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self_ptr) {
  auto* self = static_cast<FakePortal*>(self_ptr);
  const std::string who = escaped_sender(sender);
  // Handles are built from the caller's tokens. With sender ":1.42" and handle_token "t", the
  // request path is /org/freedesktop/portal/desktop/request/1_42/t. Each call overwrites session_
  // and client_ and adds one to sessions_.
  if (g_strcmp0(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const std::string request =
        std::string(kPath) + "/request/" + who + "/" + lookup_text(options, "handle_token");
    const std::string session =
        std::string(kPath) + "/session/" + who + "/" + lookup_text(options, "session_handle_token");
    g_variant_unref(options);
    {
      std::lock_guard lock(self->mutex_);
      self->session_ = session;
      self->client_ = sender;
      ++self->sessions_;
    }
    // The reply carrying the request path goes out first. Response is then sent only to the
    // caller, on that path: code 0 with session_handle, or code 1 with an empty results dict when
    // refuse_session is set.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!self->config_.refuse_session) {
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(session.c_str()));
    }
    g_dbus_connection_emit_signal(
        connection, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
        g_variant_new("(ua{sv})", self->config_.refuse_session ? 1u : 0u, &results), nullptr);
    return;
  }
  // Records the bind under the mutex, replacing any earlier one, and returns a request path built
  // as for CreateSession; no Response signal is emitted.
  if (g_strcmp0(method, "BindShortcuts") == 0) {
    Bound bound;
    const gchar* session = nullptr;
    const gchar* parent = nullptr;
    GVariant* shortcuts = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
    bound.session = session;
    bound.shortcuts = print(shortcuts);
    bound.parent_window = parent;
    bound.options = print(options);
    const std::string request =
        std::string(kPath) + "/request/" + who + "/" + lookup_text(options, "handle_token");
    g_variant_unref(shortcuts);
    g_variant_unref(options);
    {
      std::lock_guard lock(self->mutex_);
      self->bound_ = bound;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    return;
  }
  // Any other method name gets the standard UnknownMethod error.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "no such method");
}

// Every property read, on either interface, answers uint32 1.
GVariant* FakePortal::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(1);
}

// With no session given, the handle from the last CreateSession is used, read under the mutex
// before switching threads. id and handle are captured by reference, which holds because
// run_on_thread waits.
void FakePortal::activate(const std::string& id, std::optional<std::string> session) {
  const std::string handle = session.value_or(session_handle());
  run_on_thread([this, &id, &handle] {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // With no destination the signal is broadcast from the portal's connection; flushing makes it
    // leave before activate returns.
    g_dbus_connection_emit_signal(
        connection_, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated",
        g_variant_new("(osta{sv})", handle.c_str(), id.c_str(), guint64{0}, &options), nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  });
}

// Only the name is released; the connection and exported object stay until destruction, and a
// failed call is ignored.
void FakePortal::vanish() {
  run_on_thread([this] {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  });
}

// Each accessor copies under mutex_, because on_method writes these fields from the loop thread.
std::optional<FakePortal::Bound> FakePortal::bound() const {
  std::lock_guard lock(mutex_);
  return bound_;
}

std::string FakePortal::session_handle() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::string FakePortal::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

int FakePortal::sessions_created() const {
  std::lock_guard lock(mutex_);
  return sessions_;
}

// Sends the same Activated signal twice from a fresh connection with a unique name different from
// the portal's: first addressed to destination, then broadcast with a null destination. Returns
// without sending if the bus cannot be reached.
void spoof_activation(const std::string& destination, const std::string& session,
                      const std::string& id) {
  GDBusConnection* c = session_connection();
  if (c == nullptr) return;
  for (const char* to : {destination.c_str(), static_cast<const char*>(nullptr)}) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_emit_signal(
        c, to, kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated",
        g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64{0}, &options), nullptr);
  }
  // A round trip: the bus has routed both signals once it answers.
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
}

}  // namespace quorl::hotkey::testing
