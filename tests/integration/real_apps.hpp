#pragma once
// Real applications from Debian on the test's desktop, each with one text to
// type or paste into, read back by the application's own means: its window
// made active with that text focused and emptied, what the text holds, and
// when it last changed by the system clock (to set beside the moment Quorl
// said it was done). Shared by the tests and the bench.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorl::test {

class GtkTestApp;

using SystemTime = std::chrono::system_clock::time_point;

class RealApp {
 public:
  virtual ~RealApp() = default;
  // The row's name ("xterm", "emacs", ...).
  virtual std::string name() const = 0;
  // Makes the window active with the text focused and empty; returns once
  // it is, throws when it never is.
  virtual void focus_and_empty() = 0;
  // What the text holds now.
  virtual std::string text() = 0;
  // What else changed in the application since the text was emptied, that
  // a user would notice later (a kill ring entry, the mark, a message);
  // empty when nothing did or it cannot be told.
  virtual std::string side_effects() { return {}; }
  // From now on, the first moment the text held exactly `text` is kept.
  virtual void expect(const std::string& text) { expected_ = text; }
  // That moment; none while the text has not held it.
  virtual std::optional<SystemTime> whole_at();

 protected:
  // When the text last changed.
  virtual std::optional<SystemTime> changed_at() = 0;
  std::string expected_;
};

// The names start_real_app knows, in the table's order.
std::vector<std::string> real_app_names();

// Starts the application of that name (its files under `dir`) and returns
// once its window is on screen with its text focused; throws when it never
// is. "entry" and "terminal" are the GtkEntry and the VTE terminal of
// `gtk_app`, which must outlive them.
std::unique_ptr<RealApp> start_real_app(const std::string& name, const std::filesystem::path& dir,
                                        GtkTestApp& gtk_app);

// Asks the window manager to make the window whose title begins with
// `title` active, as a pager does, and returns once it is; false after the
// limit.
bool activate_window(const std::string& title,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// A file's last modification, by the system clock; none when it is missing.
std::optional<SystemTime> modified_at(const std::filesystem::path& file);

// Follows a file that grows (a log) from its size now, and keeps the moment
// a line holding `needle` first appeared, looking every millisecond.
class LineWatch {
 public:
  LineWatch(std::filesystem::path file, std::string needle);
  ~LineWatch();
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;
  // Waits for the line; the moment it was seen, none after the limit.
  std::optional<SystemTime> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorl::test
