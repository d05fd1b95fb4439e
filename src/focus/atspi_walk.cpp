#include "focus/atspi_walk.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/c_ptr.hpp"
#include "core/gerror.hpp"
#include "core/log.hpp"
#include "focus/active_window.hpp"
#include "focus/focus.hpp"
#include "runtime/ui.hpp"

namespace quorl::focus::linux {
namespace {

constexpr const char* kTarget = "quorl::focus::linux";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr unsigned kDepth = 10;
constexpr guint32 kActiveBit = 1u << 1;
constexpr guint32 kFocusedBit = 1u << 12;

using Clock = std::chrono::steady_clock;

using Variant = CPtr<GVariant, g_variant_unref>;
using Cancellable = CPtr<GCancellable, g_object_unref>;

// Closes a private connection before dropping it, so its socket goes away
// with the detection that opened it.
struct ConnectionClose {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
// Shared: the connection to the accessibility bus outlives a search for the
// next ones (FocusedText).
using Connection = std::shared_ptr<GDBusConnection>;

// Cancels the walk's calls (and connection hand-shakes) once its time is up.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, Clock::time_point deadline)
      : thread_([this, cancellable, deadline] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_until(lock, deadline, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

int call_timeout_ms(const WalkBudget& budget) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(budget.deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      std::min(left, budget.call_timeout).count(), 1, budget.call_timeout.count()));
}

// One method call without arguments. A reply whose body is not of the
// expected type counts as a failed call.
Result<Variant> call(GDBusConnection* connection, const std::string& destination,
                     const std::string& path, const char* interface, const char* member,
                     const char* reply_type, const WalkBudget& budget,
                     GVariant* parameters = nullptr) {
  if (Clock::now() >= budget.deadline) {
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    return fail("Focus detection ran out of time");
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, destination.c_str(), path.c_str(), interface, member, parameters, nullptr,
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(budget), budget.cancellable, &error);
  if (reply == nullptr) return fail(take_error_text(error));
  Variant owned(reply);
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE(reply_type))) {
    return fail("{} returned type '{}', expected '{}'", member, g_variant_get_type_string(reply),
                reply_type);
  }
  return owned;
}

enum class Part { BusName, ObjectPath };

// One half of each (bus name, object path) reference among an accessible's
// children: the registry's children are known by their bus names, every
// other accessible's by their object paths alone.
Result<std::vector<std::string>> get_children(GDBusConnection* connection, const std::string& bus,
                                              const std::string& path, Part part,
                                              const WalkBudget& budget) {
  auto reply = call(connection, bus, path, kAccessible, "GetChildren", "(a(so))", budget);
  if (!reply) return std::unexpected(reply.error());
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply->get(), "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* object = nullptr;
  while (g_variant_iter_loop(iter, "(&s&o)", &name, &object)) {
    out.emplace_back(part == Part::BusName ? name : object);
  }
  g_variant_iter_free(iter);
  return out;
}

// Connects to a bus by address: authentication and the bus hand-shake.
Result<Connection> connect(const std::string& address, const WalkBudget& budget) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, budget.cancellable, &error);
  if (connection == nullptr) return fail(take_error_text(error));
  return Connection(connection, ConnectionClose{});
}

Result<Connection> connect_session_bus(const WalkBudget& budget) {
  GError* error = nullptr;
  g_autofree gchar* address =
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, budget.cancellable, &error);
  if (address == nullptr) return fail(take_error_text(error));
  return connect(address, budget);
}

Result<std::optional<FocusedElement>> find_element(GDBusConnection* connection,
                                                   const std::string& bus, const std::string& path,
                                                   unsigned depth, const WalkBudget& budget);

// The first word of an accessible's state set; 0 for an empty set.
Result<guint32> state_word(GDBusConnection* connection, const std::string& bus,
                           const std::string& path, const WalkBudget& budget) {
  auto state = call(connection, bus, path, kAccessible, "GetState", "(au)", budget);
  if (!state) return std::unexpected(state.error());
  const Variant words(g_variant_get_child_value(state->get(), 0));
  gsize count = 0;
  const auto* data =
      static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &count, sizeof(guint32)));
  return count > 0 ? data[0] : 0u;
}

