/*
 * Reads one window's accessibility tree over the AT-SPI bus, whose address the session bus's
 * org.a11y.Bus service hands out. Each public function opens its own Bus, whose synchronous D-Bus
 * calls give empty strings, empty lists, false or nothing when a call fails. window_tree first
 * walks the windows that the registry's applications list and that match the key, then walks each
 * web process's page roots whose enclosing frame matches, adding each node before its children.
 * wait_for_node polls window_tree until a match or the deadline, and press, grab_focus and focused
 * reach a node again by its bus name and path.
 */
#include "accessible.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

namespace quorl::test {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRoot = "/org/a11y/atspi/accessible/root";
constexpr const char* kWebRoots = "/org/a11y/webkit/accessible";
// kMaxDepth bounds both walk's recursion and window_of's climb through parents; kMaxNodes caps how
// many nodes one tree may collect.
constexpr int kMaxDepth = 40;
constexpr std::size_t kMaxNodes = 5000;

using Ref = std::pair<std::string, std::string>;  // bus name, object path

// Owns one connection to the accessibility bus; ok() is false when the session bus, the address
// lookup or the connection failed, and the other members expect ok() to be true.
class Bus {
 public:
  Bus() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return;
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    // MESSAGE_BUS_CONNECTION makes GDBus register with the bus, so well-known names such as the
    // registry's can be addressed.
    c_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The reply is released only after connecting because address points into it.
    g_variant_unref(reply);
  }
  ~Bus() {
    if (c_ != nullptr) {
      g_dbus_connection_close_sync(c_, nullptr, nullptr);
      g_object_unref(c_);
    }
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  bool ok() const { return c_ != nullptr; }

  // `error`, when given, gets the reason a call had no reply. A walk that
  // misses a node looks again; an action is done once, so it waits as long
  // as a test's step may for the answer of a busy web process.
  GVariant* call(const Ref& ref, const char* interface, const char* member, GVariant* args,
                 const char* type, std::string* error = nullptr, int timeout_ms = 3000) const {
    // A floating args is consumed by the call, so callers pass freshly built g_variant_new values;
    // on failure the reply is null and the message goes to error.
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        c_, ref.first.c_str(), ref.second.c_str(), interface, member, args, G_VARIANT_TYPE(type),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &failure);
    if (failure != nullptr) {
      if (error != nullptr) *error = failure->message;
      g_error_free(failure);
    }
    return reply;
  }

  std::vector<Ref> children(const Ref& ref) const {
    std::vector<Ref> out;
    // GetChildren answers with an array of (bus name, object path) pairs, one per child.
    GVariant* reply = call(ref, kAccessible, "GetChildren", nullptr, "(a(so))");
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_loop(iter, "(&s&o)", &name, &path)) out.emplace_back(name, path);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  std::string string_of(const Ref& ref, const char* interface, const char* member,
                        GVariant* args) const {
    std::string out;
    GVariant* reply = call(ref, interface, member, args, "(s)");
    if (reply == nullptr) return out;
    const gchar* value = nullptr;
    g_variant_get(reply, "(&s)", &value);
    out = value;
    g_variant_unref(reply);
    return out;
  }

  // WebKit answers GetRoleName with an empty text; its localized name is the
  // same under the tests' C locale.
  std::string role(const Ref& ref) const {
    std::string out = string_of(ref, kAccessible, "GetRoleName", nullptr);
    if (out.empty()) out = string_of(ref, kAccessible, "GetLocalizedRoleName", nullptr);
    return out;
  }

  std::string name(const Ref& ref) const { return text_property(ref, "Name"); }

  // With an empty label the window's Name must equal the title; otherwise its AccessibleId must
  // equal the label and the title is ignored.
  bool is(const Ref& window, const WindowKey& key) const {
    if (key.label.empty()) return name(window) == key.title;
    return text_property(window, "AccessibleId") == key.label;
  }

