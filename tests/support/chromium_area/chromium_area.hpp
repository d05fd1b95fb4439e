#pragma once
// Debian's Chromium (or Firefox ESR) showing a <textarea> with the focus,
// the page posting its value to a local HTTP server as it changes: a browser
// for the tests and benches that type and paste into one. Below it a second
// text area keeps nothing typed or pasted into it.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "fake_http/fake_http.hpp"
#include "test_support.hpp"

namespace quorl::test {

enum class Browser { Chromium, Firefox };

class ChromiumTextArea {
 public:
  // `accessible`: its page is on the accessibility bus, as it is where a
  // screen reader runs or accessibility is switched on. Returns once the
  // area has the focus;
  // throws when it never gets it. The window's title begins with title().
  explicit ChromiumTextArea(bool accessible = true, Browser browser = Browser::Chromium);
  ~ChromiumTextArea();
  ChromiumTextArea(const ChromiumTextArea&) = delete;
  ChromiumTextArea& operator=(const ChromiumTextArea&) = delete;

  // Empties the area with keys (Ctrl+A, BackSpace) and returns once it is
  // empty; throws when it does not take them.
  void empty();
  // What the area holds, as the page posted it last.
  std::string value();
  // Moves its caret that many characters to the left (Left keys) and
  // returns once it is there; throws when it does not move.
  void move_caret_left(int characters);
  // Moves the focus to the area that keeps nothing (Tab), or back (Shift+
  // Tab), and returns once it is there; throws when it does not move.
  void focus_dropping(bool dropping);
  // From now on, the first time the area holds `text` whole is kept: the
  // page's own clock at the input event that made it whole.
  void expect(std::string text);
  std::optional<std::chrono::system_clock::time_point> completed_at();
  // The page's title: "Quorl text area" in Chromium, "Quorl Firefox area"
  // in Firefox.
  const std::string& title() const { return title_; }
  // Asks the window manager to make the browser's window active again, as a
  // pager would, and returns once the area has the focus; throws when it
  // never gets it.
  void activate();

 private:
  bool ready();
  int caret();
  std::string active();  // the id of the focused element

  std::string title_;
  TempDir profile_;
  FakeHttpServer http_;
  pid_t pid_ = -1;
  std::mutex mutex_;
  long long seq_ = 0;
  std::string value_;
  bool ready_ = false;
  bool focused_ = false;
  std::string active_;
  int caret_ = 0;
  std::optional<std::string> expected_;
  std::optional<std::chrono::system_clock::time_point> completed_;
};

}  // namespace quorl::test