// The process that serves an application on the accessibility bus, as the
// bus itself knows it (no application can claim another's).
std::optional<pid_t> process_of(GDBusConnection* connection, const std::string& app,
                                const WalkBudget& budget) {
  auto reply =
      call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "GetConnectionUnixProcessID", "(u)", budget, g_variant_new("(s)", app.c_str()));
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply->get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// Whether one of the application's windows says it is the active one.
bool has_active_window(GDBusConnection* connection, const std::string& app,
                       const WalkBudget& budget) {
  auto children = get_children(connection, app, kRootPath, Part::ObjectPath, budget);
  if (!children) return false;
  for (const auto& child : *children) {
    auto states = state_word(connection, app, child, budget);
    if (states && (*states & kActiveBit) != 0) return true;
  }
  return false;
}

// The applications that may hold the focused element: every one while the
// window system cannot say who has the focus; else the one whose process
// owns the focused window, and where none does (the window names no
// process, or a sandbox shows its process under another number) the ones
// whose window is the active one.
std::vector<std::string> focus_holders(GDBusConnection* connection,
                                       const std::vector<std::string>& apps,
                                       const WalkBudget& budget) {
  const FocusOwner& owner = budget.owner;
  if (!owner.known) return apps;
  std::vector<std::string> out;
  if (owner.pid) {
    for (const auto& app : apps) {
      if (process_of(connection, app, budget) == owner.pid) out.push_back(app);
    }
  }
  if (out.empty()) {
    for (const auto& app : apps) {
      if (has_active_window(connection, app, budget)) out.push_back(app);
    }
  }
  QLOG_DEBUG(kTarget, "AT-SPI2: {} of {} apps belong to the focused window (process {})",
             out.size(), apps.size(), owner.pid ? std::to_string(*owner.pid) : "unknown");
  return out;
}

// The walk's answer, with the connection it was found over (still open, so
// that the element can be asked more).
struct Walked {
  Connection a11y;
  std::optional<FocusedElement> element;
};

// One application's focused element (the deepest), found by walking its
// tree from its root's children.
std::optional<FocusedElement> walk_app(GDBusConnection* connection, const std::string& app,
                                       const WalkBudget& budget) {
  auto children = get_children(connection, app, kRootPath, Part::ObjectPath, budget);
  if (!children) {
    QLOG_TRACE(kTarget, "AT-SPI2: error querying '{}': {}", app, children.error());
    return std::nullopt;
  }
  for (const auto& child : *children) {
    auto found = find_element(connection, app, child, kDepth, budget);
    if (found && *found) return std::move(*found);
  }
  return std::nullopt;
}

using AppSearch = std::optional<FocusedElement> (*)(GDBusConnection*, const std::string&,
                                                    const WalkBudget&);

// Through the session bus to the accessibility bus; none when a step
// failed (logged).
std::optional<Connection> connect_a11y(const WalkBudget& budget) {
  auto session = connect_session_bus(budget);
  if (!session) {
    QLOG_DEBUG(kTarget, "AT-SPI2: session bus connection failed: {}", session.error());
    return std::nullopt;
  }

  // The reply is decoded here rather than by GDBus, so that a reply of the
  // wrong type is told apart from a failed call.
  std::string address;
  {
    if (Clock::now() >= budget.deadline) {
      QLOG_DEBUG(kTarget, "AT-SPI2: GetAddress call failed: {}", "Focus detection ran out of time");
      return std::nullopt;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
        nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(budget), budget.cancellable, &error);
    if (reply == nullptr) {
      QLOG_DEBUG(kTarget, "AT-SPI2: GetAddress call failed: {}", take_error_text(error));
      return std::nullopt;
    }
    Variant owned(reply);
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
      QLOG_DEBUG(kTarget, "AT-SPI2: failed to deserialize address: {}",
                 fmt::format("expected a string, got '{}'", g_variant_get_type_string(reply)));
      return std::nullopt;
    }
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text;
  }
  QLOG_DEBUG(kTarget, "AT-SPI2: a11y bus address: {}", address);
  session->reset();

  {
    GError* error = nullptr;
    if (!g_dbus_is_supported_address(address.c_str(), &error)) {
      QLOG_DEBUG(kTarget, "AT-SPI2: address parse failed: {}", take_error_text(error));
      return std::nullopt;
    }
  }
  auto a11y = connect(address, budget);
  if (!a11y) {
    QLOG_DEBUG(kTarget, "AT-SPI2: a11y bus connection failed: {}", a11y.error());
    return std::nullopt;
  }
  return std::move(*a11y);
}

