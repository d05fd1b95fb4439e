#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>

#include <set>

#include "core/datafile.hpp"
#include "test_support.hpp"

namespace quorl::datafile {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DataFile, AtomicPrivateWritesInPrivateDirectory) {
  test::TempDir root;
  const auto dir = root / "share/com.quorl.mac";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  const auto file = dir / "history.json";
  ASSERT_TRUE(write_atomic(file, "[1]"));
  ASSERT_TRUE(write_atomic(file, "[1,2]"));
  EXPECT_EQ(test::read_file(file), "[1,2]");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "history.json.tmp"));
  auto read_back = read(file);
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ(**read_back, "[1,2]");
  auto missing = read(dir / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(DataFile, WriteFailureIsReported) {
  test::TempDir root;
  test::write_file(root / "plain-file", "x");  // a file where a directory should be
  EXPECT_FALSE(write_atomic(root / "plain-file/history.json", "x"));
  EXPECT_FALSE(ensure_private_dir(root / "plain-file/sub"));
}

TEST(DataFile, EveryUnreadableFileIsKeptAsideUnderANameOfItsOwn) {
  test::TempDir root;
  test::LogCapture logs;
  const auto file = root / "snippets.json";
  const std::vector<std::string> kept = {"snippets.json.unreadable", "snippets.json.unreadable.1",
                                         "snippets.json.unreadable.2"};
  for (std::size_t i = 0; i < kept.size(); ++i) {
    test::write_file(file, "garbage " + std::to_string(i));
    ::chmod(file.c_str(), 0644);
    set_aside_unreadable(file, "quorl");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(mode_of(root / kept[i]), 0600u);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(test::read_file(root / kept[i]), "garbage " + std::to_string(i));
    EXPECT_EQ(unreadable_name(file, static_cast<unsigned>(i)), root / kept[i]);
  }
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines()) {
    if (line.find("WARN") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_NE(warnings[i].find("snippets.json could not be read; kept it as " + kept[i]),
              std::string::npos)
        << warnings[i];
  }
  set_aside_unreadable(root / "missing.json", "quorl");  // nothing to keep: no copy, no warning
  EXPECT_FALSE(std::filesystem::exists(root / "missing.json.unreadable"));
}

// Links planted in the data directory: nothing is written, moved or made
// private through them; a link in a file's place is replaced or kept aside
// as a link.
TEST(DataFile, LinksAreNeverFollowedOnWriteOrSetAside) {
  test::TempDir root;
  const auto dir = root / "data";
  const auto outside = root / "outside";
  ASSERT_TRUE(ensure_private_dir(dir));
  std::filesystem::create_directories(outside / "folder");
  ::chmod((outside / "folder").c_str(), 0755);
  test::write_file(outside / "target", "precious");
  ::chmod((outside / "target").c_str(), 0644);
  const auto untouched = [&] {
    EXPECT_EQ(test::read_file(outside / "target"), "precious");
    EXPECT_EQ(mode_of(outside / "target"), 0644u);
    EXPECT_EQ(mode_of(outside / "folder"), 0755u);
  };

  // A link at the file's own name is replaced by the new file.
  std::filesystem::create_symlink(outside / "target", dir / "history.json");
  ASSERT_TRUE(write_atomic(dir / "history.json", "[1]"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "history.json"));
  EXPECT_EQ(test::read_file(dir / "history.json"), "[1]");
  EXPECT_EQ(mode_of(dir / "history.json"), 0600u);
  untouched();

  // A link where the temporary file once went is never opened, and the
  // temporary file itself is gone after the write.
  std::filesystem::create_symlink(outside / "target", dir / "dictionary.json.tmp");
  ASSERT_TRUE(write_atomic(dir / "dictionary.json", "[2]"));
  EXPECT_EQ(test::read_file(dir / "dictionary.json"), "[2]");
  untouched();
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"history.json", "dictionary.json", "dictionary.json.tmp"}));

  // Setting aside moves a link itself, whatever it points at.
  for (const char* target : {"folder", "target"}) {
    const auto file = dir / (std::string(target) + ".json");
    std::filesystem::create_symlink(outside / target, file);
    set_aside_unreadable(file, "quorl");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
    EXPECT_TRUE(std::filesystem::is_symlink(unreadable_name(file, 0))) << target;
    untouched();
  }
}

