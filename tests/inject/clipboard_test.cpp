// The clipboard helpers' choice of programs and their failures, with fake
// programs on an isolated PATH (the real programs run in the desktop tests).
#include <gtest/gtest.h>

#include "fake_tools.hpp"
#include "inject/clipboard.hpp"
#include "inject/typing_tools.hpp"
#include "test_support.hpp"

namespace quorl::inject::clipboard {
namespace {

using namespace std::chrono_literals;
using testing::add_fake_ydotool;
using testing::FakeYdotool;
using testing::lines_of;
using testing::ToolPath;

struct Session {
  explicit Session(const char* type) : env("XDG_SESSION_TYPE", type) {}
  test::ScopedEnv env;
  // No X server: a write would wait for the fake programs to own the
  // clipboard on one, which they never do.
  test::ScopedEnv display{"DISPLAY", std::nullopt};
};

TEST(ClipboardX11, ReadFallsBackFromXclipToXsel) {
  Session x11("x11");
  struct Case {
    const char* name;
    const char* xclip;  // null: not installed
    const char* xsel;
    std::optional<std::string> text;
    std::string error;
  };
  const Case cases[] = {
      {"xclip answers", "printf 'from xclip\\n'", "printf 'from xsel'", "from xclip\n", ""},
      {"xclip missing", nullptr, "printf 'from xsel'", "from xsel", ""},
      {"xclip fails", "exit 1", "printf 'from xsel'", "from xsel", ""},
      {"xclip never ends", "sleep 60", "printf 'from xsel'", "from xsel", ""},
      {"xclip fails, xsel fails too: what xsel printed", "exit 1", "exit 1", "", ""},
      {"neither installed", nullptr, nullptr, std::nullopt,
       "Failed to read clipboard (tried xclip and xsel): No such file or directory"},
      {"not UTF-8", "printf 'a\\377b'", nullptr,
       "a\xEF\xBF\xBD"
       "b",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolPath path;
    if (c.xclip != nullptr) path.add("xclip", c.xclip);
    if (c.xsel != nullptr) path.add("xsel", c.xsel);
    // The program's own limit: the one limit for both programs must stop
    // the xclip that never ends and let the xsel after it start, which on a
    // loaded machine can take longer than a fraction of a second.
    auto result = read_clipboard();
    if (c.text) {
      ASSERT_TRUE(result) << result.error().render();
      EXPECT_EQ(*result, *c.text);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().render(), c.error);
    }
  }
}

TEST(ClipboardX11, WriteFallsBackFromXclipToXsel) {
  Session x11("x11");
  struct Case {
    const char* name;
    const char* xclip;  // null: not installed; "keep": takes the text
    const char* xsel;
    std::string taken_by;  // which program got the text; empty: an error
    std::string error;
  };
  const Case cases[] = {
      {"xclip takes it", "keep", "keep", "xclip", ""},
      {"xclip missing", nullptr, "keep", "xsel", ""},
      {"xclip fails", "exit 1", "keep", "xsel", ""},
      {"neither installed", nullptr, nullptr, "",
       "Failed to write clipboard (tried xclip and xsel): No such file or directory"},
      {"both fail", "exit 1", "exit 2", "",
       "Failed to write clipboard (tried xclip and xsel): exit status 2"},
  };
  const std::string text = "put back \xE2\x82\xAC\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolPath path;
    const auto keep = [&](const char* name, const char* body) {
      if (body == nullptr) return;
      const std::string file = (path.dir() / (std::string(name) + ".in")).string();
      path.add(name, std::string(body) == "keep" ? "cat > '" + file + "'" : std::string(body));
    };
    keep("xclip", c.xclip);
    keep("xsel", c.xsel);
    auto written = write_clipboard(text);
    if (c.taken_by.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().render(), c.error);
      continue;
    }
    ASSERT_TRUE(written) << written.error().render();
    EXPECT_EQ(test::read_file(path.dir() / (c.taken_by + ".in")), text);
  }
}

