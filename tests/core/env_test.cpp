#include <gtest/gtest.h>

#include "core/display.hpp"
#include "core/env.hpp"
#include "test_support.hpp"

namespace quorl {
namespace {

TEST(Dotenv, EnvironmentBeatsFileAndNearestParentWins) {
  test::TempDir root;
  std::filesystem::create_directories(root / "a/b/c");
  test::write_file(root / ".env", "QUORL_T_OUTER=outer\nQUORL_T_SHARED=from-outer\n");
  test::write_file(root / "a/b/.env",
                   "# comment\n"
                   "QUORL_T_SHARED=from-nearest\n"
                   "export QUORL_T_EXPORTED=yes\n"
                   "QUORL_T_QUOTED=\"two words\\nnext\"\n"
                   "QUORL_T_SINGLE='$NOT_EXPANDED'\n"
                   "QUORL_T_INLINE=value # trailing comment\n"
                   "QUORL_T_PRESET=from-file\n"
                   "QUORL_T_EMPTY=\n");
  test::ScopedEnv preset("QUORL_T_PRESET", "from-environment");
  test::ScopedEnv a("QUORL_T_SHARED", std::nullopt), b("QUORL_T_OUTER", std::nullopt),
      c("QUORL_T_EXPORTED", std::nullopt), d("QUORL_T_QUOTED", std::nullopt),
      e("QUORL_T_SINGLE", std::nullopt), f("QUORL_T_INLINE", std::nullopt),
      g("QUORL_T_EMPTY", std::nullopt);

  const auto loaded = env::load_dotenv(root / "a/b/c");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, root / "a/b/.env");
  EXPECT_EQ(env::get("QUORL_T_SHARED"), "from-nearest");
  EXPECT_EQ(env::get("QUORL_T_OUTER"), std::nullopt);  // only the nearest file is read
  EXPECT_EQ(env::get("QUORL_T_EXPORTED"), "yes");
  EXPECT_EQ(env::get("QUORL_T_QUOTED"), "two words\nnext");
  EXPECT_EQ(env::get("QUORL_T_SINGLE"), "$NOT_EXPANDED");
  EXPECT_EQ(env::get("QUORL_T_INLINE"), "value");
  EXPECT_EQ(env::get("QUORL_T_PRESET"), "from-environment");
  EXPECT_EQ(env::get("QUORL_T_EMPTY"), "");
}

TEST(Dotenv, MissingFileAndMalformedLines) {
  test::TempDir root;
  EXPECT_FALSE(env::load_dotenv(root.path()).has_value() &&
               env::load_dotenv(root.path())->parent_path() == root.path());
  test::write_file(root / ".env", "QUORL_T_GOOD=1\nnot a line\nQUORL_T_AFTER=2\n");
  test::ScopedEnv a("QUORL_T_GOOD", std::nullopt), b("QUORL_T_AFTER", std::nullopt);
  env::load_dotenv(root.path());
  EXPECT_EQ(env::get("QUORL_T_GOOD"), "1");
  EXPECT_EQ(env::get("QUORL_T_AFTER"), std::nullopt);
}

TEST(Env, NonUtf8CountsAsUnset) {
  test::ScopedEnv bad("QUORL_T_BAD", std::string("\xFF\xFE"));
  EXPECT_EQ(env::get("QUORL_T_BAD"), std::nullopt);
}

TEST(IsWayland, Table) {
  struct Case {
    std::optional<std::string> session_type;
    std::optional<std::string> wayland_display;
    bool wayland;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"wayland", std::nullopt, true},
      {"Wayland", std::nullopt, true},
      {"WAYLAND", "wayland-0", true},
      {"x11", "wayland-0", false},
      {"x11", std::nullopt, false},
      {" wayland", std::nullopt, false},  // not trimmed
      {"", "wayland-0", false},
      {std::nullopt, "wayland-0", true},
      {std::nullopt, "", true},                  // an empty value counts as set
      {std::string("\xFF"), "wayland-0", true},  // non-Unicode counts as unset
  };
  for (const auto& c : cases) {
    test::ScopedEnv a("XDG_SESSION_TYPE", c.session_type);
    test::ScopedEnv b("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(display::is_wayland(), c.wayland)
        << c.session_type.value_or("<unset>") << " / " << c.wayland_display.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quorl
