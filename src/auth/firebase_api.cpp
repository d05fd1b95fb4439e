/*
 * Implements the identity-service client: each public operation builds a JSON body, hands it to a
 * short-lived Exchange that posts it to one of the two endpoint bases and decodes the reply with
 * one of the decoders here. Every failure becomes an IdentityError. A reply that never arrived has
 * status 0. A refusal carries the service's code and a user message from map_firebase_error. A
 * readable reply that cannot be decoded carries kDecodeError. Any text that came from the HTTP
 * client has the API key masked before it reaches an error.
 */
#include "auth/firebase_api.hpp"

#include <array>
#include <functional>

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "http/http.hpp"

namespace quorl::auth {
namespace {

// Used when a success status arrives but its body does not decode into the expected reply.
constexpr std::string_view kDecodeError = "error decoding response body";
constexpr std::string_view kRequestFailed = "Firebase request failed";
constexpr std::string_view kResetFailed = "Password reset failed";

// Status 0 marks a failure with no reply, such as a transport error; no service code is attached.
IdentityError error_text(std::string message, long status = 0) {
  return IdentityError{std::move(message), status, std::nullopt};
}

// The service's error object {"error": {"message": "CODE"}}; none when the
// body is anything else.
std::optional<std::string> error_code_of(std::string_view body) {
  // Any step that does not fit the nested shape gives none, so that refusal falls back to its
  // generic text rather than failing itself.
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::nullopt;
  auto outer = json::Record::open(*parsed, "FirebaseError", {"error"});
  if (!outer) return std::nullopt;
  const json::Json* detail = outer->raw("error");
  if (detail == nullptr) return std::nullopt;
  auto inner = json::Record::open(*detail, "FirebaseErrorDetail", {"message"});
  if (!inner) return std::nullopt;
  auto message = inner->text("message");
  if (!message) return std::nullopt;
  return std::move(*message);
}

// With a readable code the message is the mapped user text and the code is kept for refuses_token;
// otherwise the fallback text is used with the status alone.
IdentityError refusal(long status, std::string_view body, std::string_view fallback) {
  if (auto code = error_code_of(body)) {
    return IdentityError{map_firebase_error(*code), status, std::move(*code)};
  }
  return error_text(std::string(fallback), status);
}

template <class T>
using Decoder = std::function<Result<T>(const json::Record&)>;

// Tokens, expiry and account id are required and e-mail and display name may be absent. Any member
// that fails to read makes the whole reply undecodable, not just that member.
Result<IdpResponse> decode_idp(const json::Record& r) {
  auto id = r.text("idToken");
  auto refresh = r.text("refreshToken");
  auto expires = r.text("expiresIn");
  auto local = r.text("localId");
  auto email = r.optional_text("email");
  auto name = r.optional_text("displayName");
  if (!id || !refresh || !expires || !local || !email || !name) return fail("undecodable");
  return IdpResponse{std::move(*id),    std::move(*refresh), std::move(*expires),
                     std::move(*local), std::move(*email),   std::move(*name)};
}

// As a Google sign-in's reply, with the e-mail required.
Result<EmailPasswordResponse> decode_email(const json::Record& r) {
  // decode_idp already accepts a missing e-mail; reading it again with text makes it required
  // here, so a reply without one fails as a whole.
  auto reply = decode_idp(r);
  auto email = r.text("email");
  if (!reply || !email) return fail("undecodable");
  return EmailPasswordResponse{std::move(reply->id_token),
                               std::move(reply->refresh_token),
                               std::move(reply->expires_in),
                               std::move(reply->local_id),
                               std::move(*email),
                               std::move(reply->display_name)};
}

// The token endpoint answers in snake_case names, unlike the account endpoint, so it has its own
// decoder.
Result<RefreshResponse> decode_refresh(const json::Record& r) {
  auto id = r.text("id_token");
  auto refresh = r.text("refresh_token");
  auto expires = r.text("expires_in");
  auto user = r.text("user_id");
  if (!id || !refresh || !expires || !user) return fail("undecodable");
  return RefreshResponse{std::move(*id), std::move(*refresh), std::move(*expires),
                         std::move(*user)};
}

// Replaces every occurrence of the key (when there is one) in a text that
// came from the HTTP client, so that it can never leak through an error.
std::string without_key(std::string text, const std::string& key) {
  // An empty key would match at every position, so it is left alone.
  if (key.empty()) return text;
  // Each hit becomes "***". Example: key "abc" in "x?key=abc&y=abc" gives "x?key=***&y=***".
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

// Holds a reference to the client's key, so the FirebaseApi must stay alive until the awaited call
// finishes; each operation makes one on its own frame for that reason.
struct Exchange {
  const std::string& api_key;
  std::chrono::milliseconds timeout;

  // Sends the body and gives the reply, or the transport failure.
  asio::awaitable<IdentityResult<http::Reply>> post(const std::string& base, std::string_view path,
                                                    const json::Ordered& body) const {
    http::Request request;
    request.method = "POST";
    // The key is percent-encoded so any character in it stays inside the query value.
    request.url = http::join(base, path) + "?key=" + http::percent_encode(api_key);
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(body);
    request.timeout = timeout;
    auto reply = co_await http::fetch_reply(std::move(request));
    // No reply at all: the error keeps status 0, which refuses_token never counts as a refusal.
    if (!reply) {
      co_return std::unexpected(
          error_text(without_key("error sending request: " + reply.error(), api_key)));
    }
    co_return std::move(*reply);
  }

  // Only a success status is decoded; any other status goes to refusal with its body, so the
  // service's own code reaches the caller.
  template <class T>
  asio::awaitable<IdentityResult<T>> call(const std::string& base, std::string_view path,
                                          const json::Ordered& body, Decoder<T> decode) const {
    auto reply = co_await post(base, path, body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const http::Response& response = reply->response;
    if (response.ok()) {
      // The status said success but the body could not be read completely; the key is masked
      // because the text comes from the HTTP client.
      if (reply->body_error) {
        co_return std::unexpected(
            error_text(without_key(*reply->body_error, api_key), response.status));
      }
      // The body must parse strictly, open as a record and satisfy the decoder; a miss at any of
      // the three gives kDecodeError with the reply's status.
      auto parsed = json::parse_strict(response.body);
      if (parsed) {
        if (auto record = json::Record::open(*parsed, "reply", {})) {
          if (auto value = decode(*record)) co_return std::move(*value);
        }
      }
      co_return std::unexpected(error_text(std::string(kDecodeError), response.status));
    }
    // An error body that could not be read counts as empty.
    const std::string text = reply->body_error ? std::string() : http::body_text(response);
    co_return std::unexpected(refusal(response.status, text, kRequestFailed));
  }
};

}  // namespace

// Each variable replaces its default only when it is set, so an unset variable keeps the public
// endpoint.
Endpoints Endpoints::from_environment() {
  Endpoints e;
  if (auto v = env::get("QUORL_IDENTITY_URL")) e.identity_url = std::move(*v);
  if (auto v = env::get("QUORL_TOKEN_URL")) e.token_url = std::move(*v);
  return e;
}

bool refuses_token(const IdentityError& error) {
  // Only a 4xx reply with a service code can be a refusal; status 0 (no reply) and 5xx never are,
  // so a stored token survives an unreachable service.
  if (error.status < 400 || error.status > 499 || !error.code) return false;
  // The code may be followed by " : " and an explanation.
  const std::string_view code = std::string_view(*error.code).substr(0, error.code->find(' '));
  // Example: code "INVALID_REFRESH_TOKEN : reason" is cut at its first space to
  // "INVALID_REFRESH_TOKEN", which matches.
  constexpr std::array<std::string_view, 5> kRefusals = {
      "TOKEN_EXPIRED", "INVALID_REFRESH_TOKEN", "USER_DISABLED", "USER_NOT_FOUND", "INVALID_GRANT"};
  for (const auto refused : kRefusals) {
    if (code == refused) return true;
  }
  return false;
}

std::string map_firebase_error(std::string_view code) {
  // Matched exactly against the whole code. The weak-password entry is the full code with its
  // explanation, so its plain variants are caught below.
  constexpr std::pair<std::string_view, std::string_view> kMessages[] = {
      {"EMAIL_EXISTS", "An account already exists with this email"},
      {"USER_DISABLED", "This account has been disabled"},
      {"INVALID_EMAIL", "Invalid email address"},
      {"TOKEN_EXPIRED", "Session expired. Please sign in again"},
      {"EMAIL_NOT_FOUND", "No account found with this email"},
      {"INVALID_PASSWORD", "Incorrect password"},
      {"INVALID_LOGIN_CREDENTIALS", "Incorrect email or password"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Too many attempts. Please try again later"},
      {"WEAK_PASSWORD : Password should be at least 6 characters",
       "Password must be at least 6 characters"},
  };
  for (const auto& [known, message] : kMessages) {
    if (code == known) return std::string(message);
  }
  // Any other weak-password code, such as one with a different explanation, gets the same message.
  if (code.starts_with("WEAK_PASSWORD")) return "Password must be at least 6 characters";
  // Unknown codes are shown to the user behind a generic prefix, passed through text::outside.
  return fmt::format("Authentication error: {}", text::outside(code));
}

FirebaseApi::FirebaseApi(std::string api_key, Endpoints endpoints,
                         std::chrono::milliseconds timeout)
    : api_key_(std::move(api_key)), endpoints_(std::move(endpoints)), timeout_(timeout) {}

namespace {

json::Ordered email_password_body(std::string email, std::string password) {
  json::Ordered body = json::Ordered::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  // Asks the service to include the identity and refresh tokens in its reply, which decode_email
  // requires.
  body["returnSecureToken"] = true;
  return body;
}

}  // namespace

asio::awaitable<IdentityResult<EmailPasswordResponse>> FirebaseApi::sign_in_email(
    std::string email, std::string password) const {
  const Exchange exchange{api_key_, timeout_};
  co_return co_await exchange.call<EmailPasswordResponse>(
      endpoints_.identity_url, "/v1/accounts:signInWithPassword",
      email_password_body(std::move(email), std::move(password)), decode_email);
}

asio::awaitable<IdentityResult<EmailPasswordResponse>> FirebaseApi::sign_up_email(
    std::string email, std::string password) const {
  const Exchange exchange{api_key_, timeout_};
  co_return co_await exchange.call<EmailPasswordResponse>(
      endpoints_.identity_url, "/v1/accounts:signUp",
      email_password_body(std::move(email), std::move(password)), decode_email);
}

// Posts directly rather than through call, because a successful reset reply has nothing to decode.
asio::awaitable<IdentityResult<void>> FirebaseApi::send_password_reset(std::string email) const {
  json::Ordered body = json::Ordered::object();
  body["requestType"] = "PASSWORD_RESET";
  body["email"] = std::move(email);
  const Exchange exchange{api_key_, timeout_};
  auto reply = co_await exchange.post(endpoints_.identity_url, "/v1/accounts:sendOobCode", body);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Success needs no body.
  if (reply->response.ok()) co_return IdentityResult<void>();
  // As in call, an error body that could not be read is treated as empty, so refusal uses
  // kResetFailed.
  const std::string text = reply->body_error ? std::string() : http::body_text(reply->response);
  co_return std::unexpected(refusal(reply->response.status, text, kResetFailed));
}

asio::awaitable<IdentityResult<IdpResponse>> FirebaseApi::sign_in_with_idp(
    std::string google_id_token) const {
  json::Ordered body = json::Ordered::object();
  // The Google ID token is placed as is in a form-style text inside the JSON, followed by the
  // provider id.
  body["postBody"] = "id_token=" + google_id_token + "&providerId=google.com";
  body["requestUri"] = "http://localhost";
  // Both flags ask for the credential and the session tokens in the reply that decode_idp reads.
  body["returnIdpCredential"] = true;
  body["returnSecureToken"] = true;
  const Exchange exchange{api_key_, timeout_};
  co_return co_await exchange.call<IdpResponse>(endpoints_.identity_url,
                                                "/v1/accounts:signInWithIdp", body, decode_idp);
}

asio::awaitable<IdentityResult<RefreshResponse>> FirebaseApi::refresh_id_token(
    std::string refresh_token) const {
  json::Ordered body = json::Ordered::object();
  body["grantType"] = "refresh_token";
  body["refreshToken"] = std::move(refresh_token);
  const Exchange exchange{api_key_, timeout_};
  // The only operation on the token endpoint base; the rest use the identity base.
  co_return co_await exchange.call<RefreshResponse>(endpoints_.token_url, "/v1/token", body,
                                                    decode_refresh);
}

}  // namespace quorl::auth