TEST(DataFile, ReadRefusesWhatIsNotARegularFile) {
  test::TempDir root;
  const auto fifo = root / "history.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read_fifo = read(fifo);  // returns at once: no writer is waited for
  ASSERT_FALSE(read_fifo);
  EXPECT_NE(read_fifo.error().find("not a regular file"), std::string::npos) << read_fifo.error();
  std::filesystem::create_directories(root / "folder");
  EXPECT_FALSE(read(root / "folder"));
  // A link to a regular file still reads.
  test::write_file(root / "real.json", "[3]");
  std::filesystem::create_symlink(root / "real.json", root / "link.json");
  auto through_link = read(root / "link.json");
  ASSERT_TRUE(through_link && *through_link);
  EXPECT_EQ(**through_link, "[3]");
}

}  // namespace
}  // namespace quorl::datafile

namespace quorl::datafile {
namespace {

// Dated an hour back, as a leftover of a run long gone.
void age(const std::filesystem::path& file) {
  timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ::time(nullptr) - 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// What a save killed half-way leaves goes at the next start; a save under
// way, a file made a moment ago, anything that is not plainly one of ours,
// and what a link points at stay.
TEST(DataFile, LeftoversOfSavesThatNeverEndedAreRemovedAndNothingElse) {
  test::TempDir dir;
  test::TempDir outside;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool removed;
  };
  UniqueFd writing;  // a save under way holds its file's lock
  const auto file = [](const std::filesystem::path& path) {
    test::write_file(path, "partial");
    age(path);
  };
  const std::vector<Case> cases = {
      {"history.json.tmp-Ab3xYz", file, true},
      {"snippets.json.tmp-000000", file, true},
      {"dictionary.json.tmp-LOCKED",
       [&](const std::filesystem::path& path) {
         std::string pattern = (path.parent_path() / "dictionary.json.tmp-XXXXXX").string();
         writing = make_locked_temp(pattern);
         ASSERT_TRUE(writing);
         std::filesystem::rename(pattern, path);
         age(path);
       },
       false},
      {"history.json.tmp-fresh1",
       [](const std::filesystem::path& path) { test::write_file(path, "just made"); }, false},
      {"history.json.tmp-short", file, false},
      {"history.json.tmp-ab_cde", file, false},
      {"notes.txt", file, false},
      {".tmp-abcdef", file, false},
      {"history.json", file, false},
      {"link.json.tmp-abcdef",
       [&](const std::filesystem::path& path) {
         file(outside / "target");
         std::filesystem::create_symlink(outside / "target", path);
         age(path);
       },
       false},
      {"folder.json.tmp-abcdef",
       [](const std::filesystem::path& path) {
         std::filesystem::create_directory(path);
         age(path);
       },
       false},
  };
  for (const auto& c : cases) c.make(dir / c.name);
  const auto removed = remove_stale(dir.path(), is_temporary_name, std::chrono::seconds(10));
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{"history.json.tmp-Ab3xYz", "snippets.json.tmp-000000"}));
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / c.name)), !c.removed)
        << c.name;
  }
  EXPECT_EQ(test::read_file(outside / "target"), "partial");
  // Once the save has ended (or its process died), its file is a leftover.
  writing = UniqueFd();
  EXPECT_EQ(remove_stale(dir.path(), is_temporary_name, std::chrono::seconds(10)),
            std::vector<std::string>{"dictionary.json.tmp-LOCKED"});
}

}  // namespace
}  // namespace quorl::datafile
