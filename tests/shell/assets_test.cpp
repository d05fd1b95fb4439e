// The built-in web files: the build step's table and the shell's path rules.
#include <glib.h>
#include <gtest/gtest.h>

#include <set>

#include "script_hash.hpp"
#include "shell/assets.hpp"
#include "test_support.hpp"

namespace quorl::shell {
AssetData fixture_assets();  // generated from tests/shell/fixture_assets
}

namespace {

using quorl::shell::AssetTable;

// Each test builds a fresh table from the generated fixture data, so no test sees another's state.
AssetTable table() {
  return AssetTable(quorl::shell::fixture_assets());
}

// Reads the plain source file, so tests can compare it with the bytes the table serves or stores.
std::string fixture(const std::string& name) {
  return quorl::test::read_file(quorl::test::source_dir() / "tests/shell/fixture_assets" / name);
}

TEST(AssetTable, ServesEachPathByTheFallbackRules) {
  struct Case {
    const char* request;
    const char* key;
  };
  // Every case expects a value because a path that matches no key falls back to /index.html. So a
  // case passes on its key alone: "/settings/" loses its "/", misses as "/settings", and matches
  // as "/settings.html".
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.html", "/app.html"},
      {"/settings", "/settings.html"},   // ".html" appended
      {"/settings/", "/settings.html"},  // trailing "/" removed first
      {"/sub", "/sub/index.html"},       // "/index.html" appended
      {"/sub/", "/sub/index.html"},
      {"/a%20b.html", "/a b.html"},  // percent-decoded
      {"/a%20b", "/a b.html"},
      {"/not-here.js", "/index.html"},  // last resort
      {"/.hidden", "/index.html"},      // dot files are not built in
      {"/%zz", "/index.html"},          // a malformed escape matches nothing
      {"/app.html%00", "/index.html"},  // nor does a NUL
      {"/../app.html", "/index.html"},  // keys are exact: no walking up
  };
  const auto t = table();
  for (const auto& c : cases) {
    const auto served = t.serve(c.request);
    // The request is streamed so a failure names its case; ASSERT ends the loop at the first
    // missing result.
    ASSERT_TRUE(served.has_value()) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
  }
}

TEST(AssetTable, ServesTheBytesAndContentTypeOfTheFile) {
  const auto t = table();
  const auto js = t.serve("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->bytes, fixture("app.js"));
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  const auto png = t.serve("/logo.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->bytes, fixture("logo.png"));
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_EQ(t.serve("/styles.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(t.serve("/settings")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(quorl::shell::content_type_for("/x.unknown"), "application/octet-stream");
  EXPECT_EQ(quorl::shell::content_type_for("/X.PNG"), "image/png");
}

TEST(AssetTable, StoresIdenticalFilesOnceAndCompressed) {
  const auto t = table();
  const unsigned char* logo = nullptr;
  const unsigned char* avatar = nullptr;
  std::set<std::string> keys;
  for (const auto& e : t.entries()) {
    keys.insert(std::string(e.key));
    if (e.key == "/logo.png") logo = e.body;
    if (e.key == "/quorl-avatar.png") avatar = e.body;
  }
  ASSERT_NE(logo, nullptr);
  // Equal body pointers mean the two keys share one stored copy, not two equal ones.
  EXPECT_EQ(logo, avatar);
  // Comparing the decoded results as well shows that the shared body decodes the same for either
  // key.
  EXPECT_EQ(t.get("/logo.png"), t.get("/quorl-avatar.png"));
  EXPECT_FALSE(keys.contains("/.hidden"));
  EXPECT_TRUE(keys.contains("/sub/index.html"));
  // Stored as Brotli, not as the plain bytes.
  for (const auto& e : t.entries()) {
    if (e.key == "/app.js") {
      // The stored body is compared undecoded, so it differs from the file only if it is held
      // compressed.
      EXPECT_NE(std::string(reinterpret_cast<const char*>(e.body), e.size), fixture("app.js"));
    }
  }
}

TEST(AssetTable, HashesEveryScriptForContentSecurity) {
  const auto t = table();
  ASSERT_EQ(t.script_hashes().size(), 1u);
  // The hash is taken over the decoded script, so the table hashes what the page runs, not the
  // stored Brotli body.
  EXPECT_EQ(t.script_hashes()[0], quorl::test::script_hash(*t.get("/app.js")));
  EXPECT_EQ(t.script_hashes()[0].size(), 53u);
}

TEST(AssetTable, ABodyThatDoesNotDecompressCountsAsAbsent) {
  const auto good = table();
  const quorl::shell::AssetEntry* index = nullptr;
  for (const auto& e : good.entries()) {
    if (e.key == "/index.html") index = &e;
  }
  ASSERT_NE(index, nullptr);
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42};
  // A valid stream cut short, and one with bytes after its end.
  std::string truncated(reinterpret_cast<const char*>(index->body), index->size - 1);
  std::string trailing(reinterpret_cast<const char*>(index->body), index->size);
  trailing += "x";
  // The entries point into these local strings and the static array, which must outlive the table
  // built from them.
  const quorl::shell::AssetEntry entries[] = {
      {"/broken.html", garbage, sizeof garbage},
      {"/cut.html", reinterpret_cast<const unsigned char*>(truncated.data()), truncated.size()},
      {"/index.html", index->body, index->size},
      {"/long.html", reinterpret_cast<const unsigned char*>(trailing.data()), trailing.size()},
  };
  // The table is built from the entries alone, with an empty second member of AssetData.
  const AssetTable t(quorl::shell::AssetData{entries, {}});
  for (const char* key : {"/broken.html", "/cut.html", "/long.html"}) {
    EXPECT_FALSE(t.get(key).has_value()) << key;
    // serve skips a body that fails to decode and falls back to /index.html, which still decodes.
    EXPECT_EQ(t.serve(key)->key, "/index.html") << key;
  }
  // A default table has no /index.html to fall back to, so even "/" gives no value.
  EXPECT_FALSE(AssetTable().serve("/").has_value());
}

}  // namespace
