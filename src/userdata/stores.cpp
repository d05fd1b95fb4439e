/*
 * Keeps the dictionary and snippet lists as JSON files in the data directory, with one strict
 * reader per record type, a paged search and read-change-write saves. `file_in` makes the
 * directory and builds the file path. `load` hands that path to `detail::load_file_shared`, which
 * returns a shared list with a version string; `page_of` filters and pages that list. `update`
 * passes the parsed list to a change callback through `detail::update_file`, which writes the
 * result back. The public functions instantiate these templates, each pairing a file name with its
 * parse function.
 */
#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "userdata/list_file.hpp"
#include "userdata/userdata.hpp"

namespace quorl::userdata {
namespace {

// Passed to `detail::update_file` on every write made through `update`.
constexpr const char* kLogTarget = "quorl::userdata";

// The times may be missing (then 0) but never null, a fraction or out of
// range.
Result<std::int64_t> time_or_zero(const json::Record& record, std::string_view field) {
  // `raw` gives null only for an absent field; a present value that `as_i64` rejects fails with
  // its reason and the field name, e.g. "... for `created_at`".
  const json::Json* member = record.raw(field);
  if (member == nullptr) return 0;
  auto value = json::as_i64(*member);
  if (!value) return fail("{} for `{}`", value.error(), field);
  return *value;
}

Result<DictionaryEntry> read_dictionary_record(const json::Json& value) {
  // `id` and `word` must be texts, while both times go through `time_or_zero`. Each check returns
  // at once, so the first bad field decides the error text.
  auto record =
      json::Record::open(value, "DictionaryEntry", {"id", "word", "created_at", "updated_at"});
  if (!record) return fail(record.error());
  auto id = record->text("id");
  if (!id) return fail(id.error());
  auto word = record->text("word");
  if (!word) return fail(word.error());
  auto created = time_or_zero(*record, "created_at");
  if (!created) return fail(created.error());
  auto updated = time_or_zero(*record, "updated_at");
  if (!updated) return fail(updated.error());
  return DictionaryEntry{std::move(*id), std::move(*word), *created, *updated};
}

Result<SnippetEntry> read_snippet_record(const json::Json& value) {
  // Same order of checks as the dictionary reader, with five keys; `title` and `content` are
  // required texts.
  auto record = json::Record::open(value, "SnippetEntry",
                                   {"id", "title", "content", "created_at", "updated_at"});
  if (!record) return fail(record.error());
  auto id = record->text("id");
  if (!id) return fail(id.error());
  auto title = record->text("title");
  if (!title) return fail(title.error());
  auto content = record->text("content");
  if (!content) return fail(content.error());
  auto created = time_or_zero(*record, "created_at");
  if (!created) return fail(created.error());
  auto updated = time_or_zero(*record, "updated_at");
  if (!updated) return fail(updated.error());
  return SnippetEntry{std::move(*id), std::move(*title), std::move(*content), *created, *updated};
}

// The data directory made ready, or the text the pages show.
Result<std::filesystem::path> file_in(const std::filesystem::path& data_dir, const char* name) {
  // Runs on every load, page and save before the file is touched, so each call first makes the
  // directory; its failure becomes the "Failed to create data dir" text.
  if (auto made = detail::prepare_dir(data_dir); !made) {
    return fail("Failed to create data dir: {}", made.error());
  }
  return data_dir / name;
}

template <class Entry, class Parse>
detail::SharedList<Entry> load(const std::filesystem::path& data_dir, const char* name,
                               Parse parse) {
  auto file = file_in(data_dir, name);
  // Loads report no error: a directory failure gives a default `SharedList` instead of a list.
  if (!file) return {};
  return detail::load_file_shared<Entry>(*file, parse);
}

// Letter case folded as the search compares texts: ASCII at once, anything
// else by full Unicode lower-casing.
std::string folded(std::string_view text) {
  // Every byte with its high bit clear means pure ASCII, so cheap byte lowering is enough. One
  // byte of 0x80 or above, such as the 0xC3 0xA9 of "é" in "Café", sends the whole text to
  // `lower_case`.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  return ascii ? text::ascii_lower(text) : lower_case(text);
}

// `texts(entry, each)` calls each(text) for the texts a query may match.
template <class Entry, class Parse, class Texts>
ListPage<Entry> page_of(const std::filesystem::path& data_dir, const char* name, Parse parse,
                        std::string_view query, std::size_t offset, std::size_t limit,
                        Texts texts) {
  // The file is read once per page. `total` counts all entries and `found` counts matches, and the
  // version is copied so the caller can compare pages.
  const auto list = load<Entry>(data_dir, name, parse);
  ListPage<Entry> page;
  page.total = list.entries->size();
  page.version = list.version;
  // The query is folded once; each candidate text is folded on each call.
  const std::string wanted = folded(query);
  for (const Entry& entry : *list.entries) {
    // With an empty query `matches` starts true, and `||` then skips folding every text.
    bool matches = wanted.empty();
    texts(entry, [&](std::string_view text) {
      // Once one text has matched, `||` skips folding the entry's later texts, such as a snippet's
      // content after a matching title.
      matches = matches || folded(text).find(wanted) != std::string::npos;
    });
    if (!matches) continue;
    // The loop never stops early, so `found` counts every match. With offset 2 and limit 3 over
    // ten matches, the matches counted 2, 3 and 4 are kept and `found` ends at 10; a limit of 0
    // returns only the counts.
    if (page.found >= offset && page.entries.size() < limit) page.entries.push_back(entry);
    ++page.found;
  }
  return page;
}

template <class Entry>
json::Ordered page_json(const ListPage<Entry>& page) {
  // Keys come out in the order total, found, version, entries; each entry goes through the
  // `to_json` overloads below.
  json::Ordered out = json::Ordered::object();
  out["total"] = page.total;
  out["found"] = page.found;
  out["version"] = page.version;
  out["entries"] = page.entries;
  return out;
}

template <class Entry, class Parse, class Change>
Status update(const std::filesystem::path& data_dir, const char* name, Parse parse, Change change) {
  auto file = file_in(data_dir, name);
  if (!file) return fail(file.error());
  // A directory failure returns its own text unchanged, while a failure from `update_file` gets
  // the "Write: " prefix.
  auto written = detail::update_file<Entry>(*file, parse, change, kLogTarget);
  if (!written) return fail("Write: {}", written.error());
  return {};
}

// Updates the first entry with `id` in place, or puts a new one in front;
// `set_fields` writes the entry's own texts.
template <class Entry, class Parse, class SetFields>
Result<Entry> save_one(const std::filesystem::path& data_dir, const char* name, Parse parse,
                       const std::optional<std::string>& id, SetFields set_fields) {
  // Filled inside the callback, and returned only when the write succeeded.
  Entry stored;
  auto saved = update<Entry>(data_dir, name, parse, [&](std::vector<Entry>& list) {
    // Read once inside the callback, so a new entry's id and both times agree: now 12345 gives id
    // "12345" and `created_at` = `updated_at` = 12345.
    const std::int64_t now = detail::now_ms();
    auto existing = list.end();
    // Without an id, or when no entry has it, `existing` stays at `end()` and a new entry is made.
    // `find_if` takes the first match, so later duplicates stay as they are.
    if (id)
      existing =
          std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == *id; });
    if (existing != list.end()) {
      set_fields(*existing);
      // Only `updated_at` changes; `created_at` and the entry's place in the list are kept.
      existing->updated_at = now;
      stored = *existing;
      return;
    }
    stored.id = std::to_string(now);
    set_fields(stored);
    stored.created_at = now;
    stored.updated_at = now;
    // Putting the entry in front keeps the list newest first.
    list.insert(list.begin(), stored);
  });
  if (!saved) return fail(saved.error());
  return stored;
}

