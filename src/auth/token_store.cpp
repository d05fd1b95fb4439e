#include "auth/token_store.hpp"

#include "auth/secret_store.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace quorl::auth::token_store {
namespace {

constexpr const char* kTarget = "quorl::auth::token_store";
constexpr const char* kNoSecretService = "the desktop offers no secret service";

// The entry without its refresh token.
json::Ordered entry_of(const StoredAuth& record) {
  json::Ordered entry = json::Ordered::object();
  entry["email"] = record.email;
  entry["uid"] = record.uid;
  entry["provider"] = record.provider;
  entry["display_name"] =
      record.display_name ? json::Ordered(*record.display_name) : json::Ordered();
  return entry;
}

// Reads the entry: by member name, or an array of the five values in field
// order (refresh token first).
Result<StoredAuth> read_entry(const json::Ordered& stored, std::optional<std::string>& in_clear) {
  const json::Json value(stored);
  auto record = json::Record::open(value, "StoredAuth",
                                   {"refresh_token", "email", "uid", "provider", "display_name"});
  if (!record) return fail(record.error());
  auto token = record->optional_text("refresh_token");
  if (!token) return fail(token.error());
  auto email = record->text("email");
  if (!email) return fail(email.error());
  auto uid = record->text("uid");
  if (!uid) return fail(uid.error());
  auto provider = record->text("provider");
  if (!provider) return fail(provider.error());
  auto name = record->optional_text("display_name");
  if (!name) return fail(name.error());
  in_clear = std::move(*token);
  return StoredAuth{{}, std::move(*email), std::move(*uid), std::move(*provider), std::move(*name)};
}

}  // namespace

Result<std::optional<StoredAuth>> load(const Records& records) {
  auto store = records.open_store();
  if (!store) return fail(store.error());
  const auto entry = (*store)->get(kEntry);
  if (!entry) return std::optional<StoredAuth>();
  std::optional<std::string> in_clear;
  auto record = read_entry(*entry, in_clear);
  if (!record) return fail(record.error());

  if (in_clear) {
    record->refresh_token = std::move(*in_clear);
    // An older program kept the token in the file: move it where it
    // belongs now. Without a secret service it stays where it is.
    if (records.secrets) {
      if (records.secrets->store(record->refresh_token)) {
        (*store)->set(kEntry, entry_of(*record));
        if (auto saved = (*store)->save(); saved) {
          QLOG_INFO(kTarget, "Moved the saved refresh token into the desktop's keyring");
        } else {
          QLOG_WARN(kTarget, "The saved refresh token stays in {}: {}", kStoreName, saved.error());
        }
      }
    }
  } else {
    if (!records.secrets) return fail(kNoSecretService);
    auto secret = records.secrets->lookup();
    if (!secret) return fail(std::move(secret.error().message));
    if (!*secret) return std::optional<StoredAuth>();
    record->refresh_token = std::move(**secret);
  }
  QLOG_INFO(kTarget, "Loaded saved auth for {}", record->email);
  return std::optional<StoredAuth>(std::move(*record));
}

std::expected<void, SaveError> save(const Records& records, const StoredAuth& record) {
  auto store = records.open_store();
  if (!store) return std::unexpected(SaveError{store.error(), false});
  if (!records.secrets) return std::unexpected(SaveError{kNoSecretService, true});
  if (auto stored = records.secrets->store(record.refresh_token); !stored) {
    return std::unexpected(SaveError{std::move(stored.error().message), true});
  }
  const auto previous = (*store)->get(kEntry);
  const json::Ordered entry = entry_of(record);
  (*store)->set(kEntry, entry);
  if (auto saved = (*store)->save(); !saved) {
    // The file keeps the previous entry. Beside another account's details
    // (or none) the token just stored would sign a mix of two accounts in at
    // the next start: it goes again, and that entry reads as no record.
    if (previous) {
      (*store)->set(kEntry, *previous);
    } else {
      (*store)->remove(kEntry);
    }
    if (previous != entry) (void)records.secrets->clear();
    return std::unexpected(SaveError{saved.error(), false});
  }
  QLOG_INFO(kTarget, "Auth tokens saved for {}", record.email);
  return {};
}

Status clear(const Records& records) {
  auto store = records.open_store();
  if (!store) return fail(store.error());
  std::optional<std::string> secret_error;
  if (records.secrets) {
    if (auto cleared = records.secrets->clear(); !cleared) {
      secret_error = std::move(cleared.error().message);
    }
  }
  (*store)->remove(kEntry);
  if (auto saved = (*store)->save(); !saved) return fail(saved.error());
  if (secret_error) return fail(std::move(*secret_error));
  QLOG_INFO(kTarget, "Auth tokens cleared");
  return {};
}

Status forget_entry(const Records& records) {
  auto store = records.open_store();
  if (!store) return fail(store.error());
  if (!(*store)->remove(kEntry)) return {};
  return (*store)->save();
}

}  // namespace quorl::auth::token_store
