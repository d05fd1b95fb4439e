#pragma once
// The user's personal dictionary ("dictionary.json") and text snippets
// ("snippets.json") in the application data directory, newest entry first,
// and the expansion of snippet titles in a delivered text.
//
// Every function takes the application data directory (the app passes
// paths::app_data_dir(); tests pass a temporary one), created (0700) on
// every call. Changes read, change and rewrite the whole file under the
// file's lock; a file that cannot be read reads as the empty list and is
// kept as "<name>.unreadable" before it is first overwritten. Reads keep
// the last list parsed from each file and parse the file again only when
// its bytes have changed, whoever changed them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::userdata {

inline constexpr const char* kDictionaryFile = "dictionary.json";
inline constexpr const char* kSnippetsFile = "snippets.json";

// One dictionary word; keys in the file in this order.
struct DictionaryEntry {
  std::string id;  // creation time, ms since the epoch, decimal
  std::string word;
  std::int64_t created_at = 0;  // ms since the epoch
  std::int64_t updated_at = 0;  // ms since the epoch

  bool operator==(const DictionaryEntry&) const = default;
};

// One snippet: `title` is replaced by `content`; keys in this order.
struct SnippetEntry {
  std::string id;
  std::string title;
  std::string content;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const SnippetEntry&) const = default;
};

// Let `json::Ordered j = entry;` (and vectors of entries) work.
void to_json(json::Ordered& out, const DictionaryEntry& entry);
void to_json(json::Ordered& out, const SnippetEntry& entry);

// Commands "load_dictionary" and "load_snippets": the lists in file order.
// Never fail: any failure reads as the empty list.
std::vector<DictionaryEntry> load_dictionary_entries(const std::filesystem::path& data_dir);
std::vector<SnippetEntry> load_snippet_entries(const std::filesystem::path& data_dir);

// One page of a list for the pages that show it: of the entries in file
// order whose texts contain the query (in any letter case; every entry for
// an empty query), those from `offset` on, at most `limit` of them.
template <class Entry>
struct ListPage {
  std::size_t total = 0;  // entries in the whole list
  std::size_t found = 0;  // entries that match the query
  // Changes whenever the file does, so that the page can tell whether the
  // next page it asks for still continues the list it shows.
  std::string version;
  std::vector<Entry> entries;
};
inline constexpr std::size_t kPageEntries = 100;  // when the page gives no limit

json::Ordered to_json(const ListPage<DictionaryEntry>& page);
json::Ordered to_json(const ListPage<SnippetEntry>& page);

// Commands "load_dictionary_page" and "load_snippets_page". A snippet
// matches by its title or its content. Never fail: any failure reads as the
// empty list.
ListPage<DictionaryEntry> dictionary_page(const std::filesystem::path& data_dir,
                                          std::string_view query, std::size_t offset,
                                          std::size_t limit);
ListPage<SnippetEntry> snippets_page(const std::filesystem::path& data_dir, std::string_view query,
                                     std::size_t offset, std::size_t limit);

// Replace a whole list. Errors: "Failed to create data dir: {}" or
// "Write: {}".
Status save_dictionary_entries(const std::filesystem::path& data_dir,
                               const std::vector<DictionaryEntry>& entries);
Status save_snippet_entries(const std::filesystem::path& data_dir,
                            const std::vector<SnippetEntry>& entries);

// The longest texts a save accepts, in characters (code points). A list is
// read whole on every session start and every delivered text, so one entry
// may not grow it without bound; files written before, with longer entries,
// still read.
inline constexpr std::size_t kMaxWordLength = 200;
inline constexpr std::size_t kMaxSnippetTitleLength = 200;
inline constexpr std::size_t kMaxSnippetContentLength = 50000;

// Commands "save_dictionary_entry" and "save_snippet_entry": with the id of
// an existing entry (the first one in file order) its text fields are
// replaced and "updated_at" set to now, keeping its place; otherwise a new
// entry with id = now (decimal ms) goes in front. Returns the entry as
// stored, or the save's error text (and nothing is kept). A text longer than
// its limit above is refused with "The {word|title|content} has {n}
// characters; at most {limit} are allowed" before the file is touched.
Result<DictionaryEntry> save_dictionary_entry(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& id,
                                              const std::string& word);
Result<SnippetEntry> save_snippet_entry(const std::filesystem::path& data_dir,
                                        const std::optional<std::string>& id,
                                        const std::string& title, const std::string& content);

// Commands "delete_dictionary_entry" and "delete_snippet_entry": remove every
// entry with this id (none is no error) and rewrite the file.
Status delete_dictionary_entry(const std::filesystem::path& data_dir, const std::string& id);
Status delete_snippet_entry(const std::filesystem::path& data_dir, const std::string& id);

// The dictionary's words in file order (newest first), for the session's
// start message. Never fails.
std::vector<std::string> get_dictionary_words(const std::filesystem::path& data_dir);

// Expands the snippets of "snippets.json" (as it is at the call) in a
// delivered text. Never fails; without snippets the text comes back as is.
// The file is read again only when it changed, and the titles are made
// ready for the search once per change.
std::string expand_snippets(const std::filesystem::path& data_dir, std::string_view text);

// Reads "snippets.json" and makes its titles ready for the search when the
// file changed since the last read, as expand_snippets would, so that the
// next expansion finds them ready. Never fails.
void prepare_snippets(const std::filesystem::path& data_dir);

// The expansion itself, over a given list in order:
// 1. A text that, trimmed of Unicode white space, equals a title with ASCII
//    letters folded (same byte length; the first such snippet wins) becomes
//    that snippet's content alone.
// 2. Otherwise each snippet with a non-empty title, in order, replaces every
//    run of whole characters of the text whose Unicode lower-cased form
//    equals the lower-cased title, left to right, except runs that overlap
//    one an earlier snippet (or an earlier run of its own) replaced. Only
//    the given text is searched, in one pass: a content put in is never
//    searched again, by any snippet, so the result is at most the text with
//    each of its runs replaced once.
std::string apply_snippets(const std::vector<SnippetEntry>& snippets, std::string_view text);

// Full Unicode lower-casing of one character, independent of the locale and
// of the surrounding text ('İ' gives "i\u0307", 'Σ' gives 'σ'). Bytes that
// are not UTF-8 are kept as they are.
std::string lower_case(std::string_view text);

// The strict readers and exact writers of the two files, exposed for tests.
Result<std::vector<DictionaryEntry>> parse_dictionary_file(std::string_view bytes);
Result<std::vector<SnippetEntry>> parse_snippets_file(std::string_view bytes);
std::string serialize_dictionary_file(const std::vector<DictionaryEntry>& entries);
std::string serialize_snippets_file(const std::vector<SnippetEntry>& entries);

}  // namespace quorl::userdata
