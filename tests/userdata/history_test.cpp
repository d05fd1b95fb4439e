/*
 * Exercises the history store, a JSON list of entries in history.json inside a data directory. The
 * tests cover strict reading, where any bad record makes the whole file read as empty, and the
 * exact bytes and permissions of each write. They also cover the 500-entry cap kept newest first,
 * filtered paging, deletion, and clearing. Before an unreadable file is overwritten, it is kept as
 * history.json.unreadable or a numbered copy. Further tests cover concurrent writers and write
 * failures caused by a blocked directory. The fixture's data directory has parents that do not
 * exist yet, so the first write must create them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "test_support.hpp"
#include "userdata/history.hpp"

namespace quorl::history {
namespace {

namespace fs = std::filesystem;

// The id must be decimal, because the timestamp is std::stoll(id), which throws on other text; the
// text is "text " plus the id.
HistoryEntry entry(std::string id, std::string mode = "dictation",
                   std::optional<std::string> input = std::nullopt) {
  return HistoryEntry{id, "text " + id, std::move(input), std::move(mode), std::stoll(id)};
}

// Ids are taken in list order, so comparisons also check the ordering.
std::vector<std::string> ids(const std::vector<HistoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Only the permission bits are kept, so 0600 and 0700 can be compared directly.
  return st.st_mode & 0777;
}

class HistoryStore : public ::testing::Test {
 protected:
  // A data directory whose parents do not exist yet.
  fs::path dir() const { return root_ / "share/com.quorl.mac"; }
  fs::path file() const { return dir() / "history.json"; }
  // Raw bytes are written past the store, creating the directory first, so that reading can be
  // tested on files the store would never produce.
  void write(const std::string& bytes) {
    fs::create_directories(dir());
    test::write_file(file(), bytes);
  }
  // Ids run from count down to 1, so entry "1" is the oldest and sits at the end of the list.
  void fill(int count) {  // ids count..1, newest first
    std::vector<HistoryEntry> list;
    for (int i = count; i >= 1; --i) list.push_back(entry(std::to_string(i)));
    ASSERT_TRUE(save_entries(dir(), list));
  }
  test::TempDir root_;
};

// Each case gives the number of entries load_entries returns, and 0 also covers unreadable files.
// Timestamps must be integers within int64, so 1.0 and 1e3 are refused. The array form must have
// exactly five items in the order id, text, input, mode, timestamp. One bad record among good ones
// yields 0 entries, not 2.
TEST_F(HistoryStore, StrictReaderOverFileContents) {
  const std::string good = R"({"id":"1","text":"t","mode":"dictation","timestamp_ms":1})";
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nullopt: no file at all
    std::size_t entries;               // 0 with a file that has records: unreadable
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, 0},
      {"empty list", "[]", 0},
      {"one record", "[" + good + "]", 1},
      {"white space around", " \n[" + good + "]\t\r\n ", 1},
      {"invalid JSON", "[" + good + ",", 0},
      {"empty file", "", 0},
      {"not a list", good, 0},
      {"missing mode", R"([{"id":"1","text":"t","timestamp_ms":1}])", 0},
      {"missing id", R"([{"text":"t","mode":"m","timestamp_ms":1}])", 0},
      {"missing timestamp", R"([{"id":"1","text":"t","mode":"m"}])", 0},
      {"duplicate member", R"([{"id":"1","id":"2","text":"t","mode":"m","timestamp_ms":1}])", 0},
      {"float timestamp", R"([{"id":"1","text":"t","mode":"m","timestamp_ms":1.5}])", 0},
      {"integral float timestamp", R"([{"id":"1","text":"t","mode":"m","timestamp_ms":1.0}])", 0},
      {"exponent timestamp", R"([{"id":"1","text":"t","mode":"m","timestamp_ms":1e3}])", 0},
      {"timestamp past i64",
       R"([{"id":"1","text":"t","mode":"m","timestamp_ms":9223372036854775808}])", 0},
      {"timestamp below i64",
       R"([{"id":"1","text":"t","mode":"m","timestamp_ms":-9223372036854775809}])", 0},
      {"timestamp i64 max",
       R"([{"id":"1","text":"t","mode":"m","timestamp_ms":9223372036854775807}])", 1},
      {"negative timestamp", R"([{"id":"1","text":"t","mode":"m","timestamp_ms":-1}])", 1},
      {"string timestamp", R"([{"id":"1","text":"t","mode":"m","timestamp_ms":"1"}])", 0},
      {"numeric id", R"([{"id":1,"text":"t","mode":"m","timestamp_ms":1}])", 0},
      {"null text", R"([{"id":"1","text":null,"mode":"m","timestamp_ms":1}])", 0},
      {"input null", R"([{"id":"1","text":"t","input":null,"mode":"m","timestamp_ms":1}])", 1},
      {"input number", R"([{"id":"1","text":"t","input":5,"mode":"m","timestamp_ms":1}])", 0},
      {"unknown members", R"([{"x":[1,{}],"id":"1","text":"t","mode":"m","timestamp_ms":1,"y":0}])",
       1},
      {"array form", R"([["1","t",null,"agent",5],["2","t","in","command",6]])", 2},
      {"array form too short", R"([["1","t","agent",5]])", 0},
      {"array form too long", R"([["1","t",null,"agent",5,6]])", 0},
      {"record not an object", "[" + good + ",7]", 0},
      {"one bad record among good ones",
       "[" + good + "," + good + R"(,{"id":"1","text":"t","mode":"m","timestamp_ms":0.5}])", 0},
      {"trailing garbage", "[" + good + "]x", 0},
      {"two documents", "[][]", 0},
      {"invalid UTF-8 in a text",
       "[{\"id\":\"1\",\"text\":\"\xC3\",\"mode\":\"m\",\"timestamp_ms\":1}]", 0},
      {"overlong UTF-8", "[{\"id\":\"1\",\"text\":\"\xC0\xAF\",\"mode\":\"m\",\"timestamp_ms\":1}]",
       0},
      {"UTF-16 surrogate in UTF-8",
       "[{\"id\":\"1\",\"text\":\"\xED\xA0\x80\",\"mode\":\"m\",\"timestamp_ms\":1}]", 0},
      {"lone escaped surrogate", R"([{"id":"1","text":"\ud800","mode":"m","timestamp_ms":1}])", 0},
      {"comment", "[" + good + "/* c */]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing. Removing the file first stops a
    // previous case's bytes from leaking into a case that has no file.
    fs::remove(file(), ec);
    if (c.bytes) write(*c.bytes);
    EXPECT_EQ(load_entries(dir()).size(), c.entries);
    if (c.bytes) {
      // parse_file has a value only when records were read or the list is exactly "[]". This lets
      // a valid empty list be told apart from unreadable bytes, which load_entries would both
      // report as empty.
      EXPECT_EQ(parse_file(*c.bytes).has_value(), c.entries > 0 || *c.bytes == "[]");
    }
  }
}

