#pragma once
// The content-security form of a script's SHA-256, "'sha256-" + Base64 of
// the digest + "'", as the asset table lists it. Header-only: include it in
// tests that link GLib.
#include <glib.h>

#include <string>
#include <string_view>

namespace quorl::test {

inline std::string script_hash(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  gchar* b64 = g_base64_encode(digest, length);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

}  // namespace quorl::test
