#include <glib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "userdata/userdata.hpp"

namespace quorl::userdata {
namespace {

// A byte that is not part of valid UTF-8 stands for itself, above the
// Unicode range, so that it is kept and never matches a title's character.
constexpr char32_t kOpaqueByte = 0x110000;

// The characters of a text with the byte offset where each starts;
// offsets[size] is the text's length.
struct Characters {
  std::vector<char32_t> code_points;
  std::vector<std::size_t> offsets;
};

Characters split(std::string_view text) {
  Characters out;
  out.code_points.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    out.offsets.push_back(pos);
    if (lead < 0x80) {
      out.code_points.push_back(lead);
      ++pos;
      continue;
    }
    const gunichar c =
        g_utf8_get_char_validated(text.data() + pos, static_cast<gssize>(text.size() - pos));
    if (c >= 0x110000) {  // (gunichar)-1 or -2: invalid or cut short
      out.code_points.push_back(kOpaqueByte + lead);
      ++pos;
      continue;
    }
    out.code_points.push_back(c);
    pos += static_cast<std::size_t>(g_utf8_skip[lead]);
  }
  out.offsets.push_back(text.size());
  return out;
}

// The full lower-case mapping of one character, without context. GLib's
// simple mapping agrees with the full one everywhere except U+0130, the one
// character whose unconditional full mapping is two characters. Neither the
// locale (Turkish dotless i) nor the neighbours (final sigma) play a part,
// so a text and a title always lower-case alike.
void append_lower(char32_t c, std::u32string& out) {
  if (c == 0x0130) {
    out += U'i';
    out += U'\u0307';
    return;
  }
  if (c >= kOpaqueByte) {
    out += c;
    return;
  }
  out += static_cast<char32_t>(g_unichar_tolower(c));
}

std::u32string lowered(const std::vector<char32_t>& code_points,
                       std::vector<std::size_t>* starts = nullptr) {
  std::u32string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (starts != nullptr) starts->push_back(out.size());
    append_lower(c, out);
  }
  if (starts != nullptr) starts->push_back(out.size());
  return out;
}

// Index of the character whose lowered form starts at `flat`, or npos when
// `flat` falls inside one character's lowered form.
std::size_t character_at(const std::vector<std::size_t>& starts, std::size_t flat) {
  const auto it = std::lower_bound(starts.begin(), starts.end(), flat);
  if (it == starts.end() || *it != flat) return std::u32string::npos;
  return static_cast<std::size_t>(it - starts.begin());
}

// A text with its lowered form: `starts[i]` is where character i's lowered
// form begins in `lower`, `starts[size]` is the lowered form's length.
struct LoweredText {
  std::string text;
  Characters chars;
  std::vector<std::size_t> starts;
  std::u32string lower;

  explicit LoweredText(std::string value) : text(std::move(value)), chars(split(text)) {
    starts.reserve(chars.code_points.size() + 1);
    lower = lowered(chars.code_points, &starts);
  }
};

// Replaces every run of whole characters of the text whose lowered form is
// `title_lower`, left to right; the match is made on the lowered form and the
// run is cut out of the original text by its own byte offsets. nullopt when
// nothing matched.
std::optional<std::string> replace_all(const LoweredText& current,
                                       const std::u32string& title_lower,
                                       std::string_view content) {
  const std::string_view text = current.text;
  std::string out;
  bool replaced = false;
  std::size_t copied = 0;  // bytes of `text` already in `out`
  std::size_t search = 0;  // position in the lowered form
  while (true) {
    const std::size_t found = current.lower.find(title_lower, search);
    if (found == std::u32string::npos) break;
    const std::size_t first = character_at(current.starts, found);
    const std::size_t end = character_at(current.starts, found + title_lower.size());
    if (first == std::u32string::npos || end == std::u32string::npos) {
      search = found + 1;
      continue;
    }
    if (!replaced) out.reserve(text.size() + content.size());
    replaced = true;
    out.append(text.substr(copied, current.chars.offsets[first] - copied));
    out.append(content);
    copied = current.chars.offsets[end];
    search = found + title_lower.size();
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::u32string out = lowered(split(text).code_points);
  std::string bytes;
  bytes.reserve(out.size());
  for (char32_t c : out) {
    if (c >= kOpaqueByte) {
      bytes += static_cast<char>(c - kOpaqueByte);
    } else {
      bytes += text::encode_utf8(c);
    }
  }
  return bytes;
}

std::string apply_snippets(const std::vector<SnippetEntry>& snippets, std::string_view text) {
  if (snippets.empty()) return std::string(text);
  const std::string_view trimmed = text::trim_unicode_space(text);
  for (const auto& snippet : snippets) {
    if (text::ascii_iequals(snippet.title, trimmed)) return snippet.content;
  }
  // The lowered form is built again only after a snippet changed the text.
  LoweredText current{std::string(text)};
  for (const auto& snippet : snippets) {
    if (snippet.title.empty()) continue;
    auto replaced =
        replace_all(current, lowered(split(snippet.title).code_points), snippet.content);
    if (replaced) current = LoweredText(std::move(*replaced));
  }
  return std::move(current.text);
}

std::string expand_snippets(const std::filesystem::path& data_dir, std::string_view text) {
  return apply_snippets(load_snippet_entries(data_dir), text);
}

}  // namespace quorl::userdata
