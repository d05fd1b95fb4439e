#pragma once
// The release manifest "latest.json": the newest version, its notes and
// date, and per platform the package's address and its minisign signature
// (the .minisig file's text, Base64-encoded):
//   {"version": "1.11.0", "notes": "…", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…",
//                                   "gateway": {"url": "https://…",
//                                               "signature": "…"}}}}
// The "gateway" member is the release's gateway client library, which a
// program opens only when it is of its own version, so an update installs
// it beside the new program (older programs ignore the member).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "updater/version.hpp"

namespace quorl::updater {

inline constexpr std::string_view kManifestName = "latest.json";

struct Release {
  std::string version;
  Version parsed;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // This platform's package; none when the release has no package for it.
  std::optional<std::string> url;
  std::optional<std::string> signature;
  // Its gateway client library's package, the same way.
  std::optional<std::string> gateway_url;
  std::optional<std::string> gateway_signature;
};

// This build's platform key ("linux-x86_64", "linux-aarch64", …).
std::string_view platform_key();

// The trusted comment a package's signature must carry: the release it was
// made for, "quorl 1.11.0 linux-x86_64", signed with
// `minisign -S -t "quorl 1.11.0 linux-x86_64" -m quorl.gz`. It ties the
// package to the version the manifest names, so an old signed package
// cannot be passed off as a new release.
std::string release_comment(std::string_view version, std::string_view platform = platform_key());
// The same for the release's gateway client library,
// "quorl-gateway 1.11.0 linux-x86_64".
std::string gateway_comment(std::string_view version, std::string_view platform = platform_key());

// Reads a manifest; `platform` picks the package.
Result<Release> parse_manifest(std::string_view text, std::string_view platform);

}  // namespace quorl::updater
