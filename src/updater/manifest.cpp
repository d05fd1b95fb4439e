/*
 * Reads the release manifest into a Release and builds the trusted-comment texts that package
 * signatures are matched against. parse_manifest parses strict JSON, opens the top-level object,
 * requires a version that parse_version accepts, takes the optional notes and date, and then looks
 * up only the given platform's entry. A manifest without that platform is not an error: the
 * Release comes back with no url or signature. Each failure carries the same "not valid" prefix
 * followed by its reason.
 */
#include "updater/manifest.hpp"

#include "core/json.hpp"

namespace quorl::updater {

// Chosen at compile time from the target's architecture macros; any other target gets
// "linux-unknown", which matches only a manifest that lists that exact key.
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__riscv) && __riscv_xlen == 64
  // A 32-bit RISC-V build falls through to "linux-unknown".
  return "linux-riscv64";
#else
  return "linux-unknown";
#endif
}

// Version "1.11.0" on "linux-x86_64" gives "quorl 1.11.0 linux-x86_64".
std::string release_comment(std::string_view version, std::string_view platform) {
  return fmt::format("quorl {} {}", version, platform);
}

std::string gateway_comment(std::string_view version, std::string_view platform) {
  return fmt::format("quorl-gateway {} {}", version, platform);
}

Result<Release> parse_manifest(std::string_view text, std::string_view platform) {
  const auto invalid = [](const std::string& why) {
    return fail("The update manifest is not valid: {}", why);
  };
  auto parsed = json::parse_strict(text);
  if (!parsed) return invalid(parsed.error());
  if (!parsed->is_object()) return invalid("it is not an object");
  auto record =
      json::Record::open(*parsed, "Manifest", {"version", "notes", "pub_date", "platforms"});
  if (!record) return invalid(record.error());
  Release release;
  auto version = record->text("version");
  if (!version) return invalid(version.error());
  auto semver = parse_version(*version);
  if (!semver) return invalid(semver.error());
  // The version's text is kept as written, next to its parsed form.
  release.version = *version;
  release.parsed = std::move(*semver);
  auto notes = record->optional_text("notes");
  if (!notes) return invalid(notes.error());
  release.notes = std::move(*notes);
  auto date = record->optional_text("pub_date");
  if (!date) return invalid(date.error());
  release.pub_date = std::move(*date);
  // raw gives null for an absent field, which is reported as missing.
  const json::Json* platforms = record->raw("platforms");
  if (platforms == nullptr) return invalid("missing field `platforms`");
  if (!platforms->is_object()) return invalid("`platforms` is not an object");
  const auto entry = platforms->find(std::string(platform));
  // No entry for this platform leaves url, signature and the gateway fields unset.
  if (entry == platforms->end()) return release;
  auto package = json::Record::open(*entry, "Platform", {"url", "signature", "gateway"});
  if (!package) return invalid(package.error());
  auto url = package->text("url");
  if (!url) return invalid(url.error());
  auto signature = package->text("signature");
  if (!signature) return invalid(signature.error());
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  // The gateway member is optional, but once present it needs both url and signature, and a fault
  // in it fails the whole manifest even when the main package is valid.
  if (const json::Json* gateway = package->raw("gateway"); gateway != nullptr) {
    auto library = json::Record::open(*gateway, "Gateway", {"url", "signature"});
    if (!library) return invalid(library.error());
    auto library_url = library->text("url");
    if (!library_url) return invalid(library_url.error());
    auto library_signature = library->text("signature");
    if (!library_signature) return invalid(library_signature.error());
    release.gateway_url = std::move(*library_url);
    release.gateway_signature = std::move(*library_signature);
  }
  return release;
}

}  // namespace quorl::updater
