/*
 * Fakes five POST endpoints of the identity service over FakeApi. Each handler first waits while a
 * test holds its path. Then, under mutex_, it returns a scripted reply if one is set, refuses a
 * wrong API key, or dispatches on the path to sign_in, reset, idp or renew. Accounts, Google
 * tokens, live and revoked refresh tokens, disabled users and every issued token live in members
 * that the handlers and the test-facing setters share under mutex_. hold, release and wait_held
 * let a test park requests on a path and count them, and the destructor wakes any that are still
 * parked.
 */
#include "fake_identity/fake_identity.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorl::test {
namespace {

using nlohmann::json;

ApiReply error_reply(int status, const std::string& message) {
  // The body has the shape {"error":{"code":…,"message":…,"errors":[]}}.
  return ApiReply::json(
      status,
      json{{"error", {{"code", status}, {"message", message}, {"errors", json::array()}}}}.dump());
}

std::string text_member(const json& body, const char* name) {
  // Gives empty text when the body is not an object, lacks the member, or holds a non-string. A
  // discarded parse result therefore reads as empty.
  if (body.is_object() && body.contains(name) && body[name].is_string()) {
    return body[name].get<std::string>();
  }
  return {};
}

// The value of one "name=value" pair of a form-encoded text.
std::string form_value(const std::string& form, const std::string& name) {
  // Returns the value of the first pair that begins with "name=", undecoded, or empty when there
  // is none. Example: "a=1&id_token=xyz" with "id_token" gives "xyz".
  std::size_t at = 0;
  while (at <= form.size()) {
    const std::size_t end = std::min(form.find('&', at), form.size());
    const std::string pair = form.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// The value of the query key "key", or none when the target has none.
std::optional<std::string> key_of(const std::string& target) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  const std::string query = target.substr(q + 1);
  // Only a pair that starts the query or follows '&' counts, so "monkey=1" is no key. "key=" gives
  // an empty value rather than none.
  if (query.starts_with("key=") || query.find("&key=") != std::string::npos) {
    return form_value(query, "key");
  }
  return std::nullopt;
}

}  // namespace

FakeIdentity::FakeIdentity() {
  for (const char* path : {kSignIn, kSignUp, kReset, kIdp, kToken}) {
    const std::string p(path);
    // p is captured by value, so each handler knows its own path.
    api_.handle("POST", p, [this, p](const ApiRequest& request) { return answer(p, request); });
  }
}

FakeIdentity::~FakeIdentity() {
  {
    std::lock_guard lock(mutex_);
    // Parked handlers see stopping_ and return. The destructor does not wait for them.
    stopping_ = true;
  }
  cv_.notify_all();
}

void FakeIdentity::add_account(FakeAccount account) {
  std::lock_guard lock(mutex_);
  const std::string email = account.email;
  // An account with the same email replaces the earlier one.
  accounts_[email] = std::move(account);
}

void FakeIdentity::add_google_token(const std::string& google_id_token, FakeAccount account) {
  std::lock_guard lock(mutex_);
  google_[google_id_token] = std::move(account);
}

std::string FakeIdentity::issue_refresh_token(const std::string& uid) {
  std::lock_guard lock(mutex_);
  return issue(uid).refresh_token;
}

void FakeIdentity::revoke(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  refresh_.erase(refresh_token);
  // Revoked tokens answer TOKEN_EXPIRED in renew, unlike unknown tokens.
  revoked_.insert(refresh_token);
}

void FakeIdentity::disable(const std::string& uid) {
  std::lock_guard lock(mutex_);
  disabled_.insert(uid);
}

void FakeIdentity::set_expires_in(std::string text) {
  std::lock_guard lock(mutex_);
  expires_in_ = std::move(text);
}

void FakeIdentity::set_rotation(bool rotate) {
  std::lock_guard lock(mutex_);
  rotate_ = rotate;
}

void FakeIdentity::require_key(std::string key) {
  std::lock_guard lock(mutex_);
  key_ = std::move(key);
}

void FakeIdentity::reply(const std::string& path, ApiReply reply) {
  std::lock_guard lock(mutex_);
  scripted_[path] = std::move(reply);
}

void FakeIdentity::unscript(const std::string& path) {
  std::lock_guard lock(mutex_);
  scripted_.erase(path);
}

void FakeIdentity::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  held_paths_.insert(path);
}