TEST(ClipboardX11, ArgumentsOfEachProgram) {
  Session x11("x11");
  ToolPath path;
  path.fakes().add_simple("xclip", "", 1);
  path.fakes().add_simple("xsel", "");
  path.fakes().add_simple("xdotool", "");
  ASSERT_TRUE(read_clipboard());
  ASSERT_TRUE(read_primary_selection());
  ASSERT_TRUE(copy_selection());
  clear_clipboard();
  ASSERT_TRUE(write_clipboard("x"));
  // Emptying the clipboard is Quorl's own X connection's work: no program.
  EXPECT_EQ(path.fakes().calls("xclip"),
            (std::vector<std::string>{"-selection\nclipboard\n-o", "-selection\nprimary\n-o",
                                      "-selection\nclipboard"}));
  EXPECT_EQ(path.fakes().calls("xsel"),
            (std::vector<std::string>{"--clipboard\n--output", "--primary\n--output",
                                      "--clipboard\n--input"}));
  EXPECT_EQ(path.fakes().calls("xdotool"), std::vector<std::string>{"key\nctrl+c"});
}

TEST(ClipboardX11, CopyFailures) {
  Session x11("x11");
  {
    ToolPath path;
    auto result = copy_selection();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "Failed to run xdotool key ctrl+c: No such file or directory");
  }
  {
    ToolPath path;
    path.add("xdotool", "echo 'cannot open display' >&2; exit 1");
    auto result = copy_selection();
    ASSERT_FALSE(result);
    // Its standard error is not part of the message.
    EXPECT_EQ(result.error().render(), "xdotool key ctrl+c failed");
  }
  {
    ToolPath path;
    path.add("xclip", "exit 1");
    path.add("xsel", "exit 1");
    clear_clipboard();  // never reports anything
    auto primary = read_primary_selection();
    ASSERT_TRUE(primary);
    EXPECT_EQ(*primary, "");
  }
}

TEST(ClipboardWayland, ProgramsAndFailures) {
  Session wayland("wayland");
  {
    SCOPED_TRACE("no ydotool: no key is pressed");
    ToolPath path;
    auto result = copy_selection();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "No tool available to simulate Ctrl+C on Wayland (install ydotool)");
  }
  for (const auto& [generation, pressed] :
       {std::pair{tools::Generation::Legacy, "[key][ctrl+c]"},
        std::pair{tools::Generation::Current, "[key][29:1][46:1][46:0][29:0]"}}) {
    SCOPED_TRACE(pressed);
    // The chord in the syntax of the ydotool the method's choice found.
    tools::remember_generation(generation);
    ToolPath path;
    add_fake_ydotool(path, FakeYdotool::key_fails("no uinput"));
    auto result = copy_selection();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "ydotool key ctrl+c failed: no uinput");
    EXPECT_EQ(lines_of(test::read_file(path.dir() / "ydotool.calls")),
              std::vector<std::string>{pressed});
  }
  tools::remember_generation(tools::Generation::Unknown);
  {
    ToolPath path;
    auto result = read_clipboard();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "Failed to run wl-paste: No such file or directory");
    auto written = write_clipboard("x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().render(), "Failed to run wl-copy: No such file or directory");
  }
  {
    ToolPath path;
    path.fakes().add_simple("wl-paste", "", 1);
    path.fakes().add_simple("wl-copy", "");
    auto result = read_clipboard();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "wl-paste failed");
    auto primary = read_primary_selection();
    ASSERT_FALSE(primary);
    EXPECT_EQ(primary.error().render(), "wl-paste failed");
    clear_clipboard();
    EXPECT_EQ(path.fakes().calls("wl-paste"),
              (std::vector<std::string>{"--no-newline", "--primary\n--no-newline"}));
    EXPECT_EQ(path.fakes().calls("wl-copy"), std::vector<std::string>{"--clear"});
  }
}

}  // namespace
}  // namespace quorl::inject::clipboard
