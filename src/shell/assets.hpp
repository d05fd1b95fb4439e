#pragma once
// The built-in web files: every page, script, style and image of the
// interface, Brotli-compressed into the program at build time (see
// embed_assets.cmake) and served to the web views under the app scheme.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorl::shell {

// One file as the build step stores it: the key is its path inside the web
// folder with a leading "/" ("/index.html"); identical files share a body.
struct AssetEntry {
  std::string_view key;
  const unsigned char* body;
  std::size_t size;
};

// What the generated table hands over: entries sorted by key, and the
// content-security hash of every script in the form 'sha256-…'.
struct AssetData {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> script_hashes;
};

// A raw 8-bit RGBA image, rows top to bottom.
struct RawImage {
  int width = 0;
  int height = 0;
  std::string_view rgba;
};

// A file ready to be served.
struct ServedAsset {
  std::string key;
  std::string content_type;
  std::string bytes;
};

class AssetTable {
 public:
  AssetTable() = default;
  explicit AssetTable(AssetData data) : data_(data) {}

  // The uncompressed bytes of the file under key; none when the key is not
  // in the table or its body does not decompress. Nothing is cached.
  std::optional<std::string> get(std::string_view key) const;

  // The stored (compressed) body of a key, for iteration and size checks.
  std::span<const AssetEntry> entries() const { return data_.entries; }
  std::span<const std::string_view> script_hashes() const { return data_.script_hashes; }
  bool empty() const { return data_.entries.empty(); }

  // Serves a request path (the URI's path, still percent-encoded, without
  // query or fragment): decoded, a trailing "/" removed, empty meaning
  // "/index.html"; then the path itself, the path + ".html", the path +
  // "/index.html", and last "/index.html". None only when the table has no
  // index page either.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

 private:
  AssetData data_;
};

// The content type of a key by its extension ("text/html; charset=utf-8"
// for ".html"); unknown extensions are "application/octet-stream".
std::string content_type_for(std::string_view key);

// Percent-decodes a path; none when it holds a malformed escape or a NUL.
std::optional<std::string> percent_decode(std::string_view text);

// Brotli decompression with 4 KiB work buffers; none when the data is not a
// complete valid stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size);

}  // namespace quorl::shell
