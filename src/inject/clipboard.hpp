#pragma once
// The clipboard steps of a wand session, built on outside programs chosen by
// the display server: under Wayland ydotool and wl-clipboard, under X11
// xdotool, xclip and xsel, and Quorl's own X connection to save, empty and
// restore the clipboard (x11_desk.hpp). Every program has a time limit.
// Blocking: run them on the blocking pool.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "inject/programs.hpp"

namespace quorl::inject::clipboard {

// Presses Ctrl+C in the focused application.
std::expected<void, Error> copy_selection(std::chrono::milliseconds limit = programs::kShortLimit);

// Puts the text on the clipboard: wl-copy under Wayland, xclip (else xsel)
// under X11. The program stays behind to serve it; under X11 this returns
// once it owns the clipboard, so that a read right after gets the text.
std::expected<void, Error> write_clipboard(const std::string& text,
                                           std::chrono::milliseconds limit = programs::kShortLimit);

// Puts the text in the primary selection, as write_clipboard does.
std::expected<void, Error> write_primary_selection(
    const std::string& text, std::chrono::milliseconds limit = programs::kShortLimit);

// The clipboard's text; output that is not UTF-8 has its invalid sequences
// replaced, and nothing is added or removed at its end.
std::expected<std::string, Error> read_clipboard(
    std::chrono::milliseconds limit = programs::kShortLimit);

// Empties the clipboard (it then holds the empty text); failures are
// ignored.
void clear_clipboard(std::chrono::milliseconds limit = programs::kShortLimit);

// The type a text is offered as under Wayland. Named, since wl-copy
// without a type asks xdg-mime to guess one: 120-190 ms a call.
inline constexpr const char* kWaylandTextType = "text/plain;charset=utf-8";

// Under Wayland, one form of what the clipboard holds: its text form where
// it has one, else its first, with its type so that it goes back as what
// it was (an image as an image).
struct WaylandOffer {
  std::string type;
  std::string bytes;
  // The clipboard held nothing at all: it is emptied again afterwards, or
  // a text offered meanwhile would stay on it (after a wand session, whose
  // own copy puts an empty clipboard back empty, the rewrite would).
  bool nothing = false;
};

// None when the clipboard cannot be read; `nothing` when wl-paste, run to
// its end, says there is no selection.
std::optional<WaylandOffer> save_wayland_offer(
    std::chrono::milliseconds limit = programs::kShortLimit);

// Offers the form again (wl-copy with its type): an error when wl-copy
// cannot be started, else how it ended.
Result<proc::Outcome> put_back_wayland_offer(
    const WaylandOffer& offer, std::chrono::milliseconds limit = programs::kShortLimit);

// Whether the clipboard now reads back as the form.
bool holds_wayland_offer(const WaylandOffer& offer,
                         std::chrono::milliseconds limit = programs::kShortLimit);

// What the clipboard held, for restore_clipboard.
struct Saved;
using SavedClipboard = std::shared_ptr<const Saved>;

// Keeps what the clipboard holds now: under X11 every form its owner offers
// (the text in each encoding, images, file lists) as raw bytes, a form
// larger than a sane limit left out with a warning; under Wayland every
// form where the compositor has data-control (data_control.hpp), else one
// form (save_wayland_offer). An error when an X11 owner does not say what
// it holds, or a Wayland one does not give every form in time.
std::expected<SavedClipboard, Error> save_clipboard(
    std::chrono::milliseconds limit = programs::kShortLimit);

// Puts the saved clipboard back; a clipboard that held nothing holds
// nothing again. Under X11, and under Wayland with data-control, Quorl then
// owns it and serves the saved forms (until someone else takes it, or Quorl
// quits and hands it over); under Wayland the restore is an error unless
// the compositor's clipboard then reads back as it was.
std::expected<void, Error> restore_clipboard(
    const SavedClipboard& saved, std::chrono::milliseconds limit = programs::kShortLimit);

// As Quorl starts to quit, before the work under way is waited for: under
// X11 a save of the user's clipboard or a wait for a window's answer gives
// up at once, so that no owner that is slow to hand its clipboard over
// holds the quit. Never waits.
void stop_clipboard_waits();

// When Quorl quits: under X11 the clipboard content Quorl holds goes to the
// desktop's clipboard manager (CLIPBOARD_MANAGER, SAVE_TARGETS) where one
// runs, so that it outlives Quorl; under Wayland wl-copy takes over what
// Quorl serves (its text, else its first form). Blocking, for a few
// seconds at most.
void hand_over_clipboard();

// The primary selection (the text selected most recently, without any key
// being pressed): X11 through xclip, then xsel; Wayland through wl-paste.
std::expected<std::string, Error> read_primary_selection(
    std::chrono::milliseconds limit = programs::kShortLimit);

// The primary selection, but only when the application of the focused
// window holds it: a selection left in another window is not what the user
// means now. X11 alone tells who holds it (the selection's owner window
// against the focused window, by the X client each belongs to); under
// Wayland, and whenever it cannot be told, the error says why not.
std::expected<std::string, Error> read_focused_primary_selection(
    std::chrono::milliseconds limit = programs::kShortLimit);

}  // namespace quorl::inject::clipboard
