/*
 * Decodes, encodes, cuts, trims and splits UTF-8 text held in plain byte strings.
 * `sequence_length` is the one strict validator: `decode_utf8` and so `is_valid_utf8` use it to
 * reject bad input, and `trim_unicode_space` uses it to step through the text. `truncate_utf8`
 * only looks at continuation bytes, so it needs valid input, and `outside` builds on it. The case
 * folding and splitting helpers touch ASCII bytes only and leave other bytes as they are.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace quorl::text {
namespace {

// Returns the length of the valid sequence at the front of bytes, or 0.
std::size_t sequence_length(std::string_view bytes, char32_t* out) {
  // Callers only pass a non-empty view, since both loops stop when no bytes are left.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5 and above fall through to the rejecting branch, because they
  // could only start overlong or out-of-range sequences.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF, and surrogates: for example E0 80 80 decodes to
  // 0, which is below 0x800, and ED A0 80 decodes to 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return decode_utf8(bytes).has_value();
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t cp = 0;
    const std::size_t len = sequence_length(bytes, &cp);
    if (len == 0) return std::nullopt;
    out.push_back(cp);
    bytes.remove_prefix(len);
  }
  return out;
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) out += encode_utf8(cp);
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string outside(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With the default limit, a 400-byte text shows its first 300 bytes or fewer, then "... (400
  // bytes)".
  return fmt::format("{}... ({} bytes)", truncate_utf8(text, limit), text.size());
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t pos = 0;
  bool seen_non_space = false;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t len = sequence_length(text.substr(pos), &cp);
    if (len == 0) {  // not UTF-8: treat the byte as a non-space character
      len = 1;
      cp = 0xFFFD;
    }
    // Begin is fixed at the first non-space character and end moves past each later one, so
    // trailing spaces drop out: in " a " begin is 1 and end is 2.
    if (!is_unicode_space(cp)) {
      if (!seen_non_space) begin = pos;
      seen_non_space = true;
      end = pos + len;
    }
    pos += len;
  }
  // Empty or all-space input gives an empty view at the start of the text.
  if (!seen_non_space) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so texts of different lengths can never match and are not
  // lowercased at all.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // A run of spaces, or spaces at either end, yields no empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace quorl::text
