// The sign-in record on a desktop whose session bus has no secret service,
// and with one that never answers: the refresh token is never written in
// the clear, and no call waits past its time limit.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/secret_store.hpp"
#include "auth/token_store.hpp"
#include "test_support.hpp"

namespace quorl::auth {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Each test gets a fresh temporary folder and its own keyring-backed secret store, built with no
// time limit given; the session bus these tests run on has no secret service.
class NoKeyring : public ::testing::Test {
 protected:
  // The stores read anew for each "start", as each program reads them.
  Records records() {
    // A new registry on each call means each Records opens auth.json anew instead of reusing an
    // earlier open; the lambda holds a shared copy, so the registry lives as long as the Records.
    auto registry = std::make_shared<datafile::KeyValueStores>();
    return Records{
        [registry, d = dir.path()] { return registry->open(d, token_store::kStoreName); }, secrets};
  }
  // The tests expect an empty string where no file was ever written.
  std::string file() const { return test::read_file(dir.path() / "auth.json"); }

  test::TempDir dir;
  std::shared_ptr<SecretStore> secrets = keyring_secret_store();
};

// Both lookup and store fail with unavailable set, while clear succeeds because there is nothing
// to remove.
TEST_F(NoKeyring, TheKeyringSaysItIsMissingAndHasNothingToClear) {
  const auto lookup = secrets->lookup();
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().unavailable);
  EXPECT_TRUE(lookup.error().message.starts_with("the desktop offers no secret service"))
      << lookup.error().message;
  const auto stored = secrets->store("refresh-1");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().unavailable);
  EXPECT_TRUE(secrets->clear());
}

TEST_F(NoKeyring, NothingIsSavedAndAPlainRecordStaysAsItWas) {
  const StoredAuth record{"refresh-1", "ann@example.com", "uid-ann", "password", std::nullopt};
  const auto saved = token_store::save(records(), record);
  ASSERT_FALSE(saved);
  // The failure is marked as coming from the secret service, and the file is still empty: the
  // token is not written in the clear instead.
  EXPECT_TRUE(saved.error().at_secret_service);
  EXPECT_EQ(file(), "");

  // An older record with its token in the clear is still read; it cannot be
  // moved, so it is left alone.
  const std::string plain =
      R"({"auth":{"refresh_token":"plain-1","email":"e","uid":"u","provider":"password"}})";
  test::write_file(dir.path() / "auth.json", plain);
  const auto loaded = token_store::load(records());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->refresh_token, "plain-1");
  EXPECT_EQ(file(), plain);

  // Without its token in the file, a record needs the keyring.
  test::write_file(dir.path() / "auth.json", R"({"auth":{"email":"e","uid":"u","provider":"p"}})");
  // The token is in neither place, so the load fails with the keyring's own message.
  const auto failed = token_store::load(records());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("the desktop offers no secret service")) << failed.error();

  // Clearing needs no keyring.
  EXPECT_TRUE(token_store::clear(records()));
  EXPECT_FALSE(Json::parse(file()).contains("auth"));
}

// A secret service that takes every call and never answers, on a
// connection and thread of its own.
class SilentSecretService {
 public:
  // The constructor blocks until run() has finished its setup, so owned() already holds its final
  // value when the test reads it.
  SilentSecretService() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // The loop runs on the service thread, so the quit is posted to that thread's context; join then
  // waits for run() to answer the held calls and close the connection.
  ~SilentSecretService() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // on_call appends from the service thread, so the count is read under the same mutex.
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  // The invocation is kept and never replied to here, which is what makes the service silent; it
  // is answered only after the loop ends.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* service = static_cast<SilentSecretService*>(self);
    std::lock_guard lock(service->mutex_);
    service->held_.push_back(invocation);
  }

  void run() {
    // The context is made the thread default before the object is registered, so method calls are
    // dispatched on this thread's loop.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // A connection of its own, rather than the shared session bus, so the bus name it takes is
    // released when this connection closes.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {nullptr}};
    if (bus != nullptr && node != nullptr) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // Flag 4 asks D-Bus not to queue the request, and reply 1 means this connection became the
      // primary owner, so owned_ is true only when it really holds the name.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(reply);
      }
    }
    {
      // ready_ is set even when setup failed, so the constructor never hangs; the test then fails
      // on owned().
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    // Every held call gets an error reply before shutdown, and the flush sends those replies out
    // before the connection closes.
    for (GDBusMethodInvocation* invocation : held_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "gone");
    }
    if (bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
};

// Last in this file: the service stays registered with libsecret.
TEST_F(NoKeyring, AKeyringThatNeverAnswersIsCutOffAtTheTimeLimit) {
  SilentSecretService silent;
  ASSERT_TRUE(silent.owned());
  const auto limited = keyring_secret_store(300ms);
  const auto stored = limited->store("refresh-1");
  ASSERT_FALSE(stored);
  // A service that exists but does not answer is not reported as unavailable, unlike the missing
  // service in the first test.
  EXPECT_FALSE(stored.error().unavailable);
  EXPECT_EQ(stored.error().message, "the desktop's keyring did not answer within 1 s");
  // At least one call reached the silent service, so the store really waited on a pending call
  // before it gave up.
  EXPECT_GE(silent.calls(), 1u);

  // The same file store, but with the time-limited keyring, so the save stops at the secret
  // service and writes nothing to the file.
  Records stuck = records();
  stuck.secrets = limited;
  const auto saved = token_store::save(
      stuck, StoredAuth{"refresh-1", "ann@example.com", "uid-ann", "password", std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().at_secret_service);
  EXPECT_EQ(file(), "");
  EXPECT_FALSE(limited->lookup());
}

}  // namespace
}  // namespace quorl::auth