// The applications the registry lists, each searched for its focused
// element; none when the registry could not be asked.
std::optional<Walked> walk_apps(Connection a11y, const WalkBudget& budget, AppSearch search) {
  // The registry's children are the applications, as (bus name, path) pairs.
  auto registry =
      get_children(a11y.get(), "org.a11y.atspi.Registry", kRootPath, Part::BusName, budget);
  if (!registry) {
    QLOG_DEBUG(kTarget, "AT-SPI2: focus tree walk failed: {}", registry.error());
    return std::nullopt;
  }
  QLOG_DEBUG(kTarget, "AT-SPI2: registry reports {} apps", registry->size());
  Walked walked{std::move(a11y), std::nullopt};
  if (registry->empty()) return walked;
  const std::vector<std::string> apps = focus_holders(walked.a11y.get(), *registry, budget);

  std::optional<FocusedElement> fallback;
  for (const auto& app : apps) {
    std::optional<FocusedElement> element = search(walked.a11y.get(), app, budget);
    if (!element) continue;
    if (is_container_role(element->role)) {
      QLOG_DEBUG(kTarget, "AT-SPI2: skipping container role '{}' in '{}', checking more apps",
                 element->role, app);
      if (!fallback) fallback = std::move(element);
      continue;
    }
    QLOG_DEBUG(kTarget, "AT-SPI2: found focused role '{}' in '{}'", element->role, app);
    walked.element = std::move(element);
    return walked;
  }
  if (fallback) {
    QLOG_DEBUG(kTarget, "AT-SPI2: returning fallback container role '{}'", fallback->role);
    walked.element = std::move(fallback);
    return walked;
  }
  QLOG_DEBUG(kTarget, "AT-SPI2: no focused element found across {} apps", apps.size());
  return walked;
}

std::optional<Walked> walk(const WalkBudget& budget) {
  auto a11y = connect_a11y(budget);
  if (!a11y) return std::nullopt;
  return walk_apps(std::move(*a11y), budget, walk_app);
}

void cancel_walk(GCancellable* /*stop*/, gpointer walk) {
  g_cancellable_cancel(G_CANCELLABLE(walk));
}

// While it lives, cancelling `stop` cancels the walk's calls too.
class StopLink {
 public:
  StopLink(GCancellable* stop, GCancellable* walk)
      : stop_(stop),
        handler_(stop != nullptr
                     ? g_cancellable_connect(stop, G_CALLBACK(cancel_walk), walk, nullptr)
                     : 0) {}
  ~StopLink() {
    if (handler_ != 0) g_cancellable_disconnect(stop_, handler_);
  }
  StopLink(const StopLink&) = delete;
  StopLink& operator=(const StopLink&) = delete;

 private:
  GCancellable* stop_;
  gulong handler_;
};

// A walk (`walker`, the full one by default) with its watchdog; none when it
// could not reach the list of applications.
template <class Then, class Walker = decltype(&walk)>
auto walk_then(const WalkLimits& limits, Then then, GCancellable* stop = nullptr,
               Walker walker = &walk) -> decltype(then(std::optional<Walked>(), WalkBudget{})) {
  Cancellable cancellable(g_cancellable_new());
  WalkBudget budget{Clock::now() + limits.walk_timeout, limits.call_timeout, cancellable.get(),
                    limits.owner ? *limits.owner : focus_owner()};
  Watchdog watchdog(cancellable.get(), budget.deadline);
  const StopLink link(stop, cancellable.get());
  return then(walker(budget), budget);
}

constexpr const char* kCollection = "org.a11y.atspi.Collection";