template <class Entry, class Parse>
Status delete_all_with(const std::filesystem::path& data_dir, const char* name, Parse parse,
                       const std::string& id) {
  return update<Entry>(data_dir, name, parse, [&](std::vector<Entry>& list) {
    // Removes every entry with the id, not only the first one that `save_one` would change.
    std::erase_if(list, [&](const Entry& e) { return e.id == id; });
  });
}

// Page texts are valid UTF-8 (the call's reader checks), so the characters
// are the bytes that do not continue one.
std::size_t characters(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so counting the other bytes counts lead bytes:
  // "naïve" is 6 bytes and 5 characters.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

Status within_limit(std::string_view what, std::string_view text, std::size_t limit) {
  const std::size_t n = characters(text);
  // The test is strict `>`, so exactly `limit` characters pass. A 201-character word with limit
  // 200 fails with "The word has 201 characters; at most 200 are allowed".
  if (n > limit) return fail("The {} has {} characters; at most {} are allowed", what, n, limit);
  return {};
}

template <class Entry>
void write_times(json::Ordered& out, const Entry& entry) {
  // Written after the type's own fields by both `to_json` overloads, so the times come last, as in
  // the readers' key lists.
  out["created_at"] = entry.created_at;
  out["updated_at"] = entry.updated_at;
}

}  // namespace

void to_json(json::Ordered& out, const DictionaryEntry& entry) {
  // Resetting `out` to an empty object makes the keys come in the order id, word, created_at,
  // updated_at.
  out = json::Ordered::object();
  out["id"] = entry.id;
  out["word"] = entry.word;
  write_times(out, entry);
}

void to_json(json::Ordered& out, const SnippetEntry& entry) {
  out = json::Ordered::object();
  out["id"] = entry.id;
  out["title"] = entry.title;
  out["content"] = entry.content;
  write_times(out, entry);
}

Result<std::vector<DictionaryEntry>> parse_dictionary_file(std::string_view bytes) {
  // Each record goes through the strict reader above.
  return detail::parse_list<DictionaryEntry>(bytes, read_dictionary_record);
}

