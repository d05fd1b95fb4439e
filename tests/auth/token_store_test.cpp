// The sign-in record against the desktop's real keyring (gnome-keyring on
// the harness's bus, looked at with secret-tool) and a real key-value store
// file: its stored form, the older forms it still reads, and what stays on a
// failure.
#include <gtest/gtest.h>

#include "auth/secret_store.hpp"
#include "auth/token_store.hpp"
#include "core/proc.hpp"
#include "test_support.hpp"

namespace quorl::auth {
namespace {

using json::Json;

std::string keyring_secret() {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto run = proc::run({"secret-tool", "lookup", "item", "refresh-token"}, options);
  return run && run->exit_code == 0 ? run->out : std::string();
}

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(secrets->clear()); }
  void TearDown() override { (void)secrets->clear(); }

  // The stores read anew for each "start", as each program reads them.
  Records records() { return records_in(dir.path()); }
  Records records_in(const std::filesystem::path& where) {
    auto registry = std::make_shared<datafile::KeyValueStores>();
    registries.push_back(registry);
    return Records{[registry, where] { return registry->open(where, token_store::kStoreName); },
                   secrets};
  }
  void write_entry(const std::string& entry_json) {
    test::write_file(dir.path() / "auth.json", R"({"other":1,"auth":)" + entry_json + "}");
  }
  json::Ordered file() const {
    return json::Ordered::parse(test::read_file(dir.path() / "auth.json"), nullptr, false);
  }

  test::TempDir dir;
  std::shared_ptr<SecretStore> secrets = keyring_secret_store();
  std::vector<std::shared_ptr<datafile::KeyValueStores>> registries;
  test::LogCapture log{"info"};
};

const StoredAuth kRecord{"refresh-1", "ann@example.com", "uid-ann", "google.com", "Ann"};

TEST_F(TokenStore, SavesTheDetailsInTheFileAndTheTokenInTheKeyring) {
  test::write_file(dir.path() / "auth.json", R"({"other":1})");
  ASSERT_TRUE(token_store::save(records(), kRecord));
  EXPECT_EQ(
      file()["auth"].dump(),
      R"({"email":"ann@example.com","uid":"uid-ann","provider":"google.com","display_name":"Ann"})");
  EXPECT_EQ(keyring_secret(), "refresh-1");
  EXPECT_TRUE(log.contains("Auth tokens saved for ann@example.com"));

  const auto loaded = token_store::load(records());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, kRecord);
  EXPECT_TRUE(log.contains("Loaded saved auth for ann@example.com"));

  // The next save replaces the record whole, the token included.
  StoredAuth other{"refresh-2", "bo@example.com", "uid-bo", "password", std::nullopt};
  ASSERT_TRUE(token_store::save(records(), other));
  EXPECT_EQ(keyring_secret(), "refresh-2");
  EXPECT_EQ(file()["auth"]["display_name"], nullptr);
  EXPECT_EQ(file()["other"], 1);
  EXPECT_EQ(*token_store::load(records()), other);
}

TEST_F(TokenStore, AnOlderEntryWithItsTokenInTheClearIsMovedAsSoonAsItIsRead) {
  for (
      const char* entry :
      {R"({"refresh_token":"plain-1","email":"ann@example.com","uid":"uid-ann","provider":"password","display_name":null,"extra":true})",
       R"(["plain-1","ann@example.com","uid-ann","password",null])"}) {
    write_entry(entry);
    const auto loaded = token_store::load(records());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded,
              (StoredAuth{"plain-1", "ann@example.com", "uid-ann", "password", std::nullopt}));
    EXPECT_EQ(keyring_secret(), "plain-1");
    EXPECT_EQ(
        file()["auth"].dump(),
        R"({"email":"ann@example.com","uid":"uid-ann","provider":"password","display_name":null})")
        << entry;
    EXPECT_EQ(test::read_file(dir.path() / "auth.json").find("plain-1"), std::string::npos);
    // And the moved record reads back from the keyring.
    EXPECT_EQ((*token_store::load(records()))->refresh_token, "plain-1");
  }
}