  // Reads one Accessible property through Properties.Get; a value that is not a string leaves the
  // result empty.
  std::string text_property(const Ref& ref, const char* property) const {
    std::string out;
    GVariant* reply = call(ref, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kAccessible, property), "(v)");
    if (reply == nullptr) return out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  std::vector<std::string> interfaces(const Ref& ref) const {
    std::vector<std::string> out;
    GVariant* reply = call(ref, kAccessible, "GetInterfaces", nullptr, "(as)");
    if (reply == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) out.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // Whether the object's state holds the given bit of its first word
  // (SHOWING 25, FOCUSED 12).
  bool in_state(const Ref& ref, unsigned bit) const {
    GVariant* reply = call(ref, kAccessible, "GetState", nullptr, "(au)");
    if (reply == nullptr) return false;
    GVariant* words = g_variant_get_child_value(reply, 0);
    gsize n = 0;
    // GetState gives 32-bit words; SHOWING tests 1u << 25 = 0x02000000 in the first word, and an
    // empty array counts as not set.
    const auto* data = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, 4));
    const bool on = n > 0 && (data[0] & (1u << bit)) != 0;
    g_variant_unref(words);
    g_variant_unref(reply);
    return on;
  }
  bool showing(const Ref& ref) const { return in_state(ref, 25); }

  // A Parent value that is not (so) leaves both fields empty, which ends window_of's loop.
  Ref parent(const Ref& ref) const {
    Ref out;
    GVariant* reply = call(ref, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kAccessible, "Parent"), "(v)");
    if (reply == nullptr) return out;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("(so)"))) {
      const gchar* name = nullptr;
      const gchar* path = nullptr;
      g_variant_get(value, "(&s&o)", &name, &path);
      out = {name, path};
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // The top-level window above the object; none when it has none.
  std::optional<Ref> window_of(Ref ref) const {
    // Stops after kMaxDepth steps or at an empty parent; the object itself is returned when its
    // own role is "frame".
    for (int i = 0; i < kMaxDepth && !ref.first.empty(); ++i) {
      if (role(ref) == "frame") return ref;
      ref = parent(ref);
    }
    return std::nullopt;
  }

  // The roots of the web pages: each WebKit web process serves its page's
  // objects under a name of its own, embedded below its web view.
  std::vector<Ref> web_roots() const {
    std::vector<Ref> out;
    GVariant* names = call({"org.freedesktop.DBus", "/org/freedesktop/DBus"},
                           "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
    if (names == nullptr) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* bus_name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &bus_name)) {
      // Only bus names containing ".WebProcess-" are introspected; all others are skipped.
      if (std::string_view(bus_name).find(".WebProcess-") == std::string_view::npos) continue;
      GVariant* xml = call({bus_name, kWebRoots}, "org.freedesktop.DBus.Introspectable",
                           "Introspect", nullptr, "(s)");
      if (xml == nullptr) continue;
      const gchar* text = nullptr;
      g_variant_get(xml, "(&s)", &text);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr);
      // Each child node listed under kWebRoots becomes a root, e.g. a node "x" gives kWebRoots +
      // "/x"; unparsable XML adds nothing.
      for (int i = 0; info != nullptr && info->nodes != nullptr && info->nodes[i] != nullptr; ++i) {
        out.emplace_back(bus_name, std::string(kWebRoots) + "/" + info->nodes[i]->path);
      }
      if (info != nullptr) g_dbus_node_info_unref(info);
      g_variant_unref(xml);
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return out;
  }

  void walk(const Ref& ref, int depth, std::vector<AccessibleNode>& out) const {
    // Checked on entry, so out never grows beyond kMaxNodes, and a deep branch is cut below
    // kMaxDepth without stopping its siblings.
    if (depth > kMaxDepth || out.size() >= kMaxNodes) return;
    AccessibleNode node;
    node.bus = ref.first;
    node.path = ref.second;
    node.role = role(ref);
    node.name = name(ref);
    const auto ifaces = interfaces(ref);
    if (std::find(ifaces.begin(), ifaces.end(), "org.a11y.atspi.Text") != ifaces.end()) {
      // Offsets 0 to -1 ask for the whole text.
      node.text = string_of(ref, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1));
    }
    node.showing = showing(ref);
    out.push_back(std::move(node));
    for (const auto& child : children(ref)) {
      // The null path marks a child that has no object, so it gets no calls.
      if (child.second == "/org/a11y/atspi/null") continue;
      walk(child, depth + 1, out);
    }
  }

 private:
  GDBusConnection* c_ = nullptr;
};

}  // namespace

