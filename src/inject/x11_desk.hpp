#pragma once
// Quorl's own connection to the X display for putting text into the focused
// window: typing with XTest, pasting through the CLIPBOARD selection that it
// owns itself, saving and restoring the user's clipboard around a paste or
// the wand's copy, and handing what it holds to the desktop's clipboard
// manager when Quorl quits.
//
// One thread owns the connection: it serves the selection's requests between
// calls, and every call below runs as a job on it and waits for it
// (blocking: call them from the blocking pool). Jobs never overlap.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "inject/terminals.hpp"

namespace quorl::inject::x11 {

// From this many characters on a text is pasted, not typed: a GtkEntry or a
// Chromium text area reads about 100-250 typed keys a second, while a paste
// of any length lands in one step (bench/README.md, `quorl_bench_typing`).
inline constexpr std::size_t kPasteFrom = 64;

struct DeskTimings {
  std::chrono::milliseconds request_limit{2000};     // paste chord -> the window's request
  std::chrono::milliseconds request_grace{500};      // the window's answer after the chord ->
                                                     // its request, else it is typed (a
                                                     // window the table does not know)
  std::chrono::milliseconds paste_quiet{1000};       // the pasting window's last request ->
                                                     // it no longer gets the text
  std::chrono::milliseconds conversion_limit{1000};  // a server time stamp
  // Saving the user's clipboard: every form its owner offers, read within
  // one deadline and one byte budget, or it is not taken at all.
  std::chrono::milliseconds save_limit{1500};
  std::size_t save_budget = std::size_t{64} << 20;
  std::chrono::milliseconds ping_limit{5000};     // a window's answer that it read its input
  std::chrono::milliseconds settle{300};          // for a window that cannot be asked
  std::chrono::milliseconds manager_limit{3000};  // the clipboard manager taking it over
  std::size_t paste_from = kPasteFrom;            // characters
};

// The paste chord for a window the table of terminals.hpp does not know,
// asked only when a text is to be pasted; Paste::Type or Paste::Unknown:
// the text is typed.
using ChordChoice = std::function<terminals::Paste()>;

enum class Way { Typed, Pasted };

// What the clipboard held: each form (target) its owner offered, as raw
// bytes with their type and format, or no owner at all.
struct ClipForm {
  std::uint32_t target = 0;
  std::uint32_t type = 0;
  std::uint8_t format = 8;
  std::string bytes;
};
struct ClipContent {
  bool owned = false;
  std::vector<ClipForm> forms;
};
using SavedClip = std::shared_ptr<const ClipContent>;

class Desk {
 public:
  explicit Desk(DeskTimings timings = {});
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  // The program's one, made at its first use.
  static Desk& process();

  // Puts the text into the window that has the input focus, its first key
  // not before `start_at`: pasted when it is long, holds more characters
  // the keymap lacks than there are spare keycodes, or goes to a window
  // that cannot be pinged, and the window's paste chord is known, else
  // typed. The chord comes from the window's identity (WM_CLASS, its
  // program), else from `chord`, asked only then. A Shift+Insert paste
  // reads PRIMARY: Quorl owns it beside CLIPBOARD for that paste and puts
  // both back. Returns once the window has the text (it answered after its
  // last key, or it read the pasted text). The error says what went wrong.
  Result<Way> inject(std::string_view text, const ChordChoice& chord,
                     std::chrono::steady_clock::time_point start_at);

  // Around the wand's copy: every form the clipboard holds now (none: its
  // owner did not say what it holds); the clipboard owned with the empty
  // text in it; and the saved forms put back (none kept: no owner, as
  // before), unless someone else took the clipboard after the copy.
  std::optional<SavedClip> save_clipboard();
  void clear_clipboard();
  void restore_clipboard(const SavedClip& saved);

  // Whether this connection owns the clipboard now.
  bool owns_clipboard();

  // Quorl is quitting (any thread, never waits): a clipboard save under way
  // gives up at once, and so does every later one until hand_over; a text
  // being put in meanwhile is typed instead of pasted.
  void quit();

  // When Quorl quits: what it holds goes to the clipboard manager, where
  // one runs, and the thread ends. Later calls open a new connection.
  void hand_over();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::inject::x11
