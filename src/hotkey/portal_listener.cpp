/*
 * Runs a GlobalShortcuts portal client on its own thread, with a private D-Bus connection and a
 * main context of its own. Portal::run connects and learns the portal's unique bus name, then
 * creates a session by waiting for the request's Response signal with a timeout. It then binds two
 * toggle shortcuts, subscribes to the Activated and Closed signals and runs the main loop. The
 * loop ends on a stop request, on a closed connection, when the portal leaves the bus, or when the
 * session is closed. Each signal handler checks the sender against the portal's unique name.
 * start_wayland_listener starts the thread and awaits its Status through a one-shot channel.
 */
#include "hotkey/portal_listener.hpp"

#include <gio/gio.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "core/c_ptr.hpp"
#include "core/gerror.hpp"
#include "core/log.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"

namespace quorl::hotkey::wayland {
namespace {

constexpr std::string_view kTarget = "quorl::hotkey::wayland";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

struct Shortcut {
  const char* id;
  const char* description;
};
constexpr Shortcut kShortcuts[] = {{"voice-toggle", "Toggle Voice Typing"},
                                   {"wand-toggle", "Toggle Magic Wand"}};

// Two 32-bit random values as 16 hex digits after "quorl_". Only letters, digits and the
// underscore appear, so the token can be used as an object path element.
std::string fresh_token() {
  std::random_device random;
  return fmt::format("quorl_{:08x}{:08x}", random(), random());
}

using OwnedVariant = CPtr<GVariant, g_variant_unref>;

// The listener's thread: one private connection, one main context.
class Portal {
 public:
  // Pushing the new context as the thread default makes the GDBus calls and signal callbacks of
  // this thread dispatch on it. For that reason the Portal must be built and destroyed on one
  // thread, since the destructor pops the context again.
  Portal(const Context& context, const Options& options)
      : context_(context),
        options_(options),
        main_context_(g_main_context_new()),
        loop_(g_main_loop_new(main_context_, FALSE)) {
    g_main_context_push_thread_default(main_context_);
  }

  // Unsubscribes and disconnects before the connection is dropped, so no callback can reach the
  // Portal after it is gone.
  ~Portal() {
    if (connection_ != nullptr) {
      for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(connection_, id);
      if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
      if (!session_handle_.empty() && !g_dbus_connection_is_closed(connection_)) {
        // Let the portal drop our shortcuts now rather than when we vanish.
        // Addressed to the portal we spoke to: a portal that has gone must not
        // be started again just to hear this.
        g_dbus_connection_call(connection_, portal_owner_.c_str(), session_handle_.c_str(),
                               kSessionInterface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr, nullptr);
        // The Close call above is sent without waiting for a reply; flushing makes sure the
        // message leaves before the connection is released.
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      }
      g_object_unref(connection_);
    }
    // Run what is still queued (cancelled calls, idle stop requests).
    while (g_main_context_iteration(main_context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(main_context_);
    g_main_context_unref(main_context_);
  }
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  Status run() {
    // The callback runs on the thread that requests the stop, or at once if a stop was already
    // requested. It therefore only sets the atomic flag and hands the loop quit to the portal's
    // own context.
    std::stop_callback on_stop(options_.stop, [this] {
      stopped_.store(true);
      g_main_context_invoke(
          main_context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    });
    QLOG_INFO(kTarget, "Initializing Wayland GlobalShortcuts portal");
    if (auto s = connect(); !s) return s;
    if (auto s = create_session(); !s) return s;
    // A stop during session creation ends run successfully, without binding any shortcut.
    if (stopped_) return {};
    QLOG_INFO(kTarget, "GlobalShortcuts session created");
    if (auto s = bind_shortcuts(); !s) return s;
    QLOG_INFO(kTarget, "Shortcuts registration requested");
    subscribe_activations();
    QLOG_INFO(kTarget, "Wayland GlobalShortcuts listener started (toggle mode)");
    QLOG_INFO(kTarget,
              "Configure your shortcut in system settings, then press it to toggle recording");
    // GLib forgets a quit made before g_main_loop_run, so a stop or a lost stream that came
    // earlier is caught here through the flags.
    if (!stopped_ && !stream_ended_) g_main_loop_run(loop_);
    return {};
  }

 private:
  Status connect() {
    GError* error = nullptr;
    std::string address;
    // A configured bus address replaces the session bus lookup.
    if (options_.bus_address) {
      address = *options_.bus_address;
    } else {
      g_autofree gchar* found =
          g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (found == nullptr) return fail(take_error_text(error));
      address = found;
    }
    // A connection of its own, not the shared session bus connection, so its signals are delivered
    // to this thread's main context. The flags make it authenticate and register with the bus,
    // which gives it a unique name.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) return fail(take_error_text(error));
    // Without this, a closed bus connection would exit the process; the "closed" handler ends the
    // stream instead.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    // Asking for the interface's version also starts the portal when the
    // bus activates it on demand.
    OwnedVariant version(g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    // A failure here means the portal service, or its GlobalShortcuts interface, is not there.
    if (!version) return fail(take_error_text(error));

    // Signals are only believed from the portal itself: its unique name,
    // not the well-known one that any client could claim to speak for.
    OwnedVariant owner(g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!owner) return fail(take_error_text(error));
    const gchar* unique = nullptr;
    // "&s" borrows the string from the reply, so it is copied into portal_owner_ before `owner`
    // frees the reply.
    g_variant_get(owner.get(), "(&s)", &unique);
    portal_owner_ = unique;

    closed_handler_ = g_signal_connect(
        connection_, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
          static_cast<Portal*>(self)->end_stream();
        }),
        this);
    // The portal leaving the bus ends our session with it.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer self) {
          auto* portal = static_cast<Portal*>(self);
          // The subscription already filters on the portal's well-known name. A change whose old
          // owner is the unique name stored earlier means the portal left the bus or was replaced.
          if (g_strcmp0(sender, "org.freedesktop.DBus") != 0) return;
          const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
          if (portal->portal_owner_ == old_owner) portal->end_stream();
        },
        this, nullptr));
    return {};
  }

