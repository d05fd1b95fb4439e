#include "inject/clipboard.hpp"
#include "core/c_ptr.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/display.hpp"
#include "core/text.hpp"
#include "inject/data_control.hpp"
#include "inject/typing_tools.hpp"
#include "inject/x11_desk.hpp"

namespace quorl::inject::clipboard {

struct Saved {
  x11::SavedClip x11;                   // under X11
  std::optional<WaylandOffer> wayland;  // under Wayland: none, nothing to put back
  // Under Wayland where Quorl serves the clipboard itself: every form.
  std::optional<data_control::Content> served;
};

namespace {

using programs::Output;

Error failed(std::string message, std::string cause) {
  Error error(std::move(message));
  error.because(std::move(cause));
  return error;
}

// A selection under X11: xclip first; when it is missing or fails, xsel,
// whose exit status is not looked at.
std::expected<std::string, Error> read_x11(const char* xclip_selection, const char* xsel_selection,
                                           const char* failure, std::chrono::milliseconds limit) {
  auto xclip =
      programs::run({"xclip", "-selection", xclip_selection, "-o"}, Output::Capture, limit);
  if (xclip && xclip->success()) return text::decode_utf8_lossy(xclip->out);
  auto xsel = programs::run({"xsel", xsel_selection, "--output"}, Output::Capture, limit);
  if (!xsel) return std::unexpected(failed(failure, xsel.error()));
  return text::decode_utf8_lossy(xsel->out);
}

std::expected<std::string, Error> read_wayland(std::vector<std::string> argv,
                                               std::chrono::milliseconds limit) {
  auto paste = programs::run(argv, Output::Capture, limit);
  if (!paste) return std::unexpected(failed("Failed to run wl-paste", paste.error()));
  if (!paste->success()) return std::unexpected(Error("wl-paste failed"));
  return text::decode_utf8_lossy(paste->out);
}

// Whether the owner of the primary selection and the window with the
// keyboard focus belong to the same X client: every client's windows carry
// the client's resource base in the bits above the server's resource mask.
std::expected<void, Error> primary_held_by_focused_client() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(c, xcb_disconnect);
  if (xcb_connection_has_error(c) != 0) return std::unexpected(Error("no X display to ask"));
  const std::uint32_t mask = xcb_get_setup(c)->resource_id_mask;
  const auto focus_cookie = xcb_get_input_focus(c);
  const auto owner_cookie = xcb_get_selection_owner(c, XCB_ATOM_PRIMARY);
  MallocPtr<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, focus_cookie, nullptr));
  MallocPtr<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, owner_cookie, nullptr));
  if (!focus || !owner) return std::unexpected(Error("the X server did not answer"));
  if (owner->owner == XCB_NONE) return std::unexpected(Error("no window holds it"));
  if (focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) {
    return std::unexpected(Error("no window has the keyboard focus"));
  }
  if ((owner->owner & ~mask) != (focus->focus & ~mask)) {
    return std::unexpected(Error("it belongs to another window than the focused one"));
  }
  return {};
}

// The owner of an X selection as a client of our own sees it. xclip and
// xsel end before the copy they leave behind owns the selection (xclip's
// request to own it still sits unsent in its buffer when it forks, xsel asks
// only after its fork), so a write waits until another window than the one
// before owns it: else the next read gets the old text, and the late owner
// could take the selection from whoever set it meanwhile.
class OwnerWatch {
 public:
  // None when there is no X server to ask.
  static std::optional<OwnerWatch> of(const char* selection) {
    OwnerWatch watch;
    watch.c_.reset(xcb_connect(nullptr, nullptr));
    if (xcb_connection_has_error(watch.c_.get()) != 0) return std::nullopt;
    MallocPtr<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        watch.c_.get(),
        xcb_intern_atom(watch.c_.get(), 0, static_cast<std::uint16_t>(std::strlen(selection)),
                        selection),
        nullptr));
    if (!atom) return std::nullopt;
    watch.atom_ = atom->atom;
    auto owner = watch.owner();
    if (!owner) return std::nullopt;
    watch.before_ = *owner;
    return watch;
  }

  // Whether a new owner holds the selection before the deadline.
  bool changed_by(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      auto owner = this->owner();
      if (!owner) return false;
      if (*owner != XCB_NONE && *owner != before_) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::optional<xcb_window_t> owner() const {
    MallocPtr<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c_.get(), xcb_get_selection_owner(c_.get(), atom_), nullptr));
    if (!reply) return std::nullopt;
    return reply->owner;
  }

  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> c_{nullptr, xcb_disconnect};
  xcb_atom_t atom_ = XCB_NONE;
  xcb_window_t before_ = XCB_NONE;
};

// A selection under X11: xclip first, else xsel. Returns once the program
// that took the text owns the selection.
struct X11Selection {
  const char* atom;
  const char* xclip;
  const char* xsel;
  const char* failure;
};
constexpr X11Selection kClipboard{"CLIPBOARD", "clipboard", "--clipboard",
                                  "Failed to write clipboard (tried xclip and xsel)"};