void FakeIdentity::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    held_paths_.erase(path);
  }
  cv_.notify_all();
}

bool FakeIdentity::wait_held(const std::string& path, std::size_t n,
                             std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // held_count_ counts every request parked on the path since construction and never goes down, so
  // n is a running total across holds.
  return cv_.wait_for(lock, limit, [&] { return held_count_[path] >= n; });
}

std::vector<ApiRequest> FakeIdentity::requests_to(const std::string& path) const {
  std::vector<ApiRequest> out;
  for (auto& r : api_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeIdentity::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

std::vector<std::string> FakeIdentity::live_refresh_tokens(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [token, owner] : refresh_) {
    if (owner == uid) out.push_back(token);
  }
  return out;
}

std::vector<std::string> FakeIdentity::password_resets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

void FakeIdentity::wait_until_released(const std::string& path) {
  std::unique_lock lock(mutex_);
  // A request that arrives when its path is not held does not wait; hold affects only later
  // requests.
  if (!held_paths_.contains(path)) return;
  // The count rises under the same lock as the check, and the notify wakes wait_held.
  ++held_count_[path];
  cv_.notify_all();
  cv_.wait(lock, [&] { return stopping_ || !held_paths_.contains(path); });
}

FakeIdentity::Issued FakeIdentity::issue(const std::string& uid) {
  // Callers must hold mutex_. One counter is shared by all users, and both tokens of one call
  // carry the same number. Example: "fake-id-token.uid-1.3" and "fake-refresh-token.uid-1.3".
  ++counter_;
  Issued issued{fmt::format("fake-id-token.{}.{}", uid, counter_),
                fmt::format("fake-refresh-token.{}.{}", uid, counter_)};
  refresh_[issued.refresh_token] = uid;
  issued_.push_back(issued.id_token);
  issued_.push_back(issued.refresh_token);
  return issued;
}

std::optional<ApiReply> FakeIdentity::key_refusal(const ApiRequest& request) const {
  // With no key required, nothing is refused. Otherwise the key must match exactly, and a request
  // without a key is refused.
  if (!key_ || key_of(request.target) == key_) return std::nullopt;
  return error_reply(400, "API key not valid. Please pass a valid API key.");
}

ApiReply FakeIdentity::answer(const std::string& path, const ApiRequest& request) {
  // The wait happens before the lock is taken, because wait_until_released locks mutex_ itself.
  wait_until_released(path);
  std::lock_guard lock(mutex_);
  // A scripted reply wins over the key check, and the key check wins over the real handlers.
  if (const auto it = scripted_.find(path); it != scripted_.end()) return it->second;
  if (auto refused = key_refusal(request)) return *refused;
  if (path == kSignIn) return sign_in(request, false);
  if (path == kSignUp) return sign_in(request, true);
  if (path == kReset) return reset(request);
  if (path == kIdp) return idp(request);
  return renew(request);
}

ApiReply FakeIdentity::sign_in(const ApiRequest& request, bool create) {
  // A body that does not parse gives an empty email, which is answered with INVALID_EMAIL.
  const json body = json::parse(request.body, nullptr, false);
  const std::string email = text_member(body, "email");
  const std::string password = text_member(body, "password");
  if (email.empty() || email.find('@') == std::string::npos) {
    return error_reply(400, "INVALID_EMAIL");
  }
  if (create) {
    if (accounts_.contains(email)) return error_reply(400, "EMAIL_EXISTS");
    if (password.size() < 6) {
      return error_reply(400, "WEAK_PASSWORD : Password should be at least 6 characters");
    }
    // The uid comes from the account count. Example: with two accounts stored, the new one is
    // "uid-3".
    accounts_[email] =
        FakeAccount{email, password, fmt::format("uid-{}", accounts_.size() + 1), std::nullopt};
  }
  const auto it = accounts_.find(email);
  // An unknown email and a wrong password get the same error.
  if (it == accounts_.end() || it->second.password != password) {
    return error_reply(400, "INVALID_LOGIN_CREDENTIALS");
  }
  // A disabled user is checked only after the credentials, so a wrong password still gives
  // INVALID_LOGIN_CREDENTIALS.
  if (disabled_.contains(it->second.uid)) return error_reply(400, "USER_DISABLED");
  const Issued issued = issue(it->second.uid);
  json reply = {{"kind", create ? "identitytoolkit#SignupNewUserResponse"
                                : "identitytoolkit#VerifyPasswordResponse"},
                {"localId", it->second.uid},
                {"email", it->second.email}};
  if (it->second.display_name) reply["displayName"] = *it->second.display_name;
  reply["idToken"] = issued.id_token;
  reply["registered"] = true;
  reply["refreshToken"] = issued.refresh_token;
  reply["expiresIn"] = expires_in_;
  return ApiReply::json(200, reply.dump());
}

ApiReply FakeIdentity::reset(const ApiRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (text_member(body, "requestType") != "PASSWORD_RESET") {
    return error_reply(400, "INVALID_REQ_TYPE : Unsupported request parameters.");
  }
  const std::string email = text_member(body, "email");
  if (!accounts_.contains(email)) return error_reply(400, "EMAIL_NOT_FOUND");
  // A reset is recorded only for an existing account.
  resets_.push_back(email);
  return ApiReply::json(
      200,
      json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", email}}.dump());
}

ApiReply FakeIdentity::idp(const ApiRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  const std::string post_body = text_member(body, "postBody");
  // postBody is itself form text inside the JSON body.
  if (form_value(post_body, "providerId") != "google.com") {
    return error_reply(400, "INVALID_PROVIDER_ID : Provider Id is not supported.");
  }
  const auto it = google_.find(form_value(post_body, "id_token"));
  if (it == google_.end()) {
    return error_reply(400, "INVALID_IDP_RESPONSE : Unable to parse Google id_token");
  }
  const Issued issued = issue(it->second.uid);
  json reply = {{"kind", "identitytoolkit#VerifyAssertionResponse"},
                {"providerId", "google.com"},
                {"localId", it->second.uid}};
  // The email is sent only when the Google account has one.
  if (!it->second.email.empty()) reply["email"] = it->second.email;
  if (it->second.display_name) reply["displayName"] = *it->second.display_name;
  reply["idToken"] = issued.id_token;
  reply["refreshToken"] = issued.refresh_token;
  reply["expiresIn"] = expires_in_;
  return ApiReply::json(200, reply.dump());
}

ApiReply FakeIdentity::renew(const ApiRequest& request) {
  const json body = json::parse(request.body, nullptr, false);
  if (text_member(body, "grantType") != "refresh_token") {
    return error_reply(400, "INVALID_GRANT_TYPE");
  }
  const std::string token = text_member(body, "refreshToken");
  if (token.empty()) return error_reply(400, "MISSING_REFRESH_TOKEN");
  // The checks run in order: grant type, missing token, revoked, unknown, then disabled user.
  if (revoked_.contains(token)) return error_reply(400, "TOKEN_EXPIRED");
  const auto it = refresh_.find(token);
  if (it == refresh_.end()) return error_reply(400, "INVALID_REFRESH_TOKEN");
  const std::string uid = it->second;
  if (disabled_.contains(uid)) return error_reply(400, "USER_DISABLED");
  std::string id_token;
  std::string refresh_token = token;
  // With rotation, the old token is revoked, so using it again gives TOKEN_EXPIRED.
  if (rotate_) {
    refresh_.erase(token);
    revoked_.insert(token);
    const Issued issued = issue(uid);
    id_token = issued.id_token;
    refresh_token = issued.refresh_token;
  } else {
    // Without rotation, the same refresh token comes back, and only a new ID token is recorded;
    // the counter still advances.
    ++counter_;
    id_token = fmt::format("fake-id-token.{}.{}", uid, counter_);
    issued_.push_back(id_token);
  }
  const json reply = {{"access_token", id_token},  {"expires_in", expires_in_},
                      {"token_type", "Bearer"},    {"refresh_token", refresh_token},
                      {"id_token", id_token},      {"user_id", uid},
                      {"project_id", "quorl-fake"}};
  return ApiReply::json(200, reply.dump());
}

}  // namespace quorl::test