  // Builds the path where the portal is expected to create the request object. For example, the
  // unique name ":1.42" with token T gives kPortalPath + "/request/1_42/T".
  std::string request_path(const std::string& token) const {
    std::string sender = g_dbus_connection_get_unique_name(connection_);
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    for (char& c : sender) {
      if (c == '.') c = '_';
    }
    return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
  }

  // Accepts a Response only from the portal's unique name, and only the first one. It then quits
  // the loop so that create_session can go on.
  guint subscribe_response(const std::string& path) {
    return g_dbus_connection_signal_subscribe(
        connection_, portal_owner_.c_str(), kRequestInterface, "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer self) {
          auto* portal = static_cast<Portal*>(self);
          if (portal->portal_owner_ != sender || portal->response_) return;
          portal->response_.reset(g_variant_ref(parameters));
          g_main_loop_quit(portal->loop_);
        },
        this, nullptr);
  }

  Status create_session() {
    const std::string token = fresh_token();
    std::string expected = request_path(token);
    // Subscribed before asking, so a quick answer is not missed.
    guint response_id = subscribe_response(expected);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The session gets its own fresh token, separate from the request's handle token.
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(fresh_token().c_str()));
    GError* error = nullptr;
    OwnedVariant reply(g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, kShortcutsInterface, "CreateSession",
        g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error));
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(connection_, response_id);
      return fail(take_error_text(error));
    }
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    // If the answer has already arrived on the expected path, that subscription did its job and is
    // kept.
    if (expected != handle && !response_) {
      // An older portal picked its own request path.
      g_dbus_connection_signal_unsubscribe(connection_, response_id);
      response_id = subscribe_response(handle);
    }
    // The loop waits until the Response arrives, the timeout fires, a stop quits it, or the
    // connection or the portal goes away.
    if (!response_ && !stopped_) {
      GSource* timeout =
          g_timeout_source_new(static_cast<guint>(options_.response_timeout.count()));
      g_source_set_callback(
          timeout,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_, nullptr);
      g_source_attach(timeout, main_context_);
      g_main_loop_run(loop_);
      // Destroyed right away so that a pending timeout cannot quit the main loop later.
      g_source_destroy(timeout);
      g_source_unref(timeout);
    }
    g_dbus_connection_signal_unsubscribe(connection_, response_id);
    if (stopped_) return {};
    if (!response_) return fail("the portal did not answer the session request");
    guint32 code = 0;
    GVariant* results = nullptr;
    // Takes the response code and an owned reference to the results dictionary, which
    // owned_results releases on every return.
    g_variant_get(response_.get(), "(u@a{sv})", &code, &results);
    OwnedVariant owned_results(results);
    // Code 1 reads "cancelled"; every other non-zero code, 2 for example, reads "failed".
    if (code != 0) {
      return fail("the portal refused the session ({})", code == 1 ? "cancelled" : "failed");
    }
    const gchar* session = nullptr;
    // The handle is accepted whether it is typed as a string or as an object path.
    if (!g_variant_lookup(results, "session_handle", "&s", &session) &&
        !g_variant_lookup(results, "session_handle", "&o", &session)) {
      return fail("the portal's answer has no session handle");
    }
    // The handle is later used as an object path in BindShortcuts, as the Closed signal's path
    // filter and in Close, so it is checked here first.
    if (!g_variant_is_object_path(session)) return fail("the portal's session handle is invalid");
    session_handle_ = session;
    return {};
  }

  // Builds one (id, {description}) entry per element of kShortcuts, with an empty parent window.
  // Only the call's reply is checked; the portal's later Response to this request is not awaited.
  Status bind_shortcuts() {
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : kShortcuts) {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&properties, "{sv}", "description",
                            g_variant_new_string(s.description));
      g_variant_builder_add(&shortcuts, "(sa{sv})", s.id, &properties);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(fresh_token().c_str()));
    GError* error = nullptr;
    OwnedVariant reply(g_dbus_connection_call_sync(
        connection_, kPortalName, kPortalPath, kShortcutsInterface, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", session_handle_.c_str(), &shortcuts, "", &options),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    if (!reply) return fail(take_error_text(error));
    return {};
  }

  void subscribe_activations() {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, portal_owner_.c_str(), kShortcutsInterface, "Activated", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant* parameters,
            gpointer self) { static_cast<Portal*>(self)->activated(sender, parameters); },
        this, nullptr));
    // Session closure is only heard on this session's object path.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        connection_, portal_owner_.c_str(), kSessionInterface, "Closed", session_handle_.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
            GVariant*, gpointer self) {
          auto* portal = static_cast<Portal*>(self);
          if (portal->portal_owner_ == sender) portal->end_stream();
        },
        this, nullptr));
  }

  void activated(const gchar* sender, GVariant* parameters) {
    // Any client may send a signal our way; only the portal, speaking of
    // our own session, may start a recording.
    if (portal_owner_ != sender) return;
    // g_variant_get needs the exact type, so any other shape of signal is dropped before it.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    // The timestamp and the options are not needed, and the null pointers skip them.
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (session_handle_ != session) return;
    QLOG_DEBUG(kTarget, "Shortcut activated: {}", id);
    if (g_strcmp0(id, "voice-toggle") == 0) {
      toggle_recording(context_);
    } else if (g_strcmp0(id, "wand-toggle") == 0) {
      toggle_wand(context_);
    }
  }

  // The flag makes run skip the loop if the loop has not started yet; the quit ends the loop if it
  // is running. The quit also ends the wait in create_session.
  void end_stream() {
    stream_ended_ = true;
    g_main_loop_quit(loop_);
  }

  // Both references point into the captures of the thread lambda in start_wayland_listener, which
  // live as long as the thread.
  const Context& context_;
  const Options& options_;
  GMainContext* main_context_;
  GMainLoop* loop_;
  GDBusConnection* connection_ = nullptr;
  gulong closed_handler_ = 0;
  std::vector<guint> subscriptions_;
  std::string portal_owner_;
  std::string session_handle_;
  OwnedVariant response_;
  // Atomic because the stop callback sets it from another thread. stream_ended_ is set only by
  // callbacks on this thread's context.
  std::atomic<bool> stopped_{false};
  bool stream_ended_ = false;
};