constexpr X11Selection kPrimary{"PRIMARY", "primary", "--primary",
                                "Failed to write primary selection (tried xclip and xsel)"};

std::expected<void, Error> write_x11(const X11Selection& selection, const std::string& text,
                                     std::chrono::milliseconds limit) {
  const auto watch = OwnerWatch::of(selection.atom);
  const char* failure = selection.failure;
  const auto taken = [&](const char* program) -> std::expected<void, Error> {
    if (!watch || watch->changed_by(std::chrono::steady_clock::now() + limit)) return {};
    return std::unexpected(failed(failure, fmt::format("{} never took the selection", program)));
  };
  auto xclip =
      programs::run({"xclip", "-selection", selection.xclip}, Output::Discard, limit, text);
  if (xclip && xclip->success()) return taken("xclip");
  auto xsel = programs::run({"xsel", selection.xsel, "--input"}, Output::Discard, limit, text);
  if (!xsel) return std::unexpected(failed(failure, xsel.error()));
  if (!xsel->success()) {
    return std::unexpected(failed(failure, programs::describe_failure(*xsel, limit)));
  }
  return taken("xsel");
}

}  // namespace

std::expected<void, Error> copy_selection(std::chrono::milliseconds limit) {
  if (display::is_wayland()) {
    if (!programs::available("ydotool")) {
      return std::unexpected(
          Error("No tool available to simulate Ctrl+C on Wayland (install ydotool)"));
    }
    auto key = programs::run(tools::ydotool_chord("ctrl+c"), Output::Capture, limit);
    if (!key) return std::unexpected(failed("Failed to run ydotool key ctrl+c", key.error()));
    if (!key->success()) {
      return std::unexpected(
          Error(fmt::format("ydotool key ctrl+c failed: {}", programs::error_output(*key, limit))));
    }
    return {};
  }
  auto key = programs::run({"xdotool", "key", "ctrl+c"}, Output::Capture, limit);
  if (!key) return std::unexpected(failed("Failed to run xdotool key ctrl+c", key.error()));
  if (key->timed_out) {
    return std::unexpected(
        failed("xdotool key ctrl+c failed", programs::describe_failure(*key, limit)));
  }
  if (!key->success()) return std::unexpected(Error("xdotool key ctrl+c failed"));
  return {};
}

namespace {

std::expected<void, Error> write_selection(const X11Selection& selection,
                                           std::vector<std::string> wl_copy,
                                           const std::string& text,
                                           std::chrono::milliseconds limit) {
  // Never captured: the program forks and keeps serving the text.
  if (display::is_wayland()) {
    auto copy = programs::run(wl_copy, Output::Discard, limit, text);
    if (!copy) return std::unexpected(failed("Failed to run wl-copy", copy.error()));
    if (!copy->success()) {
      return std::unexpected(failed("wl-copy failed", programs::describe_failure(*copy, limit)));
    }
    return {};
  }
  return write_x11(selection, text, limit);
}

}  // namespace

std::expected<void, Error> write_clipboard(const std::string& text,
                                           std::chrono::milliseconds limit) {
  return write_selection(kClipboard, {"wl-copy", "--type", kWaylandTextType}, text, limit);
}

std::expected<void, Error> write_primary_selection(const std::string& text,
                                                   std::chrono::milliseconds limit) {
  return write_selection(kPrimary, {"wl-copy", "--primary", "--type", kWaylandTextType}, text,
                         limit);
}

namespace {

std::string offered_type(const std::string& listed) {
  std::vector<std::string> types;
  for (std::size_t at = 0; at < listed.size();) {
    const auto end = std::min(listed.find('\n', at), listed.size());
    if (end > at) types.push_back(listed.substr(at, end - at));
    at = end + 1;
  }
  for (const char* text : {kWaylandTextType, "text/plain", "UTF8_STRING", "STRING", "TEXT"}) {
    if (std::find(types.begin(), types.end(), text) != types.end()) return text;
  }
  return types.empty() ? std::string() : types.front();
}

}  // namespace

std::optional<WaylandOffer> save_wayland_offer(std::chrono::milliseconds limit) {
  auto listed = programs::run({"wl-paste", "--list-types"}, Output::Capture, limit);
  if (listed && !listed->timed_out && !listed->still_running && listed->exit_code == 1 &&
      listed->out.empty()) {
    return WaylandOffer{{}, {}, true};
  }
  if (!listed || !listed->success()) return std::nullopt;
  WaylandOffer saved{offered_type(listed->out), {}};
  if (saved.type.empty()) return std::nullopt;
  auto form =
      programs::run({"wl-paste", "--no-newline", "--type", saved.type}, Output::Capture, limit);
  if (!form || !form->success()) return std::nullopt;
  saved.bytes = std::move(form->out);
  return saved;
}

