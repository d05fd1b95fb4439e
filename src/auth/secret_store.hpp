#pragma once
// The one secret item of the application in the desktop's secret service
// (the freedesktop.org Secret Service on the session bus): it holds the
// refresh token of the sign-in record, which is never written in the clear.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorl::auth {

struct SecretError {
  std::string message;
  // The session bus has no secret service at all (nothing can be stored
  // there, so nothing is stored there either), as opposed to one that
  // failed, refused or did not answer in time.
  bool unavailable = false;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored secret; none when there is no item.
  virtual SecretResult<std::optional<std::string>> lookup() = 0;
  // Creates the item or replaces its secret.
  virtual SecretResult<void> store(const std::string& secret) = 0;
  // Deletes the item; a missing item is no failure.
  virtual SecretResult<void> clear() = 0;
};

// How long one call may take, a prompt to unlock the keyring included.
inline constexpr std::chrono::milliseconds kSecretTimeLimit{20000};

// The item through libsecret. Every call blocks for up to the time limit:
// call it from the blocking pool, never from the GTK thread.
std::shared_ptr<SecretStore> keyring_secret_store(
    std::chrono::milliseconds time_limit = kSecretTimeLimit);

}  // namespace quorl::auth
