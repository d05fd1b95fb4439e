#pragma once
// Outside programs for the typing and clipboard tests: fakes first on a PATH
// that holds only the real programs a test names, and a fake ydotool that
// records what it was asked and, when it "presses" a paste chord, reads the
// clipboard as the focused application would.
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorl::inject::testing {

class ToolPath {
 public:
  // `real`: programs to keep reachable (besides which, sh, cat, rm, sleep).
  explicit ToolPath(const std::vector<std::string>& real = {});
  test::FakePrograms& fakes() { return fakes_; }
  const test::FakePrograms& fakes() const { return fakes_; }
  const std::filesystem::path& dir() const { return fakes_.dir(); }
  void add(const std::string& name, const std::string& script) { fakes_.add(name, script); }

 private:
  test::TempDir tools_;
  test::FakePrograms fakes_;
};

struct FakeYdotool {
  bool reads_stdin = true;  // its help mentions "--file"
  bool pastes = true;       // "key" with a paste chord reads the clipboard
  int key_status = 0;       // exit status of "key"
  std::string key_stderr;
  int type_status = 0;
  std::string type_stderr;
  // A keyboard's folder (quorl_test_vkbd): "key" presses the chord there,
  // into the focused window, instead of reading the clipboard itself.
  std::string keyboard;

  static FakeYdotool without_stdin() {
    FakeYdotool f;
    f.reads_stdin = false;
    return f;
  }
  static FakeYdotool key_fails(std::string err) {
    FakeYdotool f;
    f.key_status = 1;
    f.key_stderr = std::move(err);
    return f;
  }
  static FakeYdotool window_never_reads() {
    FakeYdotool f;
    f.pastes = false;
    return f;
  }
  static FakeYdotool pressing_into(std::string keyboard_dir) {
    FakeYdotool f;
    f.keyboard = std::move(keyboard_dir);
    return f;
  }
  static FakeYdotool type_fails(std::string err) {
    FakeYdotool f;
    f.type_status = 1;
    f.type_stderr = std::move(err);
    return f;
  }
};

// Installs the fake as "ydotool". Its records, in the fake directory:
//   ydotool.calls  one line per call, each argument in brackets
//   typed          what "type --file -" read from standard input
//   pasted.calls   the clipboard (wl-paste --no-newline) at each "key", each
//                  followed by \036 (read them with fakes().calls("pasted"))
void add_fake_ydotool(ToolPath& path, const FakeYdotool& fake = {});

std::vector<std::string> lines_of(const std::string& text);

// A text of `count` characters in several scripts (accents, CJK, Cyrillic,
// Greek, Arabic, symbols, an emoji, quotes), with no line break: a one-line
// entry and a terminal would change those.
std::string mixed_text(std::size_t count);

// The keyboard of a headless Wayland desktop (tests/support/wayland/vkbd.cpp)
// for as long as it lives: windows get the keyboard focus, and a fake
// ydotool (FakeYdotool::pressing_into) presses its chords through it.
class Keyboard {
 public:
  Keyboard();
  ~Keyboard();
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  std::string dir() const { return dir_.path().string(); }
  // Presses a chord such as "ctrl+v" into the focused window.
  void press(const std::string& chord) const;

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  int to_ = -1;
};

// What a paste into real windows of a headless Wayland desktop needs: the
// real wl-clipboard, and a ydotool that presses its chords on the desktop's
// keyboard.
struct PressingTools {
  PressingTools() : path({"wl-copy", "wl-paste"}) {
    add_fake_ydotool(path, FakeYdotool::pressing_into(keyboard.dir()));
  }
  Keyboard keyboard;
  ToolPath path;
};

// The answers real windows are given: a short one in several scripts, then
// one of `mixed_text` for each of `lengths`.
inline std::vector<std::string> answers_of(std::initializer_list<std::size_t> lengths) {
  std::vector<std::string> texts = {
      "Gr\xC3\xBC\xC3\x9F"
      "e, \xE4\xB8\x96\xE7\x95\x8C! ok"};
  for (const std::size_t length : lengths) texts.push_back(mixed_text(length));
  return texts;
}

}  // namespace quorl::inject::testing