TEST_F(HistoryStore, ReadsValuesOfBothRecordForms) {
  // Object and array records can be mixed in one list. The escaped quote is decoded, a negative
  // timestamp is kept, and both an array null and an absent member read as no input.
  write(R"([{"id":"9","text":"a\"b","input":"raw","mode":"command","timestamp_ms":-1},)"
        R"(["8","t",null,"agent",7],{"id":"7","text":"x","mode":"dictation","timestamp_ms":3}])");
  const auto list = load_entries(dir());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (HistoryEntry{"9", "a\"b", "raw", "command", -1}));
  EXPECT_EQ(list[1], (HistoryEntry{"8", "t", std::nullopt, "agent", 7}));
  EXPECT_EQ(list[2], (HistoryEntry{"7", "x", std::nullopt, "dictation", 3}));
}

TEST_F(HistoryStore, WritesGoldenBytesPrivately) {
  ASSERT_TRUE(
      add_entry(dir(), {"1700000000000", "plain", std::nullopt, "dictation", 1700000000000}));
  ASSERT_TRUE(add_entry(dir(), {"1700000000001", "q\"b\\s/ n\n t\t c\x01 d\x7f é€😀", "raw text",
                                "command", 1700000000001}));
  EXPECT_EQ(
      test::read_file(file()),
      R"([{"id":"1700000000001","text":"q\"b\\s/ n\n t\t c\u0001 d)"
      "\x7f"
      R"( é€😀","input":"raw text","mode":"command","timestamp_ms":1700000000001},)"
      R"({"id":"1700000000000","text":"plain","mode":"dictation","timestamp_ms":1700000000000}])");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_FALSE(fs::exists(dir() / "history.json.tmp"));
  // What was written reads back as it was.
  const auto list = load_entries(dir());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "q\"b\\s/ n\n t\t c\x01 d\x7f é€😀");
}