// The objects of an application in the FOCUSED state, in the order of its
// tree, as the application finds them itself: one call where a walk takes
// a few per object (seconds in a browser, whose tree has hundreds). None
// when the application offers no such search; an error when it failed.
Result<std::optional<std::vector<std::pair<std::string, std::string>>>> focused_by_search(
    GDBusConnection* connection, const std::string& app, const WalkBudget& budget) {
  if (Clock::now() >= budget.deadline) return fail("Focus detection ran out of time");
  const gint32 focused[] = {static_cast<gint32>(kFocusedBit), 0};
  // A rule matches the objects with every state asked for, any attributes,
  // roles and interfaces (an empty set matched as "all").
  constexpr gint32 kMatchAll = 1;
  constexpr guint32 kCanonicalOrder = 1;
  GVariant* rule =
      g_variant_new("(@aii@a{ss}i@aii@asib)",
                    g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, focused, 2, sizeof(gint32)),
                    kMatchAll, g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), kMatchAll,
                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), kMatchAll,
                    g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0), kMatchAll, FALSE);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, app.c_str(), kRootPath, kCollection, "GetMatches",
      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kCanonicalOrder, 0, TRUE),
      G_VARIANT_TYPE("(a(so))"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(budget),
      budget.cancellable, &error);
  if (reply == nullptr) {
    const bool not_offered = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    std::string text = take_error_text(error);
    if (not_offered) return std::optional<std::vector<std::pair<std::string, std::string>>>{};
    return fail(std::move(text));
  }
  Variant owned(reply);
  std::vector<std::pair<std::string, std::string>> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* object = nullptr;
  while (g_variant_iter_loop(iter, "(&s&o)", &name, &object)) out.emplace_back(name, object);
  g_variant_iter_free(iter);
  return std::optional(std::move(out));
}

// One application's focused element: the deepest focused object that is no
// container, else a focused container; found by the application's own
// search, or by a walk where it offers none.
std::optional<FocusedElement> search_app(GDBusConnection* connection, const std::string& app,
                                         const WalkBudget& budget) {
  auto matches = focused_by_search(connection, app, budget);
  if (!matches) {
    QLOG_TRACE(kTarget, "AT-SPI2: error querying '{}': {}", app, matches.error());
    return std::nullopt;
  }
  if (!*matches) return walk_app(connection, app, budget);
  std::optional<FocusedElement> container;
  for (auto it = (*matches)->rbegin(); it != (*matches)->rend(); ++it) {
    auto reply = call(connection, it->first, it->second, kAccessible, "GetRoleName", "(s)", budget);
    if (!reply) continue;
    const gchar* role = nullptr;
    g_variant_get(reply->get(), "(&s)", &role);
    FocusedElement element{it->first, it->second, role};
    element.states = state_word(connection, element.bus, element.path, budget).value_or(0u);
    if (!is_container_role(element.role)) return element;
    if (!container) container = std::move(element);
  }
  return container;
}

constexpr const char* kText = "org.a11y.atspi.Text";

// The text of each selection of an accessible that offers the Text
// interface, joined by line feeds.
Result<std::string> selected_text_of(GDBusConnection* connection, const FocusedElement& element,
                                     const WalkBudget& budget) {
  auto count = call(connection, element.bus, element.path, kText, "GetNSelections", "(i)", budget);
  if (!count) return fail("the focused element offers no text: {}", count.error());
  gint32 n = 0;
  g_variant_get(count->get(), "(i)", &n);
  std::string text;
  for (gint32 i = 0; i < n; ++i) {
    auto range = call(connection, element.bus, element.path, kText, "GetSelection", "(ii)", budget,
                      g_variant_new("(i)", i));
    if (!range) return fail("the selection could not be read: {}", range.error());
    gint32 start = 0;
    gint32 end = 0;
    g_variant_get(range->get(), "(ii)", &start, &end);
    if (end <= start) continue;
    auto part = call(connection, element.bus, element.path, kText, "GetText", "(s)", budget,
                     g_variant_new("(ii)", start, end));
    if (!part) return fail("the selection could not be read: {}", part.error());
    const gchar* value = nullptr;
    g_variant_get(part->get(), "(&s)", &value);
    if (!text.empty()) text += '\n';
    text += value;
  }
  return text;
}

}  // namespace

