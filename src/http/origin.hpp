#pragma once
// The origin of a web address (scheme, host and port), for deciding whether
// two addresses lead to the same server.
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

}  // namespace quorl::http
