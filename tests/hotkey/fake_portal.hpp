#pragma once
// A stand-in for the desktop portal's GlobalShortcuts on the test's session
// bus: it owns the portal's name, answers CreateSession (or refuses it),
// records what BindShortcuts was given and emits activations on request.
#include <gio/gio.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorl::hotkey::testing {

class FakePortal {
 public:
  struct Config {
    bool refuse_session = false;
    bool shortcuts_interface = true;
  };
  explicit FakePortal(Config config);
  FakePortal() : FakePortal(Config{}) {}
  ~FakePortal();
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  // Connects, exports the portal object and takes the name.
  bool start();
  // Emits Activated from the portal for its session (or the given one).
  void activate(const std::string& id, std::optional<std::string> session = std::nullopt);
  // Gives up the name, as a portal that exits does.
  void vanish();

  struct Bound {
    std::string session;
    std::string shortcuts;  // g_variant_print form
    std::string parent_window;
    std::string options;
  };
  std::optional<Bound> bound() const;
  std::string session_handle() const;
  std::string client() const;  // the unique name that created the session
  int sessions_created() const;

 private:
  void run_on_thread(std::function<void()> fn);
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer);

  Config config_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<Bound> bound_;
  std::string session_;
  std::string client_;
  int sessions_ = 0;
};

// Emits a signal from a connection of its own, as any other client of the
// bus could; returns once the bus has routed it.
void spoof_activation(const std::string& destination, const std::string& session,
                      const std::string& id);

}  // namespace quorl::hotkey::testing
