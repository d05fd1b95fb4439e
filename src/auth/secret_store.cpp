#include "auth/secret_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace quorl::auth {
namespace {

// The item is found by its schema and one attribute.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quorl.mac.SignIn",
      SECRET_SCHEMA_NONE,
      {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}
constexpr const char* kAttribute = "item";
constexpr const char* kValue = "refresh-token";
constexpr const char* kLabel = "Quorl sign-in";

struct Pending {
  GAsyncResult* result = nullptr;
  GCancellable* cancellable = nullptr;
  bool timed_out = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_time_limit(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  pending->timed_out = true;
  g_cancellable_cancel(pending->cancellable);
  return G_SOURCE_REMOVE;
}

bool service_missing(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

class KeyringSecretStore final : public SecretStore {
 public:
  explicit KeyringSecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  SecretResult<std::optional<std::string>> lookup() override {
    std::optional<std::string> value;
    auto done = run(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_lookup(schema(), c, cb, data, kAttribute, kValue, nullptr);
        },
        [&](GAsyncResult* result, GError** error) {
          // No secret and no error: there is no item (or the user would not
          // unlock it).
          gchar* secret = secret_password_lookup_finish(result, error);
          if (secret != nullptr) {
            value.emplace(secret);
            secret_password_free(secret);
          }
          return true;
        });
    if (!done) return std::unexpected(std::move(done.error()));
    return value;
  }

  SecretResult<void> store(const std::string& secret) override {
    return run(
        [&secret](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret.c_str(), c, cb,
                                data, kAttribute, kValue, nullptr);
        },
        [](GAsyncResult* result, GError** error) {
          return secret_password_store_finish(result, error) != FALSE;
        });
  }

  SecretResult<void> clear() override {
    auto done = run(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_clear(schema(), c, cb, data, kAttribute, kValue, nullptr);
        },
        [](GAsyncResult* result, GError** error) {
          // False without an error: there was no item.
          secret_password_clear_finish(result, error);
          return true;
        });
    // Where there is no secret service there is no item either.
    if (!done && done.error().unavailable) return {};
    return done;
  }

 private:
  // Runs one asynchronous libsecret call on a main context of this thread's
  // own, so that a prompt or a silent service is cut off at the time limit.
  // `finish` reads the outcome and says whether the call did its work.
  template <class Start, class Finish>
  SecretResult<void> run(Start start, Finish finish) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Pending pending;
    pending.cancellable = g_cancellable_new();
    GSource* limit = g_timeout_source_new(static_cast<guint>(limit_.count()));
    g_source_set_callback(limit, on_time_limit, &pending, nullptr);
    g_source_attach(limit, context);
    start(pending.cancellable, on_ready, &pending);
    while (pending.result == nullptr) g_main_context_iteration(context, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);

    GError* error = nullptr;
    const bool done = finish(pending.result, &error);
    g_object_unref(pending.result);
    // What the call left behind runs before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(pending.cancellable);

    if (error == nullptr) {
      if (done) return {};
      return std::unexpected(SecretError{"the desktop's keyring refused: it stayed locked", false});
    }
    SecretError out;
    if (pending.timed_out) {
      out.message = fmt::format("the desktop's keyring did not answer within {} s",
                                (limit_.count() + 999) / 1000);
    } else if (service_missing(error)) {
      out.message = fmt::format("the desktop offers no secret service: {}", error->message);
      out.unavailable = true;
    } else {
      out.message = fmt::format("the desktop's keyring failed: {}", error->message);
    }
    g_error_free(error);
    return std::unexpected(std::move(out));
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> keyring_secret_store(std::chrono::milliseconds time_limit) {
  return std::make_shared<KeyringSecretStore>(time_limit);
}

}  // namespace quorl::auth