namespace {

Result<std::optional<FocusedElement>> find_element(GDBusConnection* connection,
                                                   const std::string& bus, const std::string& path,
                                                   unsigned depth, const WalkBudget& budget) {
  if (depth == 0) return std::optional<FocusedElement>{};

  auto states = state_word(connection, bus, path, budget);
  if (!states) return std::unexpected(states.error());
  const bool focused = (*states & kFocusedBit) != 0;

  auto children = get_children(connection, bus, path, Part::ObjectPath, budget);
  if (!children) return std::unexpected(children.error());
  for (const auto& child : *children) {
    auto found = find_element(connection, bus, child, depth - 1, budget);
    if (found && *found) return found;
  }

  if (!focused) return std::optional<FocusedElement>{};
  auto reply = call(connection, bus, path, kAccessible, "GetRoleName", "(s)", budget);
  if (!reply) return std::unexpected(reply.error());
  const gchar* role = nullptr;
  g_variant_get(reply->get(), "(&s)", &role);
  QLOG_DEBUG(kTarget, "AT-SPI2: focused element at {} role='{}'", path, role);
  return std::optional<FocusedElement>(FocusedElement{bus, path, role, *states});
}

}  // namespace

Result<std::optional<std::string>> find_focused_element(GDBusConnection* connection,
                                                        const std::string& bus,
                                                        const std::string& path, unsigned depth,
                                                        const WalkBudget& budget) {
  auto found = find_element(connection, bus, path, depth, budget);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*found)->role));
}

namespace {

// Our own accessible objects are answered by the GTK loop: a walk from its
// thread would wait on itself until every call to us timed out.
bool refused_on_ui_thread() {
  if (!ui::on_ui_thread()) return false;
  QLOG_WARN(kTarget, "AT-SPI2: focus detection is never run on the GTK thread");
  return true;
}

}  // namespace

FocusOwner focus_owner() {
  const auto window = active_window();
  if (!window) return {};
  return FocusOwner{true, window->pid};
}

std::optional<FocusedElement> detect_focused_element_linux(const WalkLimits& limits) {
  if (refused_on_ui_thread()) return std::nullopt;
  return walk_then(limits, [](std::optional<Walked> walked, const WalkBudget&) {
    if (!walked) return std::optional<FocusedElement>();
    return std::move(walked->element);
  });
}

std::optional<std::string> detect_focused_role_linux(const WalkLimits& limits) {
  auto element = detect_focused_element_linux(limits);
  if (!element) return std::nullopt;
  return std::move(element->role);
}

struct FocusedText::State {
  Connection a11y;
  FocusedElement element;
  std::string toolkit;
  std::chrono::milliseconds call_timeout;
};

