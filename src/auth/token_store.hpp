#pragma once
// The sign-in record with which the next start signs the user in again: the
// account details under the key "auth" of the key-value store "auth.json",
// and the refresh token in the desktop's secret service. Every change is
// saved to the file at once.
//
// All three operations block (the secret service, the file): call them from
// the blocking pool.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/key_value_store.hpp"
#include "core/result.hpp"

namespace quorl::auth {

class SecretStore;

struct StoredAuth {
  std::string refresh_token;
  std::string email;
  std::string uid;
  std::string provider;
  std::optional<std::string> display_name;

  friend bool operator==(const StoredAuth&, const StoredAuth&) = default;
};

// Where the record lives: the key-value store "auth.json" of the data
// directory, and the secret item (null: the desktop has no secret service).
struct Records {
  std::function<Result<std::shared_ptr<datafile::KeyValueStore>>()> open_store;
  std::shared_ptr<SecretStore> secrets;
};

namespace token_store {

inline constexpr const char* kStoreName = "auth.json";
inline constexpr const char* kEntry = "auth";

// The record, none when nothing usable is stored, or an error. An older
// entry that still carries its refresh token in the clear is moved: the
// token into the secret service and out of the file, as soon as it is read.
Result<std::optional<StoredAuth>> load(const Records& records);

struct SaveError {
  std::string message;
  // The secret service could not take the token, so nothing was written.
  bool at_secret_service = false;
};
// The token goes into the secret service first, then the details into the
// file. When the file cannot be written it keeps its previous entry, and a
// token that belongs beside other details is taken out of the secret
// service again, so that the two never describe different accounts.
std::expected<void, SaveError> save(const Records& records, const StoredAuth& record);

// Removes the entry and the secret item. The entry goes even when the secret
// service fails, so that no later start signs the user in again; the
// failure is still reported.
Status clear(const Records& records);

// Removes the entry of the file alone.
Status forget_entry(const Records& records);

}  // namespace token_store
}  // namespace quorl::auth
