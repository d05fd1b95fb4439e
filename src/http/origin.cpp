#include "http/origin.hpp"
#include "core/c_ptr.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>

#include "core/text.hpp"

namespace quorl::http {
namespace {

// One part of a parsed address (empty when it has none).
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

Status check_scheme(std::string_view url, std::initializer_list<std::string_view> schemes,
                    SchemeCase letters) {
  const auto colon = url.find(':');
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  if (letters == SchemeCase::Any) scheme = text::ascii_lower(scheme);
  if (colon == std::string_view::npos ||
      std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
    std::string names;
    for (auto it = schemes.begin(); it != schemes.end(); ++it) {
      if (it != schemes.begin()) names += std::next(it) == schemes.end() ? " and " : ", ";
      names += *it;
    }
    return fail("only {} addresses can be opened", names);
  }
  const bool web = scheme == "http" || scheme == "https";
  if (web && url.substr(colon + 1, 2) != "//") return fail("not a valid web address");
  return {};
}

Result<Origin> origin_of(std::string_view url) {
  CPtr<CURLU, curl_url_cleanup> handle(curl_url());
  if (!handle) return fail("out of memory");
  // No scheme guessing: an address must say what it is.
  const std::string copy(url);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0);
      code != CURLUE_OK) {
    return fail("{}", curl_url_strerror(code));
  }
  Origin origin;
  origin.scheme = text::ascii_lower(part(handle.get(), CURLUPART_SCHEME));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return fail("the address is neither http nor https");
  }
  origin.host = text::ascii_lower(part(handle.get(), CURLUPART_HOST));
  if (origin.host.empty()) return fail("the address names no host");
  const std::string port = part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
  if (error != std::errc() || end != port.data() + port.size()) {
    return fail("the address has no usable port");
  }
  return origin;
}

}  // namespace quorl::http
