/*
 * Covers the dictionary and snippet stores, dictionary.json and snippets.json in the data
 * directory. The tests cover strict reading, compact output with fixed member order, and file and
 * directory permissions. They also cover how saves assign ids and times or update an existing id,
 * and deletes that remove every match. Other tests check length limits with their error texts, and
 * keeping unreadable or linked files aside before a new list is written. Further tests cover
 * re-reading after outside changes, query-filtered pages carrying a version string, and concurrent
 * saves and deletes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "test_support.hpp"
#include "userdata/userdata.hpp"

namespace quorl::userdata {
namespace {

namespace fs = std::filesystem;

class Stores : public ::testing::Test {
 protected:
  fs::path dir() const { return root_ / "share/com.quorl.mac"; }
  fs::path dictionary() const { return dir() / "dictionary.json"; }
  fs::path snippets() const { return dir() / "snippets.json"; }
  // The directory is created first so that raw bytes can be placed without going through the
  // store.
  void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(dir());
    test::write_file(file, bytes);
  }
  test::TempDir root_;
};

// In object form, times may be left out but must be int64 integers when present; null, 2.5 and
// 2^63 make the file unreadable. In array form all fields are required: four for a word, five for
// a snippet. Negative times are accepted.
TEST_F(Stores, StrictReadersOverFileContents) {
  struct Case {
    const char* what;
    bool snippets;
    std::string bytes;
    std::size_t entries;  // 0: unreadable (or empty)
  };
  const std::vector<Case> cases = {
      {"word with times", false, R"([{"id":"1","word":"w","created_at":1,"updated_at":2}])", 1},
      {"word without times", false, R"([{"id":"1","word":"w"}])", 1},
      {"null time", false, R"([{"id":"1","word":"w","created_at":null}])", 0},
      {"float time", false, R"([{"id":"1","word":"w","updated_at":2.5}])", 0},
      {"time past i64", false, R"([{"id":"1","word":"w","created_at":9223372036854775808}])", 0},
      {"missing word", false, R"([{"id":"1","created_at":1,"updated_at":2}])", 0},
      {"duplicate word", false, R"([{"id":"1","word":"a","word":"b"}])", 0},
      {"dictionary array form", false, R"([["1","w",1,2]])", 1},
      {"dictionary array form, times left out", false, R"([["1","w"]])", 0},
      {"unknown members", false, R"([{"id":"1","word":"w","lang":"de"}])", 1},
      {"trailing garbage", false, R"([{"id":"1","word":"w"}],)", 0},
      {"invalid UTF-8", false, "[{\"id\":\"1\",\"word\":\"\xFF\"}]", 0},
      {"snippet", true, R"([{"id":"1","title":"t","content":"c","created_at":1,"updated_at":2}])",
       1},
      {"snippet without times", true, R"([{"id":"1","title":"t","content":"c"}])", 1},
      {"snippet without content", true, R"([{"id":"1","title":"t"}])", 0},
      {"snippet array form", true, R"([["1","t","c",1,2]])", 1},
      {"snippet duplicate title", true, R"([{"id":"1","title":"t","content":"c","title":"u"}])", 0},
      {"snippet negative time", true, R"([{"id":"1","title":"t","content":"c","created_at":-5}])",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites only its own store's file. A file left by an earlier case for the other
    // store is not read in this case.
    write(c.snippets ? snippets() : dictionary(), c.bytes);
    EXPECT_EQ(
        c.snippets ? load_snippet_entries(dir()).size() : load_dictionary_entries(dir()).size(),
        c.entries);
  }
}

TEST_F(Stores, WritesGoldenBytes) {
  ASSERT_TRUE(save_dictionary_entries(
      dir(), {{"1700000000001", "Grüße \"x\"\n", 1700000000001, 1700000000009}, {"2", "", 0, -1}}));
  EXPECT_EQ(test::read_file(dictionary()),
            R"([{"id":"1700000000001","word":"Grüße \"x\"\n","created_at":1700000000001,)"
            R"("updated_at":1700000000009},{"id":"2","word":"","created_at":0,"updated_at":-1}])");
  // In the expected output, the tab is written as \t and the backslash doubled.
  ASSERT_TRUE(save_snippet_entries(dir(), {{"3", "brb", "be\tright\\back", 4, 5}}));
  EXPECT_EQ(
      test::read_file(snippets()),
      R"([{"id":"3","title":"brb","content":"be\tright\\back","created_at":4,"updated_at":5}])");
  struct stat st {};
  ASSERT_EQ(::stat(dictionary().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Converting a loaded list to json::Ordered dumps exactly the bytes that are on disk.
  const json::Ordered page_view = load_snippet_entries(dir());
  EXPECT_EQ(json::dump(page_view), test::read_file(snippets()));
}

TEST_F(Stores, NewWordOnEmptyStoreTakesItsIdFromItsCreation) {
  // With no id, the entry gets its id from the decimal created_at. updated_at equals created_at,
  // and the word is stored untrimmed.
  const auto saved = save_dictionary_entry(dir(), std::nullopt, "  Quorl ");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->word, "  Quorl ");  // stored as entered
  EXPECT_EQ(saved->id, std::to_string(saved->created_at));
  EXPECT_EQ(saved->updated_at, saved->created_at);
  // The lower bound shows created_at counts milliseconds, not seconds.
  EXPECT_GT(saved->created_at, 1600000000000);
  EXPECT_EQ(load_dictionary_entries(dir()), std::vector<DictionaryEntry>{*saved});
}

TEST_F(Stores, SaveWithUnknownIdAddsNewEntryInFront) {
  write(dictionary(), R"([{"id":"100","word":"old","created_at":100,"updated_at":100}])");
  // An id that is not in the list does not update anything. A new entry with a fresh id is put at
  // the front.
  const auto saved = save_dictionary_entry(dir(), "999", "new");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->id, "999");
  const auto list = load_dictionary_entries(dir());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], *saved);
  EXPECT_EQ(list[1].id, "100");
}

TEST_F(Stores, UpdateKeepsPlaceIdAndCreationOfFirstMatch) {
  write(snippets(), R"([{"id":"1","title":"a","content":"A","created_at":1000,"updated_at":1000},)"
                    R"({"id":"7","title":"b","content":"B","created_at":1000,"updated_at":1000},)"
                    R"({"id":"7","title":"c","content":"C","created_at":1000,"updated_at":1000}])");
  // Only the first entry with id 7 is replaced, in place, keeping its id and created_at while
  // updated_at moves forward. The later entry with the same id stays.
  const auto saved = save_snippet_entry(dir(), "7", "sig", "kind regards");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "7");
  EXPECT_EQ(saved->title, "sig");
  EXPECT_EQ(saved->content, "kind regards");
  EXPECT_EQ(saved->created_at, 1000);
  EXPECT_GT(saved->updated_at, 1000);
  const auto list = load_snippet_entries(dir());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].title, "a");
  EXPECT_EQ(list[1], *saved);
  EXPECT_EQ(list[2].title, "c");  // the second entry sharing the id stays

  ASSERT_TRUE(delete_snippet_entry(dir(), "7"));  // both go
  ASSERT_EQ(load_snippet_entries(dir()).size(), 1u);
}

TEST_F(Stores, MissingTimesReadAsZeroAndAreWrittenBack) {
  write(dictionary(), R"([{"id":"5","word":"w"}])");
  EXPECT_EQ(load_dictionary_entries(dir()), (std::vector<DictionaryEntry>{{"5", "w", 0, 0}}));
  // Missing times read as 0 and are written out explicitly when an unrelated delete rewrites the
  // file.
  ASSERT_TRUE(delete_dictionary_entry(dir(), "none"));
  EXPECT_EQ(test::read_file(dictionary()),
            R"([{"id":"5","word":"w","created_at":0,"updated_at":0}])");
}

TEST_F(Stores, DeleteOfUnknownIdRewritesUnchanged) {
  ASSERT_TRUE(save_dictionary_entries(dir(), {{"2", "b", 2, 2}, {"1", "a", 1, 1}}));
  const std::string before = test::read_file(dictionary());
  ASSERT_TRUE(delete_dictionary_entry(dir(), "3"));
  EXPECT_EQ(test::read_file(dictionary()), before);
  // A delete on a missing snippets file writes "[]".
  ASSERT_TRUE(delete_snippet_entry(dir(), "3"));  // missing file: created empty
  EXPECT_EQ(test::read_file(snippets()), "[]");
}

TEST_F(Stores, UnreadableSnippetsAreKeptAsideAndReplaced) {
  test::LogCapture logs;
  // The second record lacks content, so the whole file reads as empty and "brb" is not expanded.
  const std::string broken =
      R"([{"id":"1","title":"brb","content":"be right back"},{"id":"2","title":"x"}])";
  write(snippets(), broken);
  EXPECT_TRUE(load_snippet_entries(dir()).empty());
  EXPECT_EQ(expand_snippets(dir(), "brb"), "brb");

  // The save replaces the list with only the new entry. It keeps the old bytes as
  // snippets.json.unreadable and logs the message below.
  const auto saved = save_snippet_entry(dir(), std::nullopt, "sig", "thanks");
  ASSERT_TRUE(saved);
  EXPECT_EQ(load_snippet_entries(dir()), std::vector<SnippetEntry>{*saved});
  EXPECT_EQ(test::read_file(dir() / "snippets.json.unreadable"), broken);
  EXPECT_TRUE(
      logs.contains("snippets.json could not be read; kept it as snippets.json.unreadable "
                    "before writing a new one"));
}

TEST_F(Stores, DictionaryWordsNewestFirst) {
  EXPECT_TRUE(get_dictionary_words(dir()).empty());
  for (const char* word : {"Quorl", "gRPC", "Grüße"})
    ASSERT_TRUE(save_dictionary_entry(dir(), std::nullopt, word));
  // Each new word goes in front, so the last one saved comes first.
  EXPECT_EQ(get_dictionary_words(dir()), (std::vector<std::string>{"Grüße", "gRPC", "Quorl"}));
  write(dictionary(), "{");
  EXPECT_TRUE(get_dictionary_words(dir()).empty());
}

// Reads keep the last list in memory; whoever changes the file, in place
// or by replacing it, and however soon, the next read has the change.
TEST_F(Stores, WordsAreReadAgainAfterAnOutsideChangeOfTheFile) {
  // Every entry has the same id and times. Words of equal length, such as Quorl, Quorx and Quorz,
  // keep the file size unchanged.
  const auto entry = [](const std::string& word) {
    return R"({"id":"1","word":")" + word + R"(","created_at":1,"updated_at":1})";
  };
  write(dictionary(), "[" + entry("Quorl") + "]");
  ASSERT_EQ(get_dictionary_words(dir()), std::vector<std::string>{"Quorl"});
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::vector<std::string> words;
  };
  const std::vector<Change> changes = {
      {"rewritten in place, same size",
       [&] { write(dictionary(), "[" + entry("Quorx") + "]"); },
       {"Quorx"}},
      // What a copy that keeps times (cp -p, rsync -t) or an editor's
      // quick second save leaves: the same size and the same times.
      {"rewritten in place, same size, its times put back",
       [&] {
         struct stat before {};
         ASSERT_EQ(::stat(dictionary().c_str(), &before), 0);
         write(dictionary(), "[" + entry("Quorz") + "]");
         // Putting back the earlier access and modification times means the reader has to catch a
         // change that leaves size and both times as they were.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, dictionary().c_str(), times, 0), 0);
       },
       {"Quorz"}},
      {"rewritten in place, same size, dated an hour back",
       [&] {
         write(dictionary(), "[" + entry("Quorw") + "]");
         // The file is rewritten at the same size, with the modification time then moved an hour
         // earlier than before.
         const auto hour_ago = fs::last_write_time(dictionary()) - std::chrono::hours(1);
         fs::last_write_time(dictionary(), hour_ago);
       },
       {"Quorw"}},
      {"rewritten in place, longer",
       [&] { write(dictionary(), "[" + entry("gRPC") + "," + entry("Quorl") + "]"); },
       {"gRPC", "Quorl"}},
      {"replaced by another file",
       [&] {
         write(dir() / "new.json", "[" + entry("Grüße") + "]");
         fs::rename(dir() / "new.json", dictionary());
       },
       {"Grüße"}},
      {"made unreadable", [&] { write(dictionary(), "[" + entry("Grüße")); }, {}},
      {"mended", [&] { write(dictionary(), "[" + entry("Grüße") + "]"); }, {"Grüße"}},
      {"removed", [&] { fs::remove(dictionary()); }, {}},
  };
  // Each change is read twice, so a result kept from the first read after the change must also be
  // correct.
  for (const auto& change : changes) {
    change.apply();
    EXPECT_EQ(get_dictionary_words(dir()), change.words) << change.what;
    EXPECT_EQ(get_dictionary_words(dir()), change.words) << change.what << ", read again";
  }
  // The program's own change, read back at once.
  ASSERT_TRUE(save_dictionary_entry(dir(), std::nullopt, "Kubernetes"));
  EXPECT_EQ(get_dictionary_words(dir()), std::vector<std::string>{"Kubernetes"});
}

// The sections ask for a page of a long list at a time; the query looks
// through the whole list, in any letter case, not only the page.
TEST_F(Stores, PagesOfAListFollowTheQueryAndTellAChangedFile) {
  std::string file = "[";
  for (int i = 250; i >= 1; --i) {
    // Every id is "word i" except 120 ("Grüße") and 7 ("GRÜSSE"). That makes 248 "word" entries,
    // and 11 of them contain "word 17": 179 down to 170, and 17.
    const std::string word = i == 120 ? "Grüße" : i == 7 ? "GRÜSSE" : "word " + std::to_string(i);
    file += (i == 250 ? "" : ",") + std::string(R"({"id":")") + std::to_string(i) +
            R"(","word":")" + word + R"(","created_at":1,"updated_at":1})";
  }
  write(dictionary(), file + "]");
  const auto words = [](const ListPage<DictionaryEntry>& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.push_back(e.word);
    return out;
  };
  struct Case {
    std::string query;
    std::size_t offset, limit, found;
    std::vector<std::string> words;
  };
  const std::vector<std::string> seventeens = {"word 179", "word 178", "word 177", "word 176",
                                               "word 175", "word 174", "word 173", "word 172",
                                               "word 171", "word 170", "word 17"};
  // A case holds the query, offset, limit, expected found count and words. total stays 250
  // whatever the query; found counts all matches, not just the page.
  const std::vector<Case> cases = {
      {"", 0, 3, 250, {"word 250", "word 249", "word 248"}},
      {"", 248, 100, 250, {"word 2", "word 1"}},
      {"", 300, 100, 250, {}},
      {"WORD 17", 0, 100, 11, seventeens},
      {"word 17", 9, 5, 11, {"word 170", "word 17"}},
      {"grü", 0, 100, 2, {"Grüße", "GRÜSSE"}},
      {"ÜSSE", 0, 100, 1, {"GRÜSSE"}},
      {"nothing like it", 0, 100, 0, {}},
  };
  for (const auto& c : cases) {
    const auto page = dictionary_page(dir(), c.query, c.offset, c.limit);
    EXPECT_EQ(page.total, 250u) << c.query;
    EXPECT_EQ(page.found, c.found) << c.query;
    EXPECT_EQ(words(page), c.words) << c.query << " from " << c.offset;
  }
  const auto page = dictionary_page(dir(), "", 0, 1);
  // The page's JSON holds total, found, version and entries, in that order.
  EXPECT_EQ(json::dump(to_json(page)),
            R"({"total":250,"found":250,"version":")" + page.version +
                R"(","entries":[{"id":"250","word":"word 250","created_at":1,"updated_at":1}]})");

  // The version stays while the file does, and changes with it, whoever
  // changes it.
  EXPECT_EQ(dictionary_page(dir(), "word", 100, 100).version, page.version);
  ASSERT_TRUE(save_dictionary_entry(dir(), std::string("250"), "word 250!"));
  const std::string saved = dictionary_page(dir(), "", 0, 1).version;
  EXPECT_NE(saved, page.version);
  std::string bytes = test::read_file(dictionary());
  // "!" is replaced by "?", keeping the size. The version still has to change, and the new word
  // has to be read.
  bytes.replace(bytes.find("word 250!"), 9, "word 250?");
  write(dictionary(), bytes);
  EXPECT_NE(dictionary_page(dir(), "", 0, 1).version, saved);
  EXPECT_EQ(dictionary_page(dir(), "", 0, 1).entries.at(0).word, "word 250?");
  // With the file removed, total is 0 and the page is empty.
  fs::remove(dictionary());
  const auto none = dictionary_page(dir(), "", 0, 100);
  EXPECT_EQ(none.total, 0u);
  EXPECT_TRUE(none.entries.empty());

  // A snippet matches by its title or its expansion.
  ASSERT_TRUE(save_snippet_entry(dir(), std::nullopt, "sig", "Best regards, Ada"));
  ASSERT_TRUE(save_snippet_entry(dir(), std::nullopt, "addr", "1 Main Street"));
  for (const auto& [query, found] : std::vector<std::pair<std::string, std::size_t>>{
           {"", 2}, {"SIG", 1}, {"street", 1}, {"a", 2}, {"regards, ada", 1}}) {
    const auto snippets = snippets_page(dir(), query, 0, 100);
    EXPECT_EQ(snippets.total, 2u) << query;
    EXPECT_EQ(snippets.found, found) << query;
    EXPECT_EQ(snippets.entries.size(), found) << query;
  }
}

TEST_F(Stores, ErrorTextsOfFailedSaves) {
  fs::create_directories(root_.path());
  // A regular file blocks the data directory. The save's error text starts with the
  // directory-creation prefix, reads come back empty or unchanged, and a delete fails.
  test::write_file(root_ / "share", "a file where the directory should be");
  const auto saved = save_dictionary_entry(dir(), std::nullopt, "w");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to create data dir: ")) << saved.error();
  EXPECT_TRUE(load_dictionary_entries(dir()).empty());
  EXPECT_EQ(expand_snippets(dir(), " brb "), " brb ");
  EXPECT_FALSE(delete_snippet_entry(dir(), "1"));

  test::TempDir other;
  // In a directory where no temporary file can be made, the save fails with a "Write: " error and
  // no dictionary.json appears.
  const auto deep = test::dir_without_room_for_temporaries(other.path(), "dictionary.json");
  const auto blocked = save_dictionary_entry(deep, std::nullopt, "w");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Write: ")) << blocked.error();
  EXPECT_FALSE(fs::exists(deep / "dictionary.json"));  // the change is not kept
}

TEST_F(Stores, SavesRefuseOversizedTextsAndFilesWithThemStillRead) {
  const auto text = [](std::size_t characters) {
    std::string out;
    // Alternating 1-byte and 2-byte characters make the byte count larger than the character
    // count, so the test shows the limits count characters.
    for (std::size_t i = 0; i < characters; ++i) out += i % 2 ? "ü" : "a";  // 1 and 2 bytes
    return out;
  };
  ASSERT_TRUE(save_dictionary_entry(dir(), std::nullopt, text(kMaxWordLength)));
  ASSERT_TRUE(save_snippet_entry(dir(), std::nullopt, text(kMaxSnippetTitleLength),
                                 text(kMaxSnippetContentLength)));
  const std::string words_before = test::read_file(dictionary());
  const std::string snippets_before = test::read_file(snippets());

  // Each refusal names the field, the length given (limit+1) and the limit.
  const auto refused = [](const char* what, std::size_t limit) {
    return fmt::format("The {} has {} characters; at most {} are allowed", what, limit + 1, limit);
  };
  const auto word = save_dictionary_entry(dir(), std::nullopt, text(kMaxWordLength + 1));
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error(), refused("word", kMaxWordLength));
  const auto title = save_snippet_entry(dir(), std::nullopt, text(kMaxSnippetTitleLength + 1), "c");
  ASSERT_FALSE(title);
  EXPECT_EQ(title.error(), refused("title", kMaxSnippetTitleLength));
  const auto content =
      save_snippet_entry(dir(), std::nullopt, "t", text(kMaxSnippetContentLength + 1));
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), refused("content", kMaxSnippetContentLength));
  // Refused saves leave both files byte for byte as they were.
  EXPECT_EQ(test::read_file(dictionary()), words_before);
  EXPECT_EQ(test::read_file(snippets()), snippets_before);

  // Entries written before the limits, or by hand, read as they are.
  const std::string long_word(100000, 'w');
  write(dictionary(), R"([{"id":"1","word":")" + long_word + R"("}])");
  const auto words = load_dictionary_entries(dir());
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].word, long_word);
}

// A dictionary file that is a link to a file elsewhere: the save replaces
// the link, keeps it aside as a link, and leaves the other file as it was.
TEST_F(Stores, ALinkedListFileIsNeverWrittenThrough) {
  test::TempDir elsewhere;
  const auto target = elsewhere / "mine.txt";
  test::write_file(target, "not a dictionary");
  fs::create_directories(dir());
  fs::create_symlink(target, dictionary());
  // The link's target is not a valid list, so it reads as empty.
  EXPECT_TRUE(load_dictionary_entries(dir()).empty());
  // The save writes a new regular file in place of the link and keeps the link itself as
  // dictionary.json.unreadable. The target's contents stay as they were.
  ASSERT_TRUE(save_dictionary_entry(dir(), std::nullopt, "Quorl"));
  EXPECT_EQ(test::read_file(target), "not a dictionary");
  EXPECT_FALSE(fs::is_symlink(dictionary()));
  EXPECT_EQ(get_dictionary_words(dir()), std::vector<std::string>{"Quorl"});
  EXPECT_EQ(fs::read_symlink(dir() / "dictionary.json.unreadable"), target);
}

TEST_F(Stores, ConcurrentSavesAndDeletesLoseNothing) {
  std::vector<DictionaryEntry> old;
  // All 80 old entries share the word "old", so any survivor would show up in the final check.
  for (int i = 1; i <= 80; ++i) old.push_back({"p" + std::to_string(i), "old", 0, 0});
  ASSERT_TRUE(save_dictionary_entries(dir(), old));

  constexpr int kSavers = 6;
  constexpr int kEach = 25;
  constexpr int kDeleters = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each saver writes words "w<t>-<i>", which gives 6×25 = 150 distinct words.
        const std::string word = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (!save_dictionary_entry(dir(), std::nullopt, word)) ++failures;
        (void)get_dictionary_words(dir());
      }
    });
  }
  for (int t = 0; t < kDeleters; ++t) {
    threads.emplace_back([&, t] {
      // Deleter t takes p(t+1), p(t+5), …, so the four threads between them cover p1 to p80 once
      // each.
      for (int i = t + 1; i <= 80; i += kDeleters) {
        if (!delete_dictionary_entry(dir(), "p" + std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto words = get_dictionary_words(dir());
  const std::set<std::string> unique(words.begin(), words.end());
  // Exactly 150 unique words with no "old" means no save or delete was lost.
  EXPECT_EQ(words.size(), static_cast<std::size_t>(kSavers * kEach));
  EXPECT_EQ(unique.size(), words.size());
  EXPECT_FALSE(unique.count("old"));
}

}  // namespace
}  // namespace quorl::userdata