// An empty is_recording counts as not recording, so the toggle presses the role. The result is
// true when the press starts a recording and false when it stops one.
bool toggle(const Context& context, Role role, std::string_view stopping,
            std::string_view starting) {
  const bool recording = context.is_recording && context.is_recording();
  if (recording) {
    QLOG_INFO("quorl", "{}", stopping);
    context.outputs().released(role);
  } else {
    QLOG_INFO("quorl", "{}", starting);
    context.outputs().pressed(role);
  }
  return !recording;
}

}  // namespace

bool toggle_recording(const Context& context) {
  return toggle(context, Role::Dictation, "Toggle: stopping recording",
                "Toggle: starting recording");
}

bool toggle_wand(const Context& context) {
  return toggle(context, Role::Wand, "Wand toggle: stopping", "Wand toggle: starting");
}

Status run_portal_listener(const Context& context, const Options& options) {
  Portal portal(context, options);
  return portal.run();
}

asio::awaitable<Status> start_wayland_listener(Context context, Options options) {
  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<runtime::OneShot<Status>>(executor);
  try {
    // The thread is detached. The shared_ptr keeps the channel alive for whichever side outlives
    // the other, and the moved captures keep Portal's references valid.
    std::thread([done, context = std::move(context), options = std::move(options)] {
      done->send(run_portal_listener(context, options));
    }).detach();
  } catch (const std::exception& e) {
    // Creating the thread can throw; that failure becomes an error Status instead of an exception.
    co_return fail("cannot start the portal thread: {}", e.what());
  }
  auto result = co_await done->receive();
  // An empty result means that no Status reached the channel.
  if (!result) co_return fail("the portal listener ended unexpectedly");
  co_return std::move(*result);
}

}  // namespace quorl::hotkey::wayland
