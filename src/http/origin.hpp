#pragma once
// The origin of a web address (scheme, host and port), for deciding whether
// two addresses lead to the same server.
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorl::http {

struct Origin {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv6 address in brackets
  int port = 0;        // the scheme's default when the address names none

  friend bool operator==(const Origin&, const Origin&) = default;
};

// Fails for anything but an absolute http or https address with a host.
Result<Origin> origin_of(std::string_view url);

// How the scheme of an address is compared with the allowed ones.
enum class SchemeCase { Exact, Any };

// Whether an address may go to an opener: its scheme (the text before the
// first ':') is one of `schemes`, as written or in any case, and a web
// scheme (http, https) goes on with "//". The error names the allowed
// schemes ("only http, https and mailto addresses can be opened").
Status check_scheme(std::string_view url, std::initializer_list<std::string_view> schemes,
                    SchemeCase letters);

}  // namespace quorl::http
