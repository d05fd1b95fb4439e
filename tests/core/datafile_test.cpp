#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/datafile.hpp"
#include "test_support.hpp"

namespace quorl::datafile {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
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

TEST(DataFile, UnreadableFileIsKeptAsideAndWarnedOnce) {
  test::TempDir root;
  test::LogCapture logs;
  const auto file = root / "snippets.json";
  test::write_file(file, "not json");
  set_aside_unreadable(file, "quorl");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(test::read_file(root / "snippets.json.unreadable"), "not json");
  test::write_file(file, "newer garbage");
  set_aside_unreadable(file, "quorl");
  EXPECT_EQ(test::read_file(root / "snippets.json.unreadable"), "newer garbage");
  int warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.find("WARN") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace quorl::datafile
