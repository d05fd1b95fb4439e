/*
 * Serves the fake consent and token endpoints through a FakeApi, whose handlers call consent and
 * exchange. consent records the target, issues a code tied to the request's challenge and redirect
 * address (or sends a denial instead), and redirects back with the state. A later exchange looks
 * that code up, checks the form, and checks the PKCE verifier by hashing it with SHA-256 into
 * unpadded base64url. mutex_ guards the settings and records, because the handlers run on the
 * server's threads while tests call the setters.
 */
#include "fake_google.hpp"

#include <openssl/evp.h>

#include "fake_browser.hpp"

namespace quorl::test {
namespace {

// Emits 6 bits at a time from the URL-safe alphabet with no '=' padding; leftover bits are shifted
// left to fill a last character. Example: a 32-byte digest (256 bits) gives 42 full characters
// plus one for the last 4 bits, 43 in all.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | bytes[i];
    count += 8;
    while (count >= 6) {
      out += kAlphabet[(bits >> (count - 6)) & 63];
      count -= 6;
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return base64url(digest, size);
}

// A query value as a URL carries it.
std::string encode(const std::string& text) {
  // Unreserved characters stay as they are, a blank becomes '+', and any other byte becomes %XX in
  // upper-case hex. Example: "4/0Ab c1" gives "4%2F0Ab+c1".
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

FakeGoogle::FakeGoogle(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  // The handlers capture this, so they rely on the object outliving api_'s serving threads.
  api_.handle("GET", kAuthPath, [this](const ApiRequest& r) { return consent(r); });
  api_.handle("POST", kTokenPath, [this](const ApiRequest& r) { return exchange(r); });
}

void FakeGoogle::set_id_token(std::string id_token) {
  std::lock_guard lock(mutex_);
  id_token_ = std::move(id_token);
}

void FakeGoogle::deny(std::string error) {
  std::lock_guard lock(mutex_);
  denial_ = std::move(error);
}

void FakeGoogle::reply_token(ApiReply reply) {
  std::lock_guard lock(mutex_);
  token_reply_ = std::move(reply);
}

std::string FakeGoogle::issue_code(const std::string& challenge, const std::string& redirect_uri) {
  std::lock_guard lock(mutex_);
  // Codes hold a "/" and a blank, as Google's do ("4/0A..."), so that the
  // redirect's escapes are decoded on the way.
  std::string code = "4/0Ab c" + std::to_string(codes_.size() + 1);
  // The number is one more than the count of codes issued so far, so the first code ends in "c1"
  // and no two codes are equal.
  codes_.push_back({code, challenge, redirect_uri, false});
  return code;
}

std::vector<std::string> FakeGoogle::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::vector<ApiRequest> FakeGoogle::token_requests() const {
  std::vector<ApiRequest> out;
  for (auto& r : api_.requests()) {
    if (r.path == kTokenPath) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeGoogle::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

ApiReply FakeGoogle::consent(const ApiRequest& request) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before any check, so rejected authorizations also appear in authorizations().
    authorizations_.push_back(request.target);
  }
  const auto redirect = browser::query_value(request.target, "redirect_uri");
  const auto state = browser::query_value(request.target, "state");
  const auto challenge = browser::query_value(request.target, "code_challenge");
  if (!redirect || !challenge) return ApiReply::text(400, "Missing required parameter");
  std::optional<std::string> denial;
  {
    std::lock_guard lock(mutex_);
    // The denial is copied under the lock and used after it is released, because issue_code takes
    // mutex_ itself and std::mutex is not recursive.
    denial = denial_;
  }
  std::string location = *redirect + "?";
  if (denial) {
    location += "error=" + encode(*denial);
  } else {
    location += "code=" + encode(issue_code(*challenge, *redirect)) + "&scope=email+profile+openid";
  }
  // The state is echoed only when the request carried one.
  if (state) location += "&state=" + encode(*state);
  ApiReply reply = ApiReply::text(302, "");
  reply.headers = {{"Location", location}};
  return reply;
}

ApiReply FakeGoogle::exchange(const ApiRequest& request) {
  std::lock_guard lock(mutex_);
  // A scripted reply skips every check and marks no code as used.
  if (token_reply_) return *token_reply_;
  std::vector<std::string> wrong;
  // Prefixing "/?" lets the form body be read with the same query helpers as a URL target.
  const std::string form = "/?" + request.body;
  const std::vector<std::string> expected_names = {"code",          "client_id",    "client_secret",
                                                   "code_verifier", "redirect_uri", "grant_type"};
  // The names must match exactly, in this order, with no extras.
  if (browser::query_names(form) != expected_names) wrong.push_back("fields: " + request.body);
  if (request.header("Content-Type") != "application/x-www-form-urlencoded") {
    wrong.push_back("content type");
  }
  auto value = [&](const char* name) { return browser::query_value(form, name).value_or(""); };
  if (value("client_id") != client_id_) wrong.push_back("client_id");
  if (value("client_secret") != client_secret_) wrong.push_back("client_secret");
  if (value("grant_type") != "authorization_code") wrong.push_back("grant_type");
  Code* code = nullptr;
  for (auto& c : codes_) {
    if (c.code == value("code")) code = &c;
  }
  if (!code) {
    wrong.push_back("unknown code: " + value("code"));
  } else {
    if (code->used) wrong.push_back("code used twice");
    // The code is marked used even when other checks fail, so any second exchange with it records
    // "code used twice".
    code->used = true;
    if (code->redirect_uri != value("redirect_uri")) wrong.push_back("redirect_uri");
    if (s256(value("code_verifier")) != code->challenge) wrong.push_back("code_verifier");
  }
  if (!wrong.empty()) {
    // All problems of one exchange are recorded together, and the exchange answers invalid_grant.
    problems_.insert(problems_.end(), wrong.begin(), wrong.end());
    return ApiReply::json(400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
  }
  return ApiReply::json(200, R"({"access_token":"ya29.fake","expires_in":3599,"id_token":")" +
                                 id_token_ +
                                 R"(","scope":"openid email profile","token_type":"Bearer"})");
}

}  // namespace quorl::test
