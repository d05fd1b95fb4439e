#pragma once
// Drives the GTK test window (an entry, a button, a VTE terminal) from a
// test: starts it, waits until it is on screen with the entry focused, and
// sends it the commands of its line protocol.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::test {

class GtkTestApp {
 public:
  // Starts the window with the current environment plus `env`; throws when
  // it does not come up within `timeout`.
  static std::unique_ptr<GtkTestApp> start(
      std::vector<std::pair<std::string, std::string>> env = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~GtkTestApp();
  GtkTestApp(const GtkTestApp&) = delete;
  GtkTestApp& operator=(const GtkTestApp&) = delete;

  // "entry", "button", "terminal" or "deaf" (an entry that never asks for
  // the clipboard: its paste keys do nothing).
  void focus(std::string_view widget);
  std::string entry_text();
  std::string deaf_text();
  // The window owns the clipboard, offering the text and the file's bytes
  // as image/png.
  void offer_clipboard(std::string_view text, const std::string& image_file);
  // The entry's next change puts the text on the clipboard, as a user's
  // copy would.
  void copy_on_next_change(std::string_view text);
  void set_entry_text(std::string_view text);
  void select_entry();
  // Everything the terminal sent to its (absent) child: typed or pasted.
  std::string terminal_input();
  // When the entry ("entry") last changed or the terminal ("terminal") last
  // sent its child bytes, by the system clock; none before the first time.
  std::optional<std::chrono::system_clock::time_point> changed_at(std::string_view widget);
  pid_t pid() const { return pid_; }

  // One command line and its answer; throws on no answer within the time.
  std::string request(std::string_view line,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  GtkTestApp() = default;
  std::string read_line(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int to_app_ = -1;
  int from_app_ = -1;
  std::string buffered_;
};

}  // namespace quorl::test
