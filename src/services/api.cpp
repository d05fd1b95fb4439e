#include "services/api.hpp"

#include "core/settings.hpp"
#include "core/text.hpp"
#include "http/http.hpp"
#include "http/origin.hpp"

namespace quorl::services {

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

Status check_gateway(std::string_view url) {
  const std::string in_effect = settings::gateway_url();
  // The address in effect itself, path and all (a gateway behind a prefix,
  // "https://gw.example/prefix"): the user chose it, and the page names it
  // back.
  if (!url.empty() && without_trailing_slashes(url) == without_trailing_slashes(in_effect) &&
      http::origin_of(in_effect)) {
    return {};
  }
  const auto wanted = http::origin_of(in_effect);
  // Any other path, query or fragment would be joined into every request's
  // address ("https://gateway/../admin" leads the token to /admin/api/...).
  const auto given = http::bare_origin(url);
  if (!wanted || !given || *wanted != *given) {
    return fail("the address \"{}\" is not the gateway address in effect", text::outside(url));
  }
  return {};
}

Result<std::string> path_segment(std::string_view value, std::string_view what) {
  if (value == "." || value == "..") return fail("Invalid {}: \"{}\"", what, value);
  return http::percent_encode(value);
}

std::string no_reply(const std::string& error) {
  if (error.starts_with(http::kClientError)) {
    return fmt::format("{}: libcurl could not set up a transfer", http::kClientError);
  }
  return fmt::format("HTTP request failed: {}", error);
}

}  // namespace quorl::services
