/*
 * Checks how a dotenv file is found and applied, how env::get reads variables, and how
 * display::is_wayland decides from two variables. load_dotenv climbs from a start folder, reads
 * only the nearest .env, and sets only names from the given list. It keeps a value already in the
 * environment and reports each name as taken, preset or ignored, or refuses the whole file with a
 * reason. Each test sets or unsets its names through ScopedEnv before loading, so nothing depends
 * on the runner's own environment.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/display.hpp"
#include "core/env.hpp"
#include "test_support.hpp"

namespace quorl {
namespace {

// The names the tests' files may set.
constexpr std::string_view kTestNames[] = {
    "QUORL_T_OUTER",  "QUORL_T_SHARED", "QUORL_T_EXPORTED", "QUORL_T_QUOTED", "QUORL_T_SINGLE",
    "QUORL_T_INLINE", "QUORL_T_PRESET", "QUORL_T_EMPTY",    "QUORL_T_GOOD",   "QUORL_T_AFTER"};

// Every test passes kTestNames as the allowed names, so any other name in a file is reported as
// ignored and never set.
std::optional<env::DotenvFile> load(const std::filesystem::path& dir) {
  return env::load_dotenv(dir, kTestNames);
}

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
  // Set before loading, so the file's value must lose and the name must be listed in preset, not
  // taken.
  test::ScopedEnv preset("QUORL_T_PRESET", "from-environment");
  // Cleared first so that any value seen after loading can only have come from the file.
  test::ScopedEnv a("QUORL_T_SHARED", std::nullopt), b("QUORL_T_OUTER", std::nullopt),
      c("QUORL_T_EXPORTED", std::nullopt), d("QUORL_T_QUOTED", std::nullopt),
      e("QUORL_T_SINGLE", std::nullopt), f("QUORL_T_INLINE", std::nullopt),
      g("QUORL_T_EMPTY", std::nullopt);

  // The start folder has no .env of its own, so the search climbs one level to a/b and stops
  // there; root/.env is never read.
  const auto loaded = load(root / "a/b/c");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->file, root / "a/b/.env");
  EXPECT_EQ(loaded->refused, "");
  // Taken follows the file's line order and leaves out the name already in the environment.
  EXPECT_EQ(loaded->taken,
            (std::vector<std::string>{"QUORL_T_SHARED", "QUORL_T_EXPORTED", "QUORL_T_QUOTED",
                                      "QUORL_T_SINGLE", "QUORL_T_INLINE", "QUORL_T_EMPTY"}));
  EXPECT_EQ(loaded->preset, std::vector<std::string>{"QUORL_T_PRESET"});
  EXPECT_EQ(loaded->ignored, std::vector<std::string>{});
  EXPECT_EQ(env::get("QUORL_T_SHARED"), "from-nearest");
  EXPECT_EQ(env::get("QUORL_T_OUTER"), std::nullopt);  // only the nearest file is read
  EXPECT_EQ(env::get("QUORL_T_EXPORTED"), "yes");
  // Inside double quotes the two characters backslash and n become a real line break.
  EXPECT_EQ(env::get("QUORL_T_QUOTED"), "two words\nnext");
  // Single quotes keep the text as written, so the dollar sign is not expanded.
  EXPECT_EQ(env::get("QUORL_T_SINGLE"), "$NOT_EXPANDED");
  // An unquoted value ends before a space and a hash, which starts a comment.
  EXPECT_EQ(env::get("QUORL_T_INLINE"), "value");
  EXPECT_EQ(env::get("QUORL_T_PRESET"), "from-environment");
  EXPECT_EQ(env::get("QUORL_T_EMPTY"), "");
}

TEST(Dotenv, MissingFileAndMalformedLines) {
  test::TempDir root;
  // Passes when no file is found, or when the one found lies in a folder above the temporary root.
  EXPECT_FALSE(load(root.path()).has_value() &&
               load(root.path())->file.parent_path() == root.path());
  test::write_file(root / ".env", "QUORL_T_GOOD=1\nnot a line\nQUORL_T_AFTER=2\n");
  test::ScopedEnv a("QUORL_T_GOOD", std::nullopt), b("QUORL_T_AFTER", std::nullopt);
  // Reading stops at the malformed line: the line before it is applied, the line after it is not.
  load(root.path());
  EXPECT_EQ(env::get("QUORL_T_GOOD"), "1");
  EXPECT_EQ(env::get("QUORL_T_AFTER"), std::nullopt);
}

// A file in some folder above the working one sets only the program's own
// settings, and only when it is the user's own and no one else may write it.
TEST(Dotenv, OnlyAllowedNamesFromAFileOfTheUsersOwn) {
  test::ScopedEnv good("QUORL_T_GOOD", std::nullopt), modules("GTK_MODULES", std::nullopt),
      preload("QUORL_T_UNLISTED", std::nullopt);
  // refused holds the expected reason text; empty means the file is accepted.
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string refused;
  };
  std::vector<Case> cases = {
      {"the user's own", [](const std::filesystem::path&) {}, ""},
      {"writable by anyone",
       [](const std::filesystem::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0646), 0); },
       "any user may write it"},
  };
  // Only root can give a file away (the suite runs as root).
  if (::geteuid() == 0) {
    cases.push_back({"another user's",
                     [](const std::filesystem::path& file) {
                       ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                     },
                     "another user owns it"});
  }
  // Each case builds a fresh tree and unsets QUORL_T_GOOD first, because an earlier accepted case
  // left it set to 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unsetenv("QUORL_T_GOOD");
    test::TempDir root;
    std::filesystem::create_directories(root / "work");
    test::write_file(root / ".env",
                     "GTK_MODULES=evil\nQUORL_T_GOOD=1\nQUORL_T_UNLISTED=2\nLD_PRELOAD=x.so\n");
    // Sets known permission bits before prepare changes them; 0646 in the second case adds write
    // permission for all users.
    ASSERT_EQ(::chmod((root / ".env").c_str(), 0644), 0);
    c.prepare(root / ".env");
    const auto loaded = load(root / "work");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->file, root / ".env");
    EXPECT_EQ(loaded->refused, c.refused);
    // Names outside the allowed list stay unset whether or not the file is accepted.
    EXPECT_EQ(env::get("GTK_MODULES"), std::nullopt);
    EXPECT_EQ(env::get("QUORL_T_UNLISTED"), std::nullopt);
    if (c.refused.empty()) {
      EXPECT_EQ(env::get("QUORL_T_GOOD"), "1");
      EXPECT_EQ(loaded->taken, std::vector<std::string>{"QUORL_T_GOOD"});
      // LD_PRELOAD is never cleared by this test, yet it must be reported as ignored rather than
      // set.
      EXPECT_EQ(loaded->ignored,
                (std::vector<std::string>{"GTK_MODULES", "QUORL_T_UNLISTED", "LD_PRELOAD"}));
    } else {
      // A refused file sets nothing, not even an allowed name.
      EXPECT_EQ(env::get("QUORL_T_GOOD"), std::nullopt);
      EXPECT_TRUE(loaded->taken.empty());
    }
  }
}

TEST(Env, NonUtf8CountsAsUnset) {
  // Bytes that are not valid UTF-8 make env::get report the name as unset.
  test::ScopedEnv bad("QUORL_T_BAD", std::string("\xFF\xFE"));
  EXPECT_EQ(env::get("QUORL_T_BAD"), std::nullopt);
}

TEST(IsWayland, Table) {
  struct Case {
    std::optional<std::string> session_type;
    std::optional<std::string> wayland_display;
    bool wayland;
  };
  // When XDG_SESSION_TYPE is readable, it decides by comparing to "wayland" without regard to
  // case. Otherwise the mere presence of WAYLAND_DISPLAY decides. For example, "x11" with
  // "wayland-0" gives false because the session type wins, and an empty session type also counts
  // as set and not wayland.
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
    // A nullopt value unsets the variable for this iteration.
    test::ScopedEnv a("XDG_SESSION_TYPE", c.session_type);
    test::ScopedEnv b("WAYLAND_DISPLAY", c.wayland_display);
    EXPECT_EQ(display::is_wayland(), c.wayland)
        << c.session_type.value_or("<unset>") << " / " << c.wayland_display.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quorl
