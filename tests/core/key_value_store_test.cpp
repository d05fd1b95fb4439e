// The key-value store: named JSON files in the data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/key_value_store.hpp"
#include "test_support.hpp"

namespace {

using quorl::datafile::KeyValueStores;
using quorl::json::Ordered;
using quorl::test::read_file;
using quorl::test::TempDir;
using quorl::test::write_file;

// Keeps only the permission bits and masks off the file-type bits. A failed stat is reported
// through EXPECT, and the function then returns the zeroed bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(KeyValueStore, KeepsValuesInOrderAcrossASaveAndAReopen) {
  TempDir tmp;
  const auto dir = tmp / "data";
  {
    KeyValueStores stores;
    auto store = stores.open(dir, "auth.json");
    ASSERT_TRUE(store) << store.error();
    Ordered entry = Ordered::object();
    entry["email"] = "a@example.com";
    entry["uid"] = "u1";
    entry["provider"] = "password";
    entry["display_name"] = nullptr;
    (*store)->set("auth", entry);
    (*store)->set("other", 3);
    // set changes only memory; the file appears on save.
    EXPECT_FALSE(std::filesystem::exists(dir / "auth.json")) << "nothing is written before save";
    ASSERT_TRUE((*store)->save());
  }
  EXPECT_EQ(
      read_file(dir / "auth.json"),
      R"({"auth":{"email":"a@example.com","uid":"u1","provider":"password","display_name":null},"other":3})");
  // save creates the file readable and writable by its owner only, and its folder accessible by
  // the owner only.
  EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);

  KeyValueStores again;
  auto store = again.open(dir, "auth.json");
  ASSERT_TRUE(store);
  // Keys come back in the order they were first set.
  EXPECT_EQ((*store)->keys(), (std::vector<std::string>{"auth", "other"}));
  EXPECT_EQ((*store)->get("auth")->dump(),
            R"({"email":"a@example.com","uid":"u1","provider":"password","display_name":null})");
  // remove reports true only when the key existed.
  EXPECT_TRUE((*store)->remove("other"));
  EXPECT_FALSE((*store)->remove("other"));
  EXPECT_FALSE((*store)->get("other").has_value());
  ASSERT_TRUE((*store)->save());
  EXPECT_EQ(read_file(dir / "auth.json").find("other"), std::string::npos);
}

TEST(KeyValueStore, AnUnreadableFileOpensEmptyAndIsKeptBesideTheNewOne) {
  // A duplicate key, a top-level array and a top-level string are all unreadable, because the
  // store needs one strict object.
  const char* contents[] = {"not json", R"({"a":1,"a":2})", "[1,2]", "\"text\""};
  for (const char* bad : contents) {
    TempDir tmp;
    write_file(tmp / "auth.json", bad);
    KeyValueStores stores;
    auto store = stores.open(tmp.path(), "auth.json");
    ASSERT_TRUE(store) << bad;
    EXPECT_TRUE((*store)->keys().empty()) << bad;
    EXPECT_EQ(read_file(tmp / "auth.json"), bad) << "opening changes nothing";
    (*store)->set("k", true);
    ASSERT_TRUE((*store)->save());
    // On the first save the unreadable file is moved aside under the .unreadable suffix before the
    // new one is written.
    EXPECT_EQ(read_file(tmp / "auth.json.unreadable"), bad);
    EXPECT_EQ(read_file(tmp / "auth.json"), R"({"k":true})");
  }
}

TEST(KeyValueStore, SavesNeverWriteThroughALinkNorReplaceAKeptCopy) {
  TempDir tmp;
  const auto dir = tmp / "data";
  std::filesystem::create_directories(dir);
  write_file(tmp / "elsewhere.json", R"({"theirs":1})");
  // Both the store's file and its temporary name are links, so a save that followed either would
  // overwrite elsewhere.json.
  std::filesystem::create_symlink(tmp / "elsewhere.json", dir / "auth.json");
  std::filesystem::create_symlink(tmp / "elsewhere.json", dir / "auth.json.tmp");
  write_file(dir / "prefs.json", "first bad");
  write_file(dir / "prefs.json.unreadable", "kept from before");
  KeyValueStores stores;
  auto auth = stores.open(dir, "auth.json");
  auto prefs = stores.open(dir, "prefs.json");
  ASSERT_TRUE(auth && prefs);
  (*auth)->set("mine", 2);
  (*prefs)->set("k", true);
  ASSERT_TRUE((*auth)->save());
  ASSERT_TRUE((*prefs)->save());
  EXPECT_EQ(read_file(tmp / "elsewhere.json"), R"({"theirs":1})");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "auth.json"));
  // Opening read the contents through the link, but saving replaced the link with a real file
  // holding the old and new members.
  EXPECT_EQ(read_file(dir / "auth.json"), R"({"theirs":1,"mine":2})");
  EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
  EXPECT_EQ(read_file(dir / "prefs.json.unreadable"), "kept from before");
  // An existing .unreadable copy is kept, and the new one takes the next free name, .1.
  EXPECT_EQ(read_file(dir / "prefs.json.unreadable.1"), "first bad");
}

TEST(KeyValueStore, RefusesNamesThatAreNotPlainFileNames) {
  TempDir tmp;
  KeyValueStores stores;
  for (const char* name : {"", ".", "..", "../auth.json", "a/b.json", "/etc/passwd"}) {
    auto store = stores.open(tmp.path(), name);
    ASSERT_FALSE(store) << name;
    EXPECT_NE(store.error().find("Invalid store name"), std::string::npos) << store.error();
  }
}

TEST(KeyValueStore, TwoOpensOfOneFileShareTheStore) {
  TempDir tmp;
  KeyValueStores stores;
  auto a = stores.open(tmp.path(), "auth.json");
  auto b = stores.open(tmp.path(), "auth.json");
  auto elsewhere = stores.open(tmp / "other", "auth.json");
  ASSERT_TRUE(a && b && elsewhere);
  // Opening the same folder and name twice returns the same shared store.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), elsewhere->get()) << "another directory's file is another store";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // Each thread holds its own copy of the shared pointer. 8 threads times 50 distinct keys make
    // 400, so a lost write on any concurrent set or save would show up in the count after
    // reopening.
    writers.emplace_back([store = *a, i] {
      for (int j = 0; j < 50; ++j) {
        store->set("k" + std::to_string(i) + "_" + std::to_string(j), j);
        ASSERT_TRUE(store->save());
      }
    });
  }
  for (auto& t : writers) t.join();
  KeyValueStores again;
  EXPECT_EQ((*again.open(tmp.path(), "auth.json"))->keys().size(), 400u);
}

}  // namespace