std::vector<AccessibleNode> window_tree(const WindowKey& window) {
  std::vector<AccessibleNode> out;
  Bus bus;
  if (!bus.ok()) return out;
  // The registry root's children are applications, and theirs are top-level windows.
  for (const auto& app : bus.children({"org.a11y.atspi.Registry", kRoot})) {
    for (const auto& top : bus.children(app)) {
      if (bus.is(top, window)) bus.walk(top, 0, out);
    }
  }
  for (const auto& root : bus.web_roots()) {
    const auto top = bus.window_of(root);
    // Web roots start at depth 1 because they sit below a window, leaving them one level less of
    // depth than a window's own walk.
    if (top && bus.is(*top, window)) bus.walk(root, 1, out);
  }
  return out;
}

std::optional<AccessibleNode> wait_for_node(const WindowKey& window, const std::string& role,
                                            const std::string& contains,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    for (const auto& node : window_tree(window)) {
      // An empty contains matches every node of the right role, since find("") returns 0.
      if (!role.empty() && node.role != role) continue;
      if (node.name.find(contains) != std::string::npos ||
          node.text.find(contains) != std::string::npos) {
        return node;
      }
    }
    // The deadline is checked only after a full pass, so even a zero limit reads the tree once; a
    // whole tree is read again on each pass.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

namespace {

// Actions wait this long; reads keep call's 3000 ms default.
constexpr int kActionReplyMs = 30000;

// A method of the node that answers with one boolean.
bool call_yes_no(const AccessibleNode& node, const char* interface, const char* member,
                 GVariant* args) {
  Bus bus;
  if (!bus.ok()) {
    // With no call made, the floating args is sunk and released here instead.
    g_variant_unref(g_variant_ref_sink(args));
    return false;
  }
  std::string error;
  GVariant* reply =
      bus.call({node.bus, node.path}, interface, member, args, "(b)", &error, kActionReplyMs);
  if (reply == nullptr) {
    // A failed press is otherwise only "false" in the test's report.
    std::fprintf(stderr, "%s.%s on %s %s: %s\n", interface, member, node.bus.c_str(),
                 node.path.c_str(), error.c_str());
    return false;
  }
  gboolean done = FALSE;
  g_variant_get(reply, "(b)", &done);
  g_variant_unref(reply);
  // An action that answers false is reported on stderr as a failed call is, then returns false.
  if (done == FALSE) {
    std::fprintf(stderr, "%s.%s on %s %s answered false\n", interface, member, node.bus.c_str(),
                 node.path.c_str());
  }
  return done != FALSE;
}

}  // namespace

bool press(const AccessibleNode& node) {
  // Action index 0 is the node's first action.
  return call_yes_no(node, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0));
}

bool grab_focus(const AccessibleNode& node) {
  // GrabFocus takes no arguments, hence the empty tuple.
  return call_yes_no(node, "org.a11y.atspi.Component", "GrabFocus", g_variant_new("()"));
}

bool focused(const AccessibleNode& node) {
  Bus bus;
  // Bit 12 of the first state word is FOCUSED.
  return bus.ok() && bus.in_state({node.bus, node.path}, 12);
}

std::string describe_tree(const std::vector<AccessibleNode>& nodes) {
  std::string out;
  // Each node becomes one line, e.g. push button name="OK" text="" showing, with " showing" only
  // when the flag is set.
  for (const auto& n : nodes) {
    out += n.role + " name=\"" + n.name + "\" text=\"" + n.text + "\"" +
           (n.showing ? " showing" : "") + "\n";
  }
  return out;
}

}  // namespace quorl::test
