#include <glib.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "userdata/list_file.hpp"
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

// The snippets ready for one pass over a text: their lowered titles in
// order of the titles (so that the titles sharing a beginning lie side by
// side), each with the first snippet, in list order, that has it.
struct Matcher {
  // Keeps the snippets the entries point into.
  std::shared_ptr<const std::vector<SnippetEntry>> snippets;
  struct Title {
    std::u32string lower;
    std::size_t snippet = 0;  // index into *snippets
  };
  std::vector<Title> titles;

  explicit Matcher(std::shared_ptr<const std::vector<SnippetEntry>> list)
      : snippets(std::move(list)) {
    titles.reserve(snippets->size());
    for (std::size_t i = 0; i < snippets->size(); ++i) {
      const std::string& title = (*snippets)[i].title;
      if (title.empty()) continue;
      titles.push_back({lowered(split(title).code_points), i});
    }
    // Equal titles keep list order, and only the first of them is ever used.
    std::stable_sort(titles.begin(), titles.end(),
                     [](const Title& a, const Title& b) { return a.lower < b.lower; });
    titles.erase(std::unique(titles.begin(), titles.end(),
                             [](const Title& a, const Title& b) { return a.lower == b.lower; }),
                 titles.end());
  }
};

// A run of whole characters [first, end) that a snippet's title matches.
struct Match {
  std::size_t snippet;
  std::size_t first;
  std::size_t end;
};

// Every run of whole characters of the text whose lowered form is a title:
// from each character, the titles that begin with the lowered text there
// are narrowed one character at a time among the sorted titles.
std::vector<Match> find_matches(const Matcher& matcher, const LoweredText& text) {
  std::vector<Match> matches;
  const auto& titles = matcher.titles;
  const std::size_t characters = text.chars.code_points.size();
  for (std::size_t first = 0; first < characters; ++first) {
    const std::size_t from = text.starts[first];
    auto lo = titles.begin();
    auto hi = titles.end();
    for (std::size_t depth = 0; lo != hi; ++depth) {
      // The titles in [lo, hi) all begin with the `depth` characters from
      // `from`; those no longer than that come first, and equal them.
      while (lo != hi && lo->lower.size() == depth) {
        const std::size_t end = character_at(text.starts, from + depth);
        if (end != std::u32string::npos) matches.push_back({lo->snippet, first, end});
        ++lo;
      }
      if (lo == hi || from + depth >= text.lower.size()) break;
      const char32_t next = text.lower[from + depth];
      lo = std::lower_bound(lo, hi, next, [depth](const Matcher::Title& t, char32_t c) {
        return t.lower[depth] < c;
      });
      hi = std::upper_bound(lo, hi, next, [depth](char32_t c, const Matcher::Title& t) {
        return c < t.lower[depth];
      });
    }
  }
  return matches;
}

// The replacement rule in one pass over the text: the snippets take their
// runs in list order, each left to right, never one that overlaps a run an
// earlier snippet (or an earlier run of its own) took. Only the dictated
// text is searched: a content, once put in, is never searched again, so
// snippets that name one another cannot grow the text without end.
std::string replace_runs(const Matcher& matcher, const LoweredText& text) {
  std::vector<Match> matches = find_matches(matcher, text);
  if (matches.empty()) return text.text;
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.snippet != b.snippet ? a.snippet < b.snippet : a.first < b.first;
  });
  std::map<std::size_t, const Match*> taken;  // by first character
  for (const Match& match : matches) {
    const auto after = taken.lower_bound(match.first);
    if (after != taken.end() && after->first < match.end) continue;
    if (after != taken.begin() && std::prev(after)->second->end > match.first) continue;
    taken.emplace_hint(after, match.first, &match);
  }
  const std::string_view bytes = text.text;
  const auto& offsets = text.chars.offsets;
  std::size_t length = bytes.size();
  for (const auto& [first, match] : taken) {
    length += (*matcher.snippets)[match->snippet].content.size();
  }
  std::string out;
  out.reserve(length);
  std::size_t copied = 0;  // bytes of the text already in `out`
  for (const auto& [first, match] : taken) {
    out.append(bytes.substr(copied, offsets[first] - copied));
    out.append((*matcher.snippets)[match->snippet].content);
    copied = offsets[match->end];
  }
  out.append(bytes.substr(copied));
  return out;
}

// The whole-text rule, then the replacement rule.
std::string expand_with(const Matcher& matcher, std::string_view text) {
  const auto& snippets = *matcher.snippets;
  if (snippets.empty()) return std::string(text);
  const std::string_view trimmed = text::trim_unicode_space(text);
  for (const auto& snippet : snippets) {
    if (text::ascii_iequals(snippet.title, trimmed)) return snippet.content;
  }
  if (matcher.titles.empty()) return std::string(text);
  return replace_runs(matcher, LoweredText(std::string(text)));
}

// The matcher of the last snippet list expanded with, made again only when
// the list was read anew (its file changed).
std::shared_ptr<const Matcher> matcher_for(std::shared_ptr<const std::vector<SnippetEntry>> list) {
  static std::mutex mutex;
  static std::shared_ptr<const Matcher> last;
  std::lock_guard lock(mutex);
  if (!last || last->snippets != list) last = std::make_shared<const Matcher>(std::move(list));
  return last;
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
  return expand_with(Matcher(std::make_shared<const std::vector<SnippetEntry>>(snippets)), text);
}

std::string expand_snippets(const std::filesystem::path& data_dir, std::string_view text) {
  return expand_with(*matcher_for(detail::load_snippets_shared(data_dir).entries), text);
}

void prepare_snippets(const std::filesystem::path& data_dir) {
  matcher_for(detail::load_snippets_shared(data_dir).entries);
}

}  // namespace quorl::userdata