Result<std::vector<SnippetEntry>> parse_snippets_file(std::string_view bytes) {
  return detail::parse_list<SnippetEntry>(bytes, read_snippet_record);
}

std::string serialize_dictionary_file(const std::vector<DictionaryEntry>& entries) {
  return detail::serialize_list(entries);
}

std::string serialize_snippets_file(const std::vector<SnippetEntry>& entries) {
  return detail::serialize_list(entries);
}

std::vector<DictionaryEntry> load_dictionary_entries(const std::filesystem::path& data_dir) {
  // Dereferencing the shared list and returning by value copies its entries into a new vector for
  // the caller.
  return *load<DictionaryEntry>(data_dir, kDictionaryFile, parse_dictionary_file).entries;
}

namespace detail {
// Returns the shared list itself with its version, without the copy the public loaders make.
SharedList<SnippetEntry> load_snippets_shared(const std::filesystem::path& data_dir) {
  return load<SnippetEntry>(data_dir, kSnippetsFile, parse_snippets_file);
}
}  // namespace detail

std::vector<SnippetEntry> load_snippet_entries(const std::filesystem::path& data_dir) {
  return *load<SnippetEntry>(data_dir, kSnippetsFile, parse_snippets_file).entries;
}

json::Ordered to_json(const ListPage<DictionaryEntry>& page) {
  return page_json(page);
}

json::Ordered to_json(const ListPage<SnippetEntry>& page) {
  return page_json(page);
}

ListPage<DictionaryEntry> dictionary_page(const std::filesystem::path& data_dir,
                                          std::string_view query, std::size_t offset,
                                          std::size_t limit) {
  // A dictionary entry matches on its word alone.
  return page_of<DictionaryEntry>(data_dir, kDictionaryFile, parse_dictionary_file, query, offset,
                                  limit, [](const DictionaryEntry& e, auto each) { each(e.word); });
}

ListPage<SnippetEntry> snippets_page(const std::filesystem::path& data_dir, std::string_view query,
                                     std::size_t offset, std::size_t limit) {
  // Title first, then content, so a title match skips folding the content.
  return page_of<SnippetEntry>(data_dir, kSnippetsFile, parse_snippets_file, query, offset, limit,
                               [](const SnippetEntry& e, auto each) {
                                 each(e.title);
                                 each(e.content);
                               });
}

Status save_dictionary_entries(const std::filesystem::path& data_dir,
                               const std::vector<DictionaryEntry>& entries) {
  // The list read from the file is replaced whole. No length limit is checked here, unlike in the
  // single-entry saves.
  return update<DictionaryEntry>(data_dir, kDictionaryFile, parse_dictionary_file,
                                 [&](std::vector<DictionaryEntry>& list) { list = entries; });
}

Status save_snippet_entries(const std::filesystem::path& data_dir,
                            const std::vector<SnippetEntry>& entries) {
  return update<SnippetEntry>(data_dir, kSnippetsFile, parse_snippets_file,
                              [&](std::vector<SnippetEntry>& list) { list = entries; });
}

Result<DictionaryEntry> save_dictionary_entry(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& id,
                                              const std::string& word) {
  // The limit is checked first, so a refused word never reaches the directory or the file.
  if (auto ok = within_limit("word", word, kMaxWordLength); !ok) return fail(ok.error());
  return save_one<DictionaryEntry>(data_dir, kDictionaryFile, parse_dictionary_file, id,
                                   [&](DictionaryEntry& e) { e.word = word; });
}

Result<SnippetEntry> save_snippet_entry(const std::filesystem::path& data_dir,
                                        const std::optional<std::string>& id,
                                        const std::string& title, const std::string& content) {
  if (auto ok = within_limit("title", title, kMaxSnippetTitleLength); !ok) return fail(ok.error());
  // The title is checked before the content, so when both are too long only the title's error is
  // returned.
  if (auto ok = within_limit("content", content, kMaxSnippetContentLength); !ok) {
    return fail(ok.error());
  }
  return save_one<SnippetEntry>(data_dir, kSnippetsFile, parse_snippets_file, id,
                                [&](SnippetEntry& e) {
                                  e.title = title;
                                  e.content = content;
                                });
}

Status delete_dictionary_entry(const std::filesystem::path& data_dir, const std::string& id) {
  return delete_all_with<DictionaryEntry>(data_dir, kDictionaryFile, parse_dictionary_file, id);
}

Status delete_snippet_entry(const std::filesystem::path& data_dir, const std::string& id) {
  return delete_all_with<SnippetEntry>(data_dir, kSnippetsFile, parse_snippets_file, id);
}

std::vector<std::string> get_dictionary_words(const std::filesystem::path& data_dir) {
  // Words are copied in file order, with space reserved for the whole list.
  const auto list = load<DictionaryEntry>(data_dir, kDictionaryFile, parse_dictionary_file);
  std::vector<std::string> words;
  words.reserve(list.entries->size());
  for (const auto& entry : *list.entries) words.push_back(entry.word);
  return words;
}

}  // namespace quorl::userdata
