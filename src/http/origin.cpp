#include "http/origin.hpp"
#include "core/c_ptr.hpp"
#include "http/curl_lib.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>

#include "core/text.hpp"

namespace quorl::http {
namespace {

// One part of a parsed address (empty when it has none).
std::string part(const lib::Curl& curl, CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl.url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl.free(value);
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
  const auto library = lib::open();
  if (!library) return fail("{}", library.error());
  const lib::Curl& curl = **library;
  CPtr<CURLU, lib::url_cleanup> handle(curl.url());
  if (!handle) return fail("out of memory");
  // No scheme guessing: an address must say what it is.
  const std::string copy(url);
  if (const CURLUcode code = curl.url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0);
      code != CURLUE_OK) {
    return fail("{}", curl.url_strerror(code));
  }
  Origin origin;
  origin.scheme = text::ascii_lower(part(curl, handle.get(), CURLUPART_SCHEME));
  if (origin.scheme != "http" && origin.scheme != "https") {
    return fail("the address is neither http nor https");
  }
  origin.host = text::ascii_lower(part(curl, handle.get(), CURLUPART_HOST));
  if (origin.host.empty()) return fail("the address names no host");
  const std::string port = part(curl, handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), origin.port);
  if (error != std::errc() || end != port.data() + port.size()) {
    return fail("the address has no usable port");
  }
  return origin;
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Only the one name the hosts file answers without asking anyone: glibc
  // and libcurl send "localhost." (and names under it, for gRPC's resolver)
  // to the name server, whose answer may lie anywhere.
  if (text::ascii_iequals(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string over_tls(std::string_view url) {
  const auto origin = origin_of(url);
  if (!origin || origin->scheme != "http" || is_loopback_host(origin->host)) {
    return std::string(url);
  }
  // The parser took the text before the first ':' as the scheme.
  return "https" + std::string(url.substr(url.find(':')));
}

Result<Origin> bare_origin(std::string_view url) {
  auto origin = origin_of(url);
  if (!origin) return origin;
  // The parser would resolve "/../x" and drop an empty query; the text
  // itself must end with the authority.
  const std::size_t colon = url.find(':');
  if (url.substr(colon, 3) != "://") return fail("not a valid web address");
  std::string_view rest = url.substr(colon + 3);
  const std::size_t end = rest.find_first_of("/?#\\");
  const std::string_view host_part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (host_part.find('@') != std::string_view::npos) return fail("the address names a user");
  if (rest.find_first_not_of('/') != std::string_view::npos) {
    return fail("the address goes on after its host and port");
  }
  return origin;
}

}  // namespace quorl::http
