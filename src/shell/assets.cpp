/*
 * Reads the table the build step generates. get finds a key by binary search over the sorted
 * entries and decompresses its body again on each call. serve percent-decodes a request path,
 * tries a few keys built from it, then falls back to the index page, and adds a content type taken
 * from the extension.
 */
#include "shell/assets.hpp"
#include "core/c_ptr.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace quorl::shell {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size) {
  CPtr<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  // The body is fed in chunks of at most 4096 bytes: a 10000-byte body goes in as 4096, 4096 and
  // 1808.
  std::array<unsigned char, 4096> input{};
  std::array<unsigned char, 4096> output{};
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();
  while (true) {
    // The buffer is refilled only once the decoder has used up the previous chunk, and next_in is
    // moved back to its start.
    if (available_in == 0 && offset < size) {
      const std::size_t n = std::min(input.size(), size - offset);
      std::copy_n(data + offset, n, input.begin());
      offset += n;
      available_in = n;
      next_in = input.data();
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    const auto rc = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                  &available_out, &next_out, nullptr);
    // Whatever was written this round is kept. On NEEDS_MORE_OUTPUT the loop goes on with the same
    // unread input and a fresh output buffer.
    out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the body is not what the
        // build stored.
        if (available_in != 0 || offset != size) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more, but every byte has been given, so the stream is cut short.
        if (offset >= size) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  // lower_bound needs the entries in the byte order of string_view's <, which the std::map of
  // std::string keys in the build step produces.
  const auto entries = data_.entries;
  const auto it =
      std::lower_bound(entries.begin(), entries.end(), key,
                       [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->body, it->size);
}

std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // The two hex digits must both be present: a text ending in "%4" gives none.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" becomes '/', so an encoded slash acts as a separator in the key.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL is refused whether written literally or as "%00".
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::string content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr std::array<Type, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  // The extension comes from the last segment only, so "/a.b/c" has none, and it is lowered so
  // ".PNG" matches.
  const auto slash = key.rfind('/');
  const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    for (char& c : extension) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& t : kTypes) {
      if (t.extension == extension) return std::string(t.type);
    }
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  // When decoding fails, only the "/index.html" fallback is tried.
  std::optional<std::string> path = percent_decode(request_path);
  std::vector<std::string> candidates;
  if (path) {
    // Only one trailing slash is dropped: "/docs/" gives "/docs", "/docs.html",
    // "/docs/index.html", then "/index.html".
    if (!path->empty() && path->back() == '/') path->pop_back();
    if (path->empty()) *path = "/index.html";
    if (path->front() != '/') path->insert(path->begin(), '/');
    candidates = {*path, *path + ".html", *path + "/index.html"};
  }
  // The fallback is always appended, so any unknown path gets the index page. For an empty path,
  // "/index.html" is looked up twice.
  candidates.emplace_back("/index.html");
  for (const auto& key : candidates) {
    if (auto bytes = get(key)) return ServedAsset{key, content_type_for(key), std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace quorl::shell