TEST_F(TokenStore, ReadsOnlyWhatIsThereAndSaysWhatIsWrong) {
  // No entry, no record, nothing logged.
  EXPECT_EQ(*token_store::load(records()), std::nullopt);
  EXPECT_TRUE(log.lines().empty());

  // Details without a token anywhere: no usable record.
  write_entry(R"({"email":"e","uid":"u","provider":"password"})");
  EXPECT_EQ(*token_store::load(records()), std::nullopt);

  const std::pair<const char*, const char*> unreadable[] = {
      {R"({"email":"e","provider":"password","display_name":null})", "missing field `uid`"},
      {R"({"email":"e","uid":7,"provider":"password"})", "invalid type: integer"},
      {"null", "struct StoredAuth"},
      {R"("text")", "struct StoredAuth"},
      {"42", "struct StoredAuth"},
      {R"(["t","e","u"])", "struct StoredAuth"},
  };
  for (const auto& [entry, error] : unreadable) {
    write_entry(entry);
    const auto loaded = token_store::load(records());
    ASSERT_FALSE(loaded) << entry;
    EXPECT_NE(loaded.error().find(error), std::string::npos) << loaded.error();
    // It stays in the file until the next save or clear.
    EXPECT_EQ(file()["auth"].dump(), json::Ordered::parse(entry).dump());
  }
}

TEST_F(TokenStore, ClearingRemovesBothAndSucceedsWithNothingStored) {
  ASSERT_TRUE(token_store::clear(records()));
  EXPECT_TRUE(log.contains("Auth tokens cleared"));
  ASSERT_TRUE(token_store::save(records(), kRecord));
  ASSERT_TRUE(token_store::clear(records()));
  EXPECT_EQ(keyring_secret(), "");
  EXPECT_FALSE(file().contains("auth"));
  EXPECT_EQ(file(), json::Ordered::object());
  EXPECT_EQ(*token_store::load(records()), std::nullopt);
}

TEST_F(TokenStore, AFileThatCannotBeWrittenKeepsThePreviousEntry) {
  // Ann's record, in a folder where the file can be read but not written:
  // a directory in the way of the temporary file makes every write fail.
  const auto blocked = test::dir_without_room_for_temporaries(dir.path(), "auth.json");
  ASSERT_TRUE(secrets->store(kRecord.refresh_token));
  const std::string ann =
      R"({"other":1,"auth":{"email":"ann@example.com","uid":"uid-ann","provider":"google.com","display_name":"Ann"}})";
  test::write_file(blocked / "auth.json", ann);
  ASSERT_EQ(*token_store::load(records_in(blocked)), kRecord);

  // Bo's sign-in cannot be written: the file keeps Ann's entry, and Bo's
  // token does not stay beside it, so no start signs a mix of the two in.
  const StoredAuth bo{"refresh-bo", "bo@example.com", "uid-bo", "password", std::nullopt};
  const Records stuck = records_in(blocked);
  const auto saved = token_store::save(stuck, bo);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().at_secret_service);
  EXPECT_EQ(test::read_file(blocked / "auth.json"), ann);
  EXPECT_EQ(keyring_secret(), "");
  EXPECT_EQ(*token_store::load(stuck), std::nullopt);
  EXPECT_EQ(*token_store::load(records_in(blocked)), std::nullopt);
  EXPECT_FALSE(log.contains("Auth tokens saved for bo@example.com"));

  // A renewed token of the account the file names stays: the two agree.
  StoredAuth renewed = kRecord;
  renewed.refresh_token = "refresh-1b";
  ASSERT_FALSE(token_store::save(stuck, renewed));
  EXPECT_EQ(test::read_file(blocked / "auth.json"), ann);
  EXPECT_EQ(keyring_secret(), "refresh-1b");
  EXPECT_EQ(*token_store::load(records_in(blocked)), renewed);
}

}  // namespace
}  // namespace quorl::auth
