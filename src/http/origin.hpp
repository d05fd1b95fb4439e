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

// 127.0.0.0/8, ::1 (also IPv4-mapped), and exactly "localhost" (any letter
// case): the hosts and addresses that cannot leave the machine. Brackets
// allowed. "localhost." and "x.localhost" are not: they reach DNS.
bool is_loopback_host(std::string_view host);

// Where a request or the gateway's channel goes: an http address whose host
// is not this machine is reached over TLS, as the same address with https
// (its default port then 443), so that no token or spoken word crosses a
// network in clear text. Anything else (https, http to a loopback host, an
// address that does not parse) comes back as written.
std::string over_tls(std::string_view url);

// The address alone, scheme, host and port, with nothing after it but "/"
// characters: no user name, path, query or fragment, which would take a
// request somewhere else on the server (or to another one).
Result<Origin> bare_origin(std::string_view url);

// How the scheme of an address is compared with the allowed ones.
enum class SchemeCase { Exact, Any };

// Whether an address may go to an opener: its scheme (the text before the
// first ':') is one of `schemes`, as written or in any case, and a web
// scheme (http, https) goes on with "//". The error names the allowed
// schemes ("only http, https and mailto addresses can be opened").
Status check_scheme(std::string_view url, std::initializer_list<std::string_view> schemes,
                    SchemeCase letters);

}  // namespace quorl::http
