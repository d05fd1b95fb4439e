/*
 * Checks how snippet titles in dictated text are replaced by their contents. apply_snippets works
 * on an in-memory list, and expand_snippets reads the snippets file from a data directory on every
 * call. The table fixes the matching rules. A trimmed whole-text match is tried first; otherwise
 * every case-insensitive occurrence is replaced, scanning left to right without overlap. List
 * order decides between titles, and inserted contents are never searched again. lower_case is
 * compared with GLib's g_utf8_strdown over every code point, because occurrence matching runs on
 * that mapping.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "test_support.hpp"
#include "userdata/userdata.hpp"

namespace quorl::userdata {
namespace {

// Every entry gets id "1" and zero times, so the cases differ only in title, content and list
// order.
SnippetEntry snippet(std::string title, std::string content) {
  return SnippetEntry{"1", std::move(title), std::move(content), 0, 0};
}

TEST(SnippetExpansion, Table) {
  const std::vector<SnippetEntry> brb = {snippet("brb", "be right back")};
  // The content of "sig" contains the second title, "regards"; this shows whether inserted text is
  // searched again.
  const std::vector<SnippetEntry> sig = {snippet("sig", "kind regards"),
                                         snippet("regards", "thanks")};
  // Per the case names, the whole-text rule folds only ASCII letters, so "ÉTÉ" is found by the
  // occurrence pass through lower_case. That pass keeps the surrounding spaces ("  ÉTÉ " becomes "
  // summer ").
  const std::vector<SnippetEntry> ete = {snippet("été", "summer")};
  struct Case {
    const char* what;
    std::vector<SnippetEntry> snippets;
    std::string text;
    std::string expected;
  };
  // Overlap trace for {bc→X, ab→Y} on "abc abcab": the earlier "bc" first claims both of its runs,
  // giving "aX aXab". The later "ab" then takes only text that is still free, giving "aX aXY".
  const std::vector<Case> cases = {
      {"no snippets", {}, "  hi there \n", "  hi there \n"},
      {"whole text, trimmed and case-folded", brb, " BRB ", "be right back"},
      {"whole text, Unicode white space", brb, "\u3000\u00a0brb\u0085\u000b", "be right back"},
      {"inside a text", brb, "ok Brb now", "ok be right back now"},
      {"every occurrence", brb, "brb, BRB, bRb.", "be right back, be right back, be right back."},
      {"no word boundaries", {snippet("cat", "dog")}, "concatenate", "condogenate"},
      {"content is not searched again",
       {snippet("addr", "my addr is here")},
       "send addr",
       "send my addr is here"},
      {"left to right, no overlap", {snippet("aa", "b")}, "aaa", "ba"},
      {"first whole-text match wins", sig, "sig", "kind regards"},
      // Only the dictated text is searched: no snippet looks inside a
      // content another one put in.
      {"contents are never searched again", sig, "x sig", "x kind regards"},
      {"snippets naming each other",
       {snippet("ping", "pong"), snippet("pong", "ping")},
       "ping pong",
       "pong ping"},
      // Where two titles overlap, the earlier snippet takes its run, also
      // when the later one starts further left.
      {"the earlier snippet wins an overlap",
       {snippet("bc", "X"), snippet("ab", "Y")},
       "abc abcab",
       "aX aXY"},
      {"overlaps in list order", {snippet("ab", "Y"), snippet("bc", "X")}, "abcbc", "YcX"},
      {"a shorter title first",
       {snippet("sig", "S"), snippet("signature", "L")},
       "a signature",
       "a Snature"},
      {"a longer title first",
       {snippet("signature", "L"), snippet("sig", "S")},
       "a signature sig",
       "a L S"},
      {"the first of equal titles",
       {snippet("Brb", "one"), snippet("bRB", "two")},
       "x BRB",
       "x one"},
      {"titles that begin alike",
       {snippet("abc", "2"), snippet("abd", "3"), snippet("ab", "1")},
       "abd abc ab a",
       "3 2 1 a"},
      {"a title that begins others, first",
       {snippet("ab", "1"), snippet("abc", "2")},
       "abc ab",
       "1c 1"},
      {"non-ASCII letters do not fold in the whole-text rule", ete, "ÉTÉ", "summer"},
      {"the replacement keeps surrounding space", ete, "  ÉTÉ ", "  summer "},
      {"empty title matches blank text", {snippet("", "blank")}, " \t ", "blank"},
      {"empty title matches empty text", {snippet("", "blank")}, "", "blank"},
      {"empty title changes nothing else", {snippet("", "blank")}, " a ", " a "},
      {"nothing matches", brb, "hello", "hello"},
      {"content may be empty", {snippet("um", "")}, "so um yes um", "so  yes "},
      {"Kelvin sign lower-cases to k", {snippet("k", "K!")}, "\u212a", "K!"},
      // Lower-casing changes byte lengths: the run is found on whole
      // characters and cut out of the text by its own offsets.
      {"2-byte capital, 3-byte small", {snippet("cat", "dog")}, "ȺȺ cat Ⱥ", "ȺȺ dog Ⱥ"},
      {"title with the longer small form", {snippet("ⱥb", "X")}, "-ȺB-ⱥb-", "-X-X-"},
      {"title with the shorter capital form", {snippet("ȺȺ", "X")}, "ⱥȺ!ⱥⱥ", "X!X"},
      {"dotted capital I before a match", {snippet("cat", "dog")}, "İİ cat İ", "İİ dog İ"},
      {"dotted capital I is i and a combining dot", {snippet("i\u0307", "X")}, "İ", "X"},
      {"title dotted I matches i with combining dot", {snippet("İx", "Y")}, "ai\u0307x", "aY"},
      {"part of a character never matches", {snippet("i", "X")}, "İ", "İ"},
      {"capital sigma is small sigma", {snippet("σ", "s")}, "ΑΣ", "Αs"},
      {"no final-sigma rule", {snippet("ς", "s")}, "ΑΣ", "ΑΣ"},
      {"broken UTF-8 is kept",
       {snippet("cat", "dog")},
       "a\xff"
       "cat\xc3",
       "a\xff"
       "dog\xc3"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure message, so a failing row can be identified
    // in the single loop.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apply_snippets(c.snippets, c.text), c.expected);
  }
}

TEST(SnippetExpansion, LowerCasingIsTheFullPerCharacterMapping) {
  // Lower-casing can change the length: İ becomes "i" plus a combining dot, Σ always becomes σ,
  // and the invalid byte 0xFF passes through unchanged.
  EXPECT_EQ(lower_case("ÀÉÎ ȺİΣ ǅ ABC"), "àéî ⱥi\u0307σ ǆ abc");
  EXPECT_EQ(lower_case("a\xff"), "a\xff");
  // Against GLib's full string mapping in the C locale, character by
  // character; it differs only where it looks at context (final sigma).
  for (gunichar c = 1; c < 0x110000; ++c) {
    // U+03A3 is skipped because GLib applies the final-sigma rule from context, which lower_case
    // does not. Surrogates are skipped because they are not scalar values and have no valid UTF-8
    // form.
    if (c == 0x03A3 || (c >= 0xD800 && c <= 0xDFFF)) continue;
    const std::string one = text::encode_utf8(static_cast<char32_t>(c));
    gchar* expected = g_utf8_strdown(one.data(), static_cast<gssize>(one.size()));
    ASSERT_EQ(lower_case(one), expected) << "U+" << std::hex << c;
    // g_utf8_strdown returns a newly allocated string that must be released with g_free after the
    // comparison.
    g_free(expected);
  }
}

TEST(SnippetExpansion, ReadsSnippetsAnewOnEveryCall) {
  test::TempDir dir;
  // With no snippets file, the text comes back unchanged, including its spaces.
  EXPECT_EQ(expand_snippets(dir.path(), " brb "), " brb ");
  ASSERT_TRUE(save_snippet_entry(dir.path(), std::nullopt, "regards", "thanks"));
  ASSERT_TRUE(save_snippet_entry(dir.path(), std::nullopt, "sig", "kind regards"));
  EXPECT_EQ(expand_snippets(dir.path(), "sig"), "kind regards");
  // Both "SIG" and "regards" in the dictated text are replaced. The "regards" that the sig content
  // brings in stays as it is.
  EXPECT_EQ(expand_snippets(dir.path(), "x SIG regards"), "x kind regards thanks");
  test::write_file(dir / "snippets.json", "[");
  // A file holding only "[" reads as no snippets, so expansion leaves the text as it was.
  EXPECT_EQ(expand_snippets(dir.path(), "x sig"), "x sig");
}

// Twenty-six snippets whose contents name the next title twice: a pass over
// the dictated text alone puts in one content, where expanding contents
// again would double the text 26 times over.
TEST(SnippetExpansion, SnippetsNamingEachOtherCannotGrowWithoutEnd) {
  std::vector<SnippetEntry> chain;
  for (char c = 'a'; c <= 'z'; ++c) {
    // Titles run from qqa to qqz. Each content is the next title twice, and qqz wraps back to qqa.
    const std::string next = c == 'z' ? "qqa" : std::string("qq") + static_cast<char>(c + 1);
    chain.push_back(snippet(std::string("qq") + c, next + " " + next));
  }
  EXPECT_EQ(apply_snippets(chain, "go qqa now"), "go qqb qqb now");
  // Each title is replaced once: qqz gives "qqa qqa" and qqy gives "qqz qqz". The inserted qqa and
  // qqz are not expanded again.
  EXPECT_EQ(apply_snippets(chain, "qqz qqy"), "qqa qqa qqz qqz");
  test::TempDir dir;
  ASSERT_TRUE(save_snippet_entries(dir.path(), chain));
  // Saving goes through the file, and the upper-case "QQA" still matches, because occurrences are
  // found case-insensitively.
  EXPECT_EQ(expand_snippets(dir.path(), "go QQA now"), "go qqb qqb now");
}

}  // namespace
}  // namespace quorl::userdata