TEST_F(HistoryStore, NullAndUnknownMembersAreDroppedOnRewrite) {
  write(R"([{"id":"2","text":"t","input":null,"mode":"m","timestamp_ms":2,"extra":true},)"
        R"(["1","t",null,"m",1]])");
  // Deleting an id that is not present still rewrites the file. The rewrite drops "input":null and
  // the unknown "extra" member, and turns the array record into object form.
  ASSERT_TRUE(history_delete_entry(dir(), "none"));
  EXPECT_EQ(test::read_file(file()), R"([{"id":"2","text":"t","mode":"m","timestamp_ms":2},)"
                                     R"({"id":"1","text":"t","mode":"m","timestamp_ms":1}])");
}

TEST_F(HistoryStore, AddCreatesFileAndKeepsAtMost500NewestFirst) {
  EXPECT_TRUE(load_entries(dir()).empty());
  fill(500);
  // With 500 entries stored, a 501st add drops entry "1", the oldest, so the count stays at 500.
  ASSERT_TRUE(add_entry(dir(), entry("501")));
  const auto list = load_entries(dir());
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().id, "501");
  EXPECT_EQ(list[1].id, "500");
  EXPECT_EQ(list.back().id, "2");  // the oldest one went
}

TEST_F(HistoryStore, ListingFiltersAndPages) {
  std::vector<HistoryEntry> list;
  // Ids 60 to 1, newest first. Every id divisible by 3 is "agent", which gives 20 agent entries.
  for (int i = 60; i >= 1; --i)
    list.push_back(entry(std::to_string(i), i % 3 == 0 ? "agent" : "dictation"));
  ASSERT_TRUE(save_entries(dir(), list));

  // As these cases show, the arguments are a mode filter, a limit and an offset; both can be left
  // out.
  const auto all = history_get_entries(dir(), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 50u);  // default limit
  EXPECT_EQ(all.front().id, "60");
  EXPECT_EQ(all.back().id, "11");

  // At offset 58 only two of the 60 entries remain, so a limit of 5 gives ids 2 and 1.
  const auto page = history_get_entries(dir(), std::nullopt, 5, 58);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"2", "1"}));

  // The agents are 60, 57, 54, …; skipping 1 and taking 3 gives 57, 54 and 51.
  const auto agents = history_get_entries(dir(), "agent", 3, 1);
  EXPECT_EQ(ids(agents), (std::vector<std::string>{"57", "54", "51"}));
  EXPECT_EQ(history_get_entries(dir(), "agent", 100, 0).size(), 20u);

  EXPECT_TRUE(history_get_entries(dir(), std::nullopt, 0, 0).empty());
  EXPECT_TRUE(history_get_entries(dir(), "agent", 10, 20).empty());  // offset == matches
  EXPECT_TRUE(history_get_entries(dir(), std::nullopt, 10, 61).empty());
  // A limit and offset both at UINT64_MAX must give an empty page. A maximal limit with offset 0
  // gives all 60 entries.
  EXPECT_TRUE(history_get_entries(dir(), std::nullopt, UINT64_MAX, UINT64_MAX).empty());
  EXPECT_EQ(history_get_entries(dir(), std::nullopt, UINT64_MAX, 0).size(), 60u);
  // Exact, case-sensitive, whole-text match.
  EXPECT_TRUE(history_get_entries(dir(), "Dictation", std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(history_get_entries(dir(), "dict", std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(history_get_entries(dir(), "", std::nullopt, std::nullopt).empty());
}

TEST_F(HistoryStore, DeleteRemovesEveryRecordWithTheId) {
  // The list holds two records with id "3"; deletion removes both.
  ASSERT_TRUE(save_entries(dir(), {entry("3"), entry("2"), entry("3"), entry("1")}));
  ASSERT_TRUE(history_delete_entry(dir(), "3"));
  EXPECT_EQ(ids(load_entries(dir())), (std::vector<std::string>{"2", "1"}));

  const std::string before = test::read_file(file());
  // An unknown id leaves the bytes exactly as they were.
  ASSERT_TRUE(history_delete_entry(dir(), "42"));
  EXPECT_EQ(test::read_file(file()), before);
}

TEST_F(HistoryStore, DeleteOnMissingFileWritesEmptyList) {
  // With no file, a delete creates the directories and writes an empty list.
  ASSERT_TRUE(history_delete_entry(dir(), "1"));
  EXPECT_EQ(test::read_file(file()), "[]");
}

TEST_F(HistoryStore, ClearRemovesFileAndRepeats) {
  fill(3);
  ASSERT_TRUE(history_clear_all(dir()));
  EXPECT_FALSE(fs::exists(file()));
  // Clearing when there is no file still succeeds.
  ASSERT_TRUE(history_clear_all(dir()));
  EXPECT_TRUE(load_entries(dir()).empty());
}

TEST_F(HistoryStore, UnreadableFileIsKeptAsideBeforeOverwrite) {
  test::LogCapture logs;
  // This record lacks mode and timestamp_ms, so the file is unreadable. Reading it yields an empty
  // list and writes no log line.
  write("[{\"id\":\"1\",\"text\":\"precious\"}]");
  EXPECT_TRUE(history_get_entries(dir(), std::nullopt, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(logs.lines().empty());  // reading says nothing

  // The first write over the unreadable file keeps its bytes in history.json.unreadable with mode
  // 0600, then stores a list holding only the new entry.
  ASSERT_TRUE(add_entry(dir(), entry("5")));
  EXPECT_EQ(ids(load_entries(dir())), (std::vector<std::string>{"5"}));
  EXPECT_EQ(test::read_file(dir() / "history.json.unreadable"),
            "[{\"id\":\"1\",\"text\":\"precious\"}]");
  EXPECT_EQ(mode_of(dir() / "history.json.unreadable"), 0600u);

  // A readable file is never set aside; a newer unreadable one is kept
  // beside the first copy, under the next number.
  ASSERT_TRUE(add_entry(dir(), entry("6")));
  EXPECT_EQ(test::read_file(dir() / "history.json.unreadable"),
            "[{\"id\":\"1\",\"text\":\"precious\"}]");
  write("garbage");
  ASSERT_TRUE(history_delete_entry(dir(), "6"));
  // Because history.json.unreadable already exists, the second unreadable file is kept as .1. The
  // delete then writes an empty list.
  EXPECT_EQ(test::read_file(dir() / "history.json.unreadable.1"), "garbage");
  EXPECT_EQ(test::read_file(file()), "[]");

  int warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("WARN") != std::string::npos) {
      ++warnings;
      EXPECT_NE(line.find("quorl::history"), std::string::npos) << line;
    }
  }
  // Each copy kept logs one warning tagged with quorl::history, so two copies give exactly two
  // warnings.
  EXPECT_EQ(warnings, 2);  // one for each copy kept
}

// Clearing removes history.json and the copies named .unreadable or .unreadable.N with a plain
// decimal N; ".01" stays. A symbolic link at such a name is removed without touching its target. A
// directory at such a name is left, and so are other stores' files.
TEST_F(HistoryStore, ClearAllAlsoRemovesTheCopiesKeptOfUnreadableFiles) {
  test::TempDir outside;
  test::write_file(outside / "target", "not ours");
  write("garbage");
  for (const char* name :
       {"history.json.unreadable", "history.json.unreadable.1", "history.json.unreadable.12"}) {
    test::write_file(dir() / name, name);
  }
  fs::create_symlink(outside / "target", dir() / "history.json.unreadable.2");
  // Names the store never gives its copies, and a directory in the place of
  // one, stay.
  const std::vector<std::string> kept = {"history.json.unreadable.01", "history.json.unreadable.x",
                                         "history.json.unreadable.1.bak", "dictionary.json"};
  for (const auto& name : kept) test::write_file(dir() / name, name);
  fs::create_directories(dir() / "history.json.unreadable.3" / "inside");

  ASSERT_TRUE(history_clear_all(dir()));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir())) {
    left.insert(entry.path().filename().string());
  }
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("history.json.unreadable.3");
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(dir() / "history.json.unreadable.3" / "inside"));
  EXPECT_EQ(test::read_file(outside / "target"), "not ours");  // the link went, not its target

  // Copies alone, with no history file, go as well.
  test::write_file(dir() / "history.json.unreadable", "left from before");
  ASSERT_TRUE(history_clear_all(dir()));
  EXPECT_FALSE(fs::exists(dir() / "history.json.unreadable"));
}

