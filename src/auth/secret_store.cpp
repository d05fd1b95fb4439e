#include "auth/secret_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/gerror.hpp"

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

bool service_missing(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// What a finished libsecret call gave: whether it did its work, and the
// secret a lookup found.
struct Outcome {
  bool done = false;
  std::optional<std::string> secret;
};
using Finish = std::function<Outcome(GAsyncResult*, GError**)>;
using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// One call, shared by its caller and the keyring thread: the caller may give
// up on it at its time limit, and the answer may still come later, or never.
struct Call {
  Finish finish;
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  Outcome outcome;
  GError* error = nullptr;

  ~Call() {
    if (error != nullptr) g_error_free(error);
  }
};

// libsecret's thread: every call starts there and its answer arrives there,
// on a main context that turns for as long as the process runs. libsecret
// keeps one connection to the secret service for the whole process, made
// on the context of the call that first needed it, so there is one such
// thread for the process too. A caller never waits on the library itself,
// only on its own call's answer, for as long as its limit allows.
//
// A call given up on is not cancelled, since libsecret does not always end
// a cancelled call: it is left to finish when the service answers or the bus
// gives up on it, and whatever it answers then is dropped.
//
// The calls run one at a time, in the order they were made: each of
// libsecret's calls is several requests to the service, so a store still
// waiting for a keyring that starts late could otherwise land after a
// delete made after it, and keep the token of an account that signed out.
class KeyringThread {
 public:
  // Never destroyed: a call may still start on it while the process ends.
  static KeyringThread& get() {
    static KeyringThread* const thread = new KeyringThread();
    return *thread;
  }

  // The call's answer within the limit; false when it did not come in time
  // (the call is then left to the library, its late answer dropped). The
  // limit counts the wait for the calls before it.
  bool run(const std::shared_ptr<Call>& call, Start start, std::chrono::milliseconds limit) {
    post([this, call, start = std::move(start)]() mutable {
      waiting_.emplace_back(call, std::move(start));
      if (!busy_) start_next();
    });
    std::unique_lock lock(call->mutex);
    return call->answered_cv.wait_for(lock, limit, [&] { return call->answered; });
  }

 private:
  KeyringThread() : context_(g_main_context_new()) {
    std::thread([context = context_] {
      g_main_context_push_thread_default(context);
      while (true) g_main_context_iteration(context, TRUE);
    }).detach();
  }

  void post(std::function<void()> job) {
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(job)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // On the keyring thread: the oldest waiting call, if no call is running.
  void start_next() {
    busy_ = !waiting_.empty();
    if (!busy_) return;
    auto [call, start] = std::move(waiting_.front());
    waiting_.pop_front();
    start(nullptr, on_ready, new std::shared_ptr<Call>(std::move(call)));
  }

  // The answer, kept for the caller; after its caller gave up, nobody reads
  // it and it goes with the call. The next call starts then.
  static void on_ready(GObject*, GAsyncResult* result, gpointer data) {
    {
      const std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
      Call& call = **held;
      GError* error = nullptr;
      Outcome outcome = call.finish(result, &error);
      std::lock_guard lock(call.mutex);
      call.outcome = std::move(outcome);
      call.error = error;
      call.answered = true;
      call.answered_cv.notify_all();
    }
    get().start_next();
  }

  GMainContext* const context_;
  // Only the keyring thread touches these.
  std::deque<std::pair<std::shared_ptr<Call>, Start>> waiting_;
  bool busy_ = false;
};

class KeyringSecretStore final : public SecretStore {
 public:
  explicit KeyringSecretStore(std::chrono::milliseconds limit) : limit_(limit) {}

  SecretResult<std::optional<std::string>> lookup() override {
    auto outcome = run(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_lookup(schema(), c, cb, data, kAttribute, kValue, nullptr);
        },
        [](GAsyncResult* result, GError** error) {
          // No secret and no error: there is no item (or the user would not
          // unlock it).
          Outcome out{true, std::nullopt};
          gchar* secret = secret_password_lookup_finish(result, error);
          if (secret != nullptr) {
            out.secret.emplace(secret);
            secret_password_free(secret);
          }
          return out;
        });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(outcome->secret);
  }

  SecretResult<void> store(const std::string& secret) override {
    auto outcome = run(
        // The library copies the secret before the call returns.
        [secret](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, kLabel, secret.c_str(), c, cb,
                                data, kAttribute, kValue, nullptr);
        },
        [](GAsyncResult* result, GError** error) {
          return Outcome{secret_password_store_finish(result, error) != FALSE, std::nullopt};
        });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
  }

  SecretResult<void> clear() override {
    auto outcome = run(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
          secret_password_clear(schema(), c, cb, data, kAttribute, kValue, nullptr);
        },
        [](GAsyncResult* result, GError** error) {
          // False without an error: there was no item.
          secret_password_clear_finish(result, error);
          return Outcome{true, std::nullopt};
        });
    // Where there is no secret service there is no item either.
    if (!outcome && outcome.error().unavailable) return {};
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return {};
  }

 private:
  // One asynchronous libsecret call on the keyring thread, waited for up to
  // the time limit, a prompt to unlock the keyring included.
  SecretResult<Outcome> run(Start start, Finish finish) {
    auto call = std::make_shared<Call>();
    call->finish = std::move(finish);
    if (!KeyringThread::get().run(call, std::move(start), limit_)) {
      return std::unexpected(
          SecretError{fmt::format("the desktop's keyring did not answer within {} s",
                                  (limit_.count() + 999) / 1000),
                      false});
    }
    std::lock_guard lock(call->mutex);
    if (call->error == nullptr) {
      if (call->outcome.done) return std::move(call->outcome);
      return std::unexpected(SecretError{"the desktop's keyring refused: it stayed locked", false});
    }
    const bool missing = service_missing(call->error);
    const std::string text = take_error_text(std::exchange(call->error, nullptr));
    if (missing) {
      return std::unexpected(
          SecretError{fmt::format("the desktop offers no secret service: {}", text), true});
    }
    return std::unexpected(
        SecretError{fmt::format("the desktop's keyring failed: {}", text), false});
  }

  std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<SecretStore> keyring_secret_store(std::chrono::milliseconds time_limit) {
  return std::make_shared<KeyringSecretStore>(time_limit);
}

}  // namespace quorl::auth
