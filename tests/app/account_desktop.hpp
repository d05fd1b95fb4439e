#pragma once
// The account commands through the program's real dispatcher: a real shell
// in-process (no windows; its key-value store holds "auth.json"), the
// account state the program makes (its keyring is the desktop's secret
// service on the harness's bus), and the stand-ins for the identity service
// and the product's API service on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/account_wiring.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "auth/state.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "fake_api/fake_api.hpp"
#include "fake_identity/fake_identity.hpp"
#include "program_parts.hpp"
#include "shell/shell.hpp"
#include "test_support.hpp"

namespace quorl::test {

// One command call whose answer can be waited for later.
class PendingCall {
 public:
  PendingCall(const app::Context& context, const std::string& name, json::Ordered payload) {
    shell::Call call;
    call.name = name;
    call.payload = std::move(payload);
    call.window = "main";
    auto state = state_;
    call.responder = shell::Responder(name, [state](std::string envelope) {
      std::lock_guard lock(state->mutex);
      state->envelope = std::move(envelope);
      state->cv.notify_all();
    });
    if (!app::dispatch(context, call)) {
      std::lock_guard lock(state_->mutex);
      state_->envelope = R"j({"ok":false,"error":"(not in the table)"})j";
    }
  }

  // {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
  json::Ordered wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, limit, [&] { return state_->envelope.has_value(); });
    if (!state_->envelope) return json::Ordered{{"ok", false}, {"error", "(no answer)"}};
    return json::Ordered::parse(*state_->envelope);
  }
  bool answered() const {
    std::lock_guard lock(state_->mutex);
    return state_->envelope.has_value();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> envelope;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The value of a call that resolved, or a test failure.
inline json::Ordered value_of(const json::Ordered& envelope) {
  EXPECT_TRUE(envelope.value("ok", false)) << envelope.dump();
  return envelope.contains("value") ? envelope["value"] : json::Ordered();
}
inline std::string error_of(const json::Ordered& envelope) {
  EXPECT_FALSE(envelope.value("ok", true)) << envelope.dump();
  return envelope.value("error", "");
}

// What the desktop's keyring holds for the program ("" when nothing).
inline std::string keyring_secret() {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto run = proc::run({"secret-tool", "lookup", "item", "refresh-token"}, options);
  return run && run->exit_code == 0 ? run->out : std::string();
}

class AccountDesktop {
 public:
  // `log_filter`: what the tests may look for in the log; empty leaves the
  // logger as it is.
  // `keyring_limit`: how long each keyring call may take.
  explicit AccountDesktop(const std::string& log_filter = "info",
                          std::chrono::milliseconds keyring_limit = auth::kSecretTimeLimit)
      : keyring_limit_(keyring_limit),
        log_(log_filter.empty() ? nullptr : std::make_unique<LogCapture>(log_filter)),
        identity_url_("QUORL_IDENTITY_URL", identity.url()),
        token_url_("QUORL_TOKEN_URL", identity.url()),
        gateway_url_("QUORL_GATEWAY_URL", api.url()) {
    start();
  }
  ~AccountDesktop() {
    shell_.reset();
    parts_.reset();
  }

  // A new program on the same data directory and desktop: the account state
  // as a fresh start finds it.
  void restart() {
    shell_.reset();
    parts_.reset();
    start();
  }

  shell::Shell& shell() { return *shell_; }
  auth::AuthState& account() { return parts_->account(); }
  // The sign-in record as the program's commands reach it.
  auth::Records records() {
    return app::account_records(parts_->state().stores, shell_->data_dir(), parts_->account());
  }
  const LogCapture& log() const { return *log_; }
  bool logged(const std::string& message) const { return log_->contains(message); }
  std::size_t logged_prefix(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : log_->messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }

  json::Ordered call(const std::string& name, json::Ordered payload = json::Ordered::object()) {
    return PendingCall(context(), name, std::move(payload)).wait();
  }
  std::unique_ptr<PendingCall> start_call(const std::string& name,
                                          json::Ordered payload = json::Ordered::object()) {
    return std::make_unique<PendingCall>(context(), name, std::move(payload));
  }
  json::Ordered sign_in(const std::string& email, const std::string& password) {
    return call("auth_sign_in_email", json::Ordered{{"email", email}, {"password", password}});
  }

  // The entry "auth" of auth.json as it is on disk (null when none).
  json::Ordered stored_entry() const {
    const std::string text = read_file(auth_file());
    if (text.empty()) return json::Ordered();
    const auto file = json::Ordered::parse(text, nullptr, false);
    return file.is_object() && file.contains("auth") ? file["auth"] : json::Ordered();
  }
  std::filesystem::path auth_file() const { return data_.path() / "auth.json"; }
  const std::filesystem::path& data_dir() const { return data_.path(); }

  // Makes the stored tokens due for renewal (as if time had passed).
  void expire_tokens() { expire_in(60 * 1000); }
  // Moves the stored tokens' expiry to this far ahead.
  void expire_in(std::int64_t ahead_ms) {
    const auto now = account().snapshot();
    ASSERT_TRUE(now.tokens);
    auto tokens = *now.tokens;
    tokens.expires_at_ms = auth::now_ms() + ahead_ms;
    ASSERT_TRUE(account().renew(now.generation, tokens));
  }

  FakeIdentity identity;
  FakeApi api;
  std::string error;

 private:
  app::Context context() { return app::shell_context(*shell_, &parts_->parts()); }
  void start() {
    auto context = app::build_app_context();
    context.windows.clear();
    parts_ = std::make_unique<OwnedParts>(app::make_account_state(keyring_limit_));
    shell::Builder builder;
    builder.invoke_handler(app::command_handler(parts_->parts())).data_dir(data_.path());
    auto built = builder.build(std::move(context));
    if (!built) {
      error = built.error();
      return;
    }
    shell_ = std::move(*built);
  }

  std::chrono::milliseconds keyring_limit_;
  TempDir data_;
  std::unique_ptr<LogCapture> log_;
  ScopedEnv identity_url_;
  ScopedEnv token_url_;
  ScopedEnv gateway_url_;
  std::unique_ptr<OwnedParts> parts_;
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace quorl::test