TEST_F(HistoryStore, ConcurrentAddsAndDeletesLoseNothing) {
  // 100 old records deleted by page threads while session threads add 240.
  std::vector<HistoryEntry> old;
  // These 100 old ids are all deleted concurrently. 100 plus 240 added stays under the 500 cap, so
  // no entry is dropped by the cap and the final count is exact.
  for (int i = 100; i >= 1; --i) old.push_back(entry(std::to_string(i)));
  ASSERT_TRUE(save_entries(dir(), old));

  constexpr int kAdders = 6;
  constexpr int kAddsEach = 40;
  constexpr int kDeleters = 4;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddsEach; ++i) {
        // Adder t writes ids 1000 + 40t to 1000 + 40t + 39, so the 240 ids never collide.
        const std::string id = std::to_string(1000 + t * kAddsEach + i);
        if (!add_entry(dir(), entry(id))) ++failures;
        (void)load_entries(dir());  // readers never see a half-written file
      }
    });
  }
  for (int t = 0; t < kDeleters; ++t) {
    threads.emplace_back([&, t] {
      // Deleter t takes ids t+1, t+5, t+9, …, so the four threads between them cover 1 to 100 once
      // each.
      for (int i = t + 1; i <= 100; i += kDeleters) {
        if (!history_delete_entry(dir(), std::to_string(i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  const auto list = load_entries(dir());
  const auto got = ids(list);
  const std::set<std::string> unique(got.begin(), got.end());
  // A lost update would show up as a missing new id, a duplicate, or an old id coming back.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kAdders * kAddsEach));
  EXPECT_EQ(unique.size(), got.size());
  for (int i = 1; i <= 100; ++i) EXPECT_FALSE(unique.count(std::to_string(i))) << i;
}

TEST_F(HistoryStore, WriteFailuresAreReported) {
  fs::create_directories(root_.path());
  // A regular file where the "share" directory should be blocks creating the data directory.
  test::write_file(root_ / "share", "a file where the directory should be");
  // Reads degrade to empty lists. Every write fails, and add_entry's error carries text.
  EXPECT_TRUE(load_entries(dir()).empty());
  EXPECT_TRUE(history_get_entries(dir(), std::nullopt, std::nullopt, std::nullopt).empty());
  const auto added = add_entry(dir(), entry("1"));
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().empty());
  EXPECT_FALSE(history_delete_entry(dir(), "1"));
  EXPECT_FALSE(history_clear_all(dir()));
  // history_file_path also yields no value here.
  EXPECT_FALSE(history_file_path(dir()));
}

TEST_F(HistoryStore, WritesCommandJson) {
  // Converting to json::Ordered gives the same member order as the file, with input between text
  // and mode when present.
  const json::Ordered with_input = HistoryEntry{"1", "t", "in", "agent", 2};
  EXPECT_EQ(json::dump(with_input),
            R"({"id":"1","text":"t","input":"in","mode":"agent","timestamp_ms":2})");
  const json::Ordered list = std::vector<HistoryEntry>{{"1", "t", std::nullopt, "dictation", 2}};
  EXPECT_EQ(json::dump(list), R"([{"id":"1","text":"t","mode":"dictation","timestamp_ms":2}])");
}

// A session whose answer never came is marked; the mark is an added
// member that older entries do without, and that goes round the file.
TEST_F(HistoryStore, AnUnansweredEntryIsMarkedAndReadBack) {
  HistoryEntry unanswered{"2", "what was heard", std::nullopt, "dictation", 2};
  unanswered.unanswered = true;
  const json::Ordered written = unanswered;
  // The unanswered member is written, at the end, when it is true.
  EXPECT_EQ(json::dump(written),
            R"({"id":"2","text":"what was heard","mode":"dictation","timestamp_ms":2,)"
            R"("unanswered":true})");
  ASSERT_TRUE(add_entry(dir(), {"1", "t", std::nullopt, "dictation", 1}));
  ASSERT_TRUE(add_entry(dir(), unanswered));
  const auto list = load_entries(dir());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], unanswered);
  // An entry written without the mark reads back as not unanswered.
  EXPECT_FALSE(list[1].unanswered);
  // A mark of the wrong kind makes the record unreadable, as any other.
  EXPECT_FALSE(parse_file(R"([{"id":"1","text":"t","mode":"m","timestamp_ms":1,"unanswered":1}])"));
}

}  // namespace
}  // namespace quorl::history
