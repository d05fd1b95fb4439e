#pragma once
// Google sign-in in the user's browser: the authorization-code flow of
// Google OAuth 2.0 with PKCE (S256) and a redirect to a listener on
// 127.0.0.1 whose port the system picks.
//
// The authorization address carries a random "state" beside the PKCE
// challenge, and only a redirect with the same state ends the flow: any
// other program on the machine can reach the port, so a redirect without it
// is answered with a short page and the listener keeps waiting. So is every
// other request a browser may make meanwhile (a speculative connection that
// sends nothing, "/favicon.ico"). Connections that send nothing are closed
// soon, and when too many are open the oldest of those that have not sent a
// whole request yet makes room, so that idle connections never shut the real
// redirect out. The wait has an overall limit, and one flow runs at a time:
// a new one cancels the flow still waiting.
//
// The browser's connection is held open until the sign-in is over, so that
// the page it shows tells the real outcome. The addresses of Google's two
// endpoints are settings: QUORL_GOOGLE_AUTH_URL (the authorization endpoint)
// and QUORL_GOOGLE_TOKEN_URL (the token endpoint), read when a flow starts.
//
// Nothing secret (the authorization code, the verifier, the ID token, the
// client secret) is logged or put into an error text.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/result.hpp"

namespace quorl::auth::google_oauth {

inline constexpr std::string_view kDefaultAuthUrl = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kDefaultTokenUrl = "https://oauth2.googleapis.com/token";

struct PkcePair {
  std::string verifier;
  std::string challenge;
};
// 32 bytes of the system's random source, base64url without padding, and
// the same encoding of the SHA-256 digest of that text.
PkcePair generate_pkce_pair();

// The authorization code of the browser's request line, or "Invalid HTTP
// request", "Google sign-in was denied: {}" or "No authorization code in
// callback".
Result<std::string> parse_code_from_request(std::string_view request_line);

// The value of a query parameter of a request target, with the four escapes
// "%2F", "%3A", "%3D", "%26" and "+" decoded; none when absent or without
// "=".
std::optional<std::string> extract_param(std::string_view target, std::string_view name);

// The token endpoint's reply: only "id_token" is read.
struct GoogleTokenResponse {
  std::string id_token;
};
Result<GoogleTokenResponse> decode_token_response(std::string_view body);

// Hands an address to the desktop's browser; the error is the opener's text.
using OpenBrowser = std::function<Status(const std::string& url)>;

// Why a build without a Google client (GOOGLE_CLIENT_ID) cannot sign in
// with Google, as the user reads it.
inline constexpr std::string_view kNoGoogleClient =
    "This build of Quorl has no Google sign-in, as it was made without a Google client "
    "(GOOGLE_CLIENT_ID). Sign in with e-mail, or use a build made with Quorl's settings.";

struct Limits {
  // From the listener's start until the browser's redirect.
  std::chrono::milliseconds overall{std::chrono::minutes(5)};
  // A connection that sends nothing within this is closed: a browser sends
  // its request as soon as it connects.
  std::chrono::milliseconds first_byte{1500};
  // A connection that sends no complete request head within this is closed.
  std::chrono::milliseconds read{std::chrono::seconds(10)};
  // Writing a reply and reading what the browser still sends after it.
  std::chrono::milliseconds reply{std::chrono::seconds(5)};
  // The token request, all of it.
  std::chrono::milliseconds token_request{std::chrono::seconds(30)};
};

struct Settings {
  std::string client_id;
  std::string client_secret;
  // QUORL_GOOGLE_AUTH_URL and QUORL_GOOGLE_TOKEN_URL, each with its default.
  std::string auth_url;
  std::string token_url;
  OpenBrowser open_browser;
  Limits limits;

  static Settings from_environment(std::string client_id, std::string client_secret,
                                   OpenBrowser open_browser);
};

class Listener;

// The outcome of the browser part: the Google ID token, with the browser's
// connection still waiting for its page. Whatever ends without succeed()
// shows the browser a failure page.
class SignIn {
 public:
  SignIn(std::string id_token, std::shared_ptr<Listener> listener);
  SignIn(SignIn&&) noexcept;
  SignIn& operator=(SignIn&&) noexcept;
  ~SignIn();

  const std::string& id_token() const { return id_token_; }
  // The browser shows the success page.
  void succeed();
  // The browser shows that the sign-in failed, with the reason.
  void fail(std::string_view reason);

 private:
  std::string id_token_;
  std::shared_ptr<Listener> listener_;
};

// The browser flow and the code exchange. A failure after the browser's
// redirect has already been shown to the browser.
asio::awaitable<Result<SignIn>> google_sign_in(Settings settings);

// The pages the browser is shown, whole HTTP responses.
std::string success_reply();
std::string failure_reply(std::string_view reason);

}  // namespace quorl::auth::google_oauth
