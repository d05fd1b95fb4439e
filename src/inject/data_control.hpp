#pragma once
// Quorl's own hold on the Wayland clipboard where the compositor offers the
// data-control protocol (wlroots desktops such as sway, and KWin): reading
// every form of what the clipboard holds, offering a text or saved forms as
// the clipboard, and serving them itself, with no window and no outside
// program. Serving itself is what lets a paste know when the window has
// taken the text: the pipe a window reads from is written by us, so its
// level says how much the window still has to read. wl-copy could only say
// that it had written the text into the pipe, which a window under load
// reads much later, after the old clipboard was back and it had cancelled
// its read.
//
// One thread owns the connection and serves the clipboard between calls;
// every call below waits for it (blocking: call them from the blocking
// pool). Where the protocol is absent (GNOME) there is no Clipboard and the
// callers use wl-clipboard.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorl::inject::data_control {

using Clock = std::chrono::steady_clock;

// One form of a clipboard's content: its type and its bytes.
struct Form {
  std::string type;
  std::string bytes;
  bool operator==(const Form&) const = default;
};

// What the clipboard holds: every form its owner offers; none at all when
// there is no selection.
struct Content {
  std::vector<Form> forms;
  bool nothing() const { return forms.empty(); }
  // Its text, where it has a text form.
  std::optional<std::string> text() const;
  bool operator==(const Content&) const = default;
};

// A text as a clipboard offers it: under the type names the toolkits ask
// for (GTK and Qt the MIME types, XWayland's windows the X11 names).
Content text_content(std::string_view text);

struct Limits {
  std::chrono::milliseconds connect{1000};
  // A save reads every form within this budget, or it is not taken at all.
  std::size_t save_budget = std::size_t{64} << 20;
  // A window that stops reading its pipe is given up after this long.
  std::chrono::milliseconds serve_limit{30000};
};

// How a paste's reads of the offered text went.
enum class Taken {
  Never,       // no window asked for it before the deadline
  Whole,       // every read asked for has taken all of the text, and seen its end
  Unfinished,  // a read began but had not taken all of it by the deadline
};

class Clipboard {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY; an error when there
  // is none or it lacks the protocol.
  static Result<std::unique_ptr<Clipboard>> connect(const Limits& limits = {});

  // The program's one for the compositor named now, connected at its first
  // use (and again after its compositor went away); none where there is no
  // such compositor or no data-control.
  static std::shared_ptr<Clipboard> process();

  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Every form of what the clipboard holds now, read by the deadline.
  Result<Content> save(Clock::time_point deadline);

  // Makes `content` the clipboard (nothing: no selection), served by Quorl
  // until another program takes the clipboard; returns once the compositor
  // says so, with the number of the offer (0 for nothing).
  Result<std::uint64_t> offer(const Content& content, Clock::time_point deadline);

  // From here on a window's read of offer `id` counts for taken().
  void arm(std::uint64_t id);

  // Waits for the reads of offer `id` begun since arm(): until one begins
  // (at most until `begin_by`), then until every one begun has taken the
  // whole text and none has begun for `quiet` (at most until `end_by`).
  Taken taken(std::uint64_t id, Clock::time_point begin_by, std::chrono::milliseconds quiet,
              Clock::time_point end_by);

  // Whether the compositor's clipboard now reads back as `content`: the
  // same types, each with the same bytes.
  bool holds(const Content& content, Clock::time_point deadline);

  // Whether the clipboard is Quorl's offer `id` still.
  bool current(std::uint64_t id);

  // What Quorl serves as the clipboard now, if it does.
  std::optional<Content> serving();

  // Whether the compositor has gone.
  bool broken();

  struct Impl;

 private:
  explicit Clipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::inject::data_control