Result<proc::Outcome> put_back_wayland_offer(const WaylandOffer& offer,
                                             std::chrono::milliseconds limit) {
  // Never captured: the program forks and keeps serving the form.
  return programs::run({"wl-copy", "--type", offer.type}, Output::Discard, limit, offer.bytes);
}

bool holds_wayland_offer(const WaylandOffer& offer, std::chrono::milliseconds limit) {
  auto back =
      programs::run({"wl-paste", "--no-newline", "--type", offer.type}, Output::Capture, limit);
  return back && back->success() && back->out == offer.bytes;
}

std::expected<std::string, Error> read_clipboard(std::chrono::milliseconds limit) {
  if (display::is_wayland()) return read_wayland({"wl-paste", "--no-newline"}, limit);
  return read_x11("clipboard", "--clipboard", "Failed to read clipboard (tried xclip and xsel)",
                  limit);
}

void clear_clipboard(std::chrono::milliseconds limit) {
  if (display::is_wayland()) {
    if (auto own = data_control::Clipboard::process()) {
      (void)own->offer({}, std::chrono::steady_clock::now() + limit);
      return;
    }
    // It stays behind to serve the (empty) selection: its output is never
    // captured, or we would wait for it as long as it lives.
    (void)programs::run({"wl-copy", "--clear"}, Output::Discard, limit);
  } else {
    x11::Desk::process().clear_clipboard();
  }
}

std::expected<SavedClipboard, Error> save_clipboard(std::chrono::milliseconds limit) {
  auto saved = std::make_shared<Saved>();
  if (!display::is_wayland()) {
    auto forms = x11::Desk::process().save_clipboard();
    if (!forms) return std::unexpected(Error("the clipboard's owner does not say what it holds"));
    saved->x11 = std::move(*forms);
    return saved;
  }
  if (auto own = data_control::Clipboard::process()) {
    auto forms = own->save(std::chrono::steady_clock::now() + limit);
    if (!forms) return std::unexpected(Error(std::move(forms.error())));
    saved->served = std::move(*forms);
    return saved;
  }
  // An empty clipboard makes it fail, and so does a missing wl-paste, which
  // leaves nothing to read anyway: there is nothing to put back.
  saved->wayland = save_wayland_offer(limit);
  return saved;
}

std::expected<void, Error> restore_clipboard(const SavedClipboard& saved,
                                             std::chrono::milliseconds limit) {
  if (saved->x11) {
    x11::Desk::process().restore_clipboard(saved->x11);
    return {};
  }
  if (saved->served) {
    auto own = data_control::Clipboard::process();
    if (!own) return std::unexpected(Error("The compositor's clipboard can no longer be reached"));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (auto back = own->offer(*saved->served, deadline); !back) {
      return std::unexpected(failed("The clipboard could not be put back", back.error()));
    }
    // Said only once the compositor's clipboard reads back as it was.
    if (!own->holds(*saved->served, deadline)) {
      return std::unexpected(Error("The clipboard does not hold what it held before"));
    }
    return {};
  }
  if (!saved->wayland || saved->wayland->nothing) {
    clear_clipboard(limit);
    return {};
  }
  auto copy = put_back_wayland_offer(*saved->wayland, limit);
  if (!copy) return std::unexpected(failed("Failed to run wl-copy", copy.error()));
  if (!copy->success()) {
    return std::unexpected(failed("wl-copy failed", programs::describe_failure(*copy, limit)));
  }
  return {};
}

void stop_clipboard_waits() {
  if (!display::is_wayland()) x11::Desk::process().quit();
}

void hand_over_clipboard() {
  if (!display::is_wayland()) {
    x11::Desk::process().hand_over();
    return;
  }
  // What Quorl serves would end with it: wl-copy, which stays behind, takes
  // over its text (else its first form).
  auto own = data_control::Clipboard::process();
  auto serving = own ? own->serving() : std::nullopt;
  if (!serving || serving->nothing()) return;
  WaylandOffer kept{kWaylandTextType, {}};
  if (auto text = serving->text()) {
    kept.bytes = std::move(*text);
  } else {
    kept.type = serving->forms.front().type;
    kept.bytes = serving->forms.front().bytes;
  }
  (void)put_back_wayland_offer(kept);
}

std::expected<std::string, Error> read_primary_selection(std::chrono::milliseconds limit) {
  if (display::is_wayland()) return read_wayland({"wl-paste", "--primary", "--no-newline"}, limit);
  return read_x11("primary", "--primary", "Failed to read primary selection (tried xclip and xsel)",
                  limit);
}

std::expected<std::string, Error> read_focused_primary_selection(std::chrono::milliseconds limit) {
  if (display::is_wayland()) {
    return std::unexpected(Error("under Wayland nothing tells which window holds it"));
  }
  if (auto held = primary_held_by_focused_client(); !held) return std::unexpected(held.error());
  return read_primary_selection(limit);
}

}  // namespace quorl::inject::clipboard