namespace {

// The name of the toolkit of the application that serves the element;
// empty when it does not say.
std::string toolkit_of(GDBusConnection* connection, const FocusedElement& element,
                       const WalkBudget& budget) {
  auto reply =
      call(connection, element.bus, kRootPath, "org.freedesktop.DBus.Properties", "Get", "(v)",
           budget, g_variant_new("(ss)", "org.a11y.atspi.Application", "ToolkitName"));
  if (!reply) return {};
  const Variant value(g_variant_get_child_value(reply->get(), 0));
  const Variant name(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(name.get(), nullptr);
}

}  // namespace

FocusedText::FocusedText(std::unique_ptr<State> state) : state_(std::move(state)) {}
FocusedText::FocusedText(FocusedText&&) noexcept = default;
FocusedText& FocusedText::operator=(FocusedText&&) noexcept = default;
FocusedText::~FocusedText() = default;

namespace {

// The connection to the accessibility bus that the last search found the
// focused element over, and the session bus it was found through: the next
// search goes straight to the registry over it, where a whole walk first
// takes some ten round trips to connect (tens of milliseconds on a busy
// desktop, while the text waits for its answer).
struct KeptConnection {
  std::mutex mutex;
  std::string session;
  Connection a11y;
};

KeptConnection& kept() {
  static auto* connection = new KeptConnection;  // never freed: used up to the end
  return *connection;
}

std::string session_bus_address() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

// The walk for FocusedText: over the kept connection where it still serves,
// else the whole walk, whose connection is kept.
std::optional<Walked> walk_keeping(const WalkBudget& budget) {
  const std::string session = session_bus_address();
  Connection a11y;
  {
    std::lock_guard lock(kept().mutex);
    if (!session.empty() && kept().session == session && kept().a11y &&
        g_dbus_connection_is_closed(kept().a11y.get()) == FALSE) {
      a11y = kept().a11y;
    }
  }
  if (a11y) {
    if (auto walked = walk_apps(a11y, budget, search_app)) return walked;
  }
  auto connected = connect_a11y(budget);
  if (!connected) return std::nullopt;
  auto walked = walk_apps(*connected, budget, search_app);
  if (walked && !session.empty()) {
    std::lock_guard lock(kept().mutex);
    kept().session = session;
    kept().a11y = walked->a11y;
  }
  return walked;
}

}  // namespace

std::optional<FocusedText> FocusedText::find(const WalkLimits& limits, GCancellable* stop) {
  if (refused_on_ui_thread()) return std::nullopt;
  return walk_then(
      limits,
      [&](std::optional<Walked> walked, const WalkBudget& budget) -> std::optional<FocusedText> {
        if (!walked || !walked->element) return std::nullopt;
        std::string toolkit = toolkit_of(walked->a11y.get(), *walked->element, budget);
        return FocusedText(
            std::make_unique<State>(State{std::move(walked->a11y), std::move(*walked->element),
                                          std::move(toolkit), limits.call_timeout}));
      },
      stop, walk_keeping);
}

const std::string& FocusedText::role() const {
  return state_->element.role;
}

std::uint32_t FocusedText::states() const {
  return state_->element.states;
}

const std::string& FocusedText::toolkit() const {
  return state_->toolkit;
}

Result<TextBeforeCaret> FocusedText::read(std::size_t characters,
                                          Clock::time_point deadline) const {
  if (refused_on_ui_thread()) return fail("focus detection is never run on the GTK thread");
  const WalkBudget budget{deadline, state_->call_timeout, nullptr};
  const FocusedElement& element = state_->element;
  GDBusConnection* connection = state_->a11y.get();
  // One property at a time: Qt 5's accessibility bridge reads a second
  // argument of every Properties call, and a GetAll, which has one, crashed
  // the application (a null QVariant in its message handler).
  const auto property = [&](const char* name) -> Result<gint32> {
    auto reply = call(connection, element.bus, element.path, "org.freedesktop.DBus.Properties",
                      "Get", "(v)", budget, g_variant_new("(ss)", kText, name));
    if (!reply) return std::unexpected(reply.error());
    const Variant boxed(g_variant_get_child_value(reply->get(), 0));
    const Variant value(g_variant_get_variant(boxed.get()));
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
      return std::unexpected(std::string("its ") + name + " is no number");
    }
    return g_variant_get_int32(value.get());
  };
  const auto characters_in = property("CharacterCount");
  if (!characters_in) return fail("the focused element offers no text: {}", characters_in.error());
  const gint32 count = *characters_in;
  if (count < 0) return fail("the focused element offers no text");
  const auto caret_at = property("CaretOffset");
  const gint32 caret = caret_at && *caret_at <= count ? *caret_at : -1;
  const gint32 end = caret >= 0 ? caret : count;
  const auto wanted =
      static_cast<gint32>(std::min<std::size_t>(characters, static_cast<std::size_t>(end)));
  auto part = call(connection, element.bus, element.path, kText, "GetText", "(s)", budget,
                   g_variant_new("(ii)", end - wanted, end));
  if (!part) return fail("the focused element's text could not be read: {}", part.error());
  const gchar* value = nullptr;
  g_variant_get(part->get(), "(&s)", &value);
  return TextBeforeCaret{count, caret, value};
}

Result<std::string> focused_selected_text(const WalkLimits& limits) {
  if (refused_on_ui_thread()) return fail("focus detection is never run on the GTK thread");
  return walk_then(limits, [](std::optional<Walked> walked, const WalkBudget& budget) {
    if (!walked || !walked->element) return Result<std::string>(fail("nothing has the focus"));
    return selected_text_of(walked->a11y.get(), *walked->element, budget);
  });
}

}  // namespace quorl::focus::linux
