// Start on login: the autostart folder, the entry's text and its Exec line
// for awkward paths, writing and removing the entry, and the command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/autostart.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "test_support.hpp"

namespace quorl::app::autostart {
namespace {

// XDG_CONFIG_HOME is used only when it is absolute; HOME is pinned to a temporary folder so the
// fallback to HOME/.config/autostart has a known value.
TEST(Autostart, TheFolderFollowsXdgConfigHomeWhenItIsAbsolute) {
  test::TempDir home;
  test::ScopedEnv h("HOME", home.path().string());
  {
    test::ScopedEnv x("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(autostart_dir(), std::filesystem::path("/somewhere/config/autostart"));
  }
  // A relative value, an empty value and the empty optional (labelled "(unset)" in the failure
  // message) must all fall back to HOME.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>("relative/config"), std::optional<std::string>(""),
        std::optional<std::string>()}) {
    test::ScopedEnv x("XDG_CONFIG_HOME", value);
    EXPECT_EQ(autostart_dir(), home.path() / ".config" / "autostart") << value.value_or("(unset)");
  }
  EXPECT_EQ(entry_name(), "com.quorl.mac.desktop");
}

TEST(Autostart, TheEntryStartsTheProgramByItsPathQuotedForTheExecLine) {
  // The installed desktop entry's text, its Exec line naming the program.
  const auto entry = desktop_entry("/opt/quorl/bin/quorl");
  ASSERT_TRUE(entry) << entry.error();
  std::string expected = test::read_file(test::source_dir() / "config/quorl.desktop.in");
  const auto exec = expected.find("\nExec=@EXEC@\n");
  ASSERT_NE(exec, std::string::npos) << expected;
  // The length 13 is exactly "\nExec=@EXEC@\n", so the whole placeholder line, with both newlines,
  // becomes the quoted program path.
  expected.replace(exec, 13, "\nExec=\"/opt/quorl/bin/quorl\"\n");
  // The Quit action starts the same program.
  const auto quit = expected.find("\nExec=@EXEC@ --quit\n");
  ASSERT_NE(quit, std::string::npos) << expected;
  // Here the length 12 covers only "\nExec=@EXEC@", so the " --quit\n" that follows stays in the
  // expected text.
  expected.replace(quit, 12, "\nExec=\"/opt/quorl/bin/quorl\"");
  EXPECT_EQ(*entry, expected);
  // Beyond matching the template, the entry must carry the key that turns autostart on.
  EXPECT_NE(entry->find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);

  struct Case {
    const char* path;
    const char* exec;
  };
  // Inside quotes ", `, $ and \ take a backslash; the file format then
  // doubles every backslash, and % is doubled so it is no field code.
  for (const Case c : {Case{"/home/a b/quorl", R"("/home/a b/quorl")"},
                       Case{"/tmp/say \"hi\"/quorl", R"("/tmp/say \\"hi\\"/quorl")"},
                       Case{"/tmp/$HOME/`x`", R"("/tmp/\\$HOME/\\`x\\`")"},
                       Case{"/tmp/back\\slash", R"("/tmp/back\\\\slash")"},
                       Case{"/tmp/100%/quorl", R"("/tmp/100%%/quorl")"},
                       Case{"/tmp/it's;here&|<>~#*?()/q", R"("/tmp/it's;here&|<>~#*?()/q")"},
                       Case{"/tmp/Grüße/quorl", R"("/tmp/Grüße/quorl")"}}) {
    const auto e = desktop_entry(c.path);
    ASSERT_TRUE(e) << c.path;
    EXPECT_NE(e->find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << c.path << "\n"
                                                                                  << *e;
  }
  // A newline, a tab, or bytes that are not UTF-8 cannot go on an Exec line, so desktop_entry
  // returns an error instead of text.
  for (const char* bad : {"/tmp/new\nline", "/tmp/tab\there", "/tmp/\xff\xfe"}) {
    EXPECT_FALSE(desktop_entry(bad)) << bad;
  }
}

// The "deeper" level does not exist yet, so set_enabled must create the missing parent folders;
// its value is the state it leaves behind.
TEST(Autostart, WritesAndRemovesTheEntryAndAnswersTheState) {
  test::TempDir config;
  const auto dir = config.path() / "deeper" / "autostart";
  const auto file = dir / entry_name();
  test::LogCapture logs("info");

  auto on = set_enabled(dir, "/usr/bin/quorl", true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(*on);
  EXPECT_NE(test::read_file(file).find("\nExec=\"/usr/bin/quorl\"\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The entry is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // After the write, no ".tmp" file is left next to the entry.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // Again, for another program: replaced, still one entry.
  ASSERT_TRUE(set_enabled(dir, "/opt/quorl", true));
  EXPECT_NE(test::read_file(file).find("\nExec=\"/opt/quorl\"\n"), std::string::npos);
  // Enabling again overwrites the same file name, so the folder holds exactly one file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // Turning the entry off needs no program path.
  auto off = set_enabled(dir, {}, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(std::filesystem::exists(file));
  // A second removal of an entry that is already gone still succeeds, reports off, and logs the
  // same "removed" line.
  off = set_enabled(dir, {}, false);
  ASSERT_TRUE(off) << "removing what is not there";
  EXPECT_FALSE(*off);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{"Start on login on: " + file.string() + " written",
                                      "Start on login on: " + file.string() + " written",
                                      "Start on login off: " + file.string() + " removed",
                                      "Start on login off: " + file.string() + " removed"}));
}

// A regular file stands where a folder must be created, so creating the folder fails.
TEST(Autostart, AFolderThatCannotBeMadeIsReported) {
  test::TempDir config;
  std::filesystem::create_directories(config.path());
  test::write_file(config.path() / "not-a-folder", "x");
  const auto dir = config.path() / "not-a-folder" / "autostart";
  const auto on = set_enabled(dir, "/usr/bin/quorl", true);
  ASSERT_FALSE(on);
  // rfind with position 0 checks that the error begins with the folder's path and a colon.
  EXPECT_EQ(on.error().rfind("Failed to create " + dir.string() + ": ", 0), 0u) << on.error();
  // The folder exists here, yet the bad path makes the call fail and no entry file is written.
  const auto bad = set_enabled(config.path(), "/tmp/new\nline", true);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(std::filesystem::exists(config.path() / entry_name()));
}

TEST(Autostart, TheRunningProgramIsThisTestsFileAlsoAfterAnUpdateReplacedIt) {
  const auto program = paths::running_program();
  ASSERT_TRUE(program) << program.error();
  EXPECT_TRUE(std::filesystem::equivalent(*program, "/proc/self/exe"));

  test::TempDir dir;
  test::write_file(dir / "quorl", "new program");
  // The kernel adds " (deleted)" to /proc/self/exe when the running file has been replaced.
  // live_program drops that suffix when a file without it exists.
  EXPECT_EQ(paths::live_program(dir / "quorl (deleted)"), dir / "quorl");
  EXPECT_EQ(paths::live_program(dir / "quorl"), dir / "quorl");
  // A file that really has the name is taken as it is.
  test::write_file(dir / "odd (deleted)", "x");
  // A file whose name really ends in the suffix keeps its name.
  EXPECT_EQ(paths::live_program(dir / "odd (deleted)"), dir / "odd (deleted)");
}

}  // namespace
}  // namespace quorl::app::autostart
