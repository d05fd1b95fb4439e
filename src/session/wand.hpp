#pragma once
// The wand start: a spoken instruction applied to the text the user has
// selected, with a picture of the screen beside it.
//
// The microphone opens before the slow steps (the selection, the
// screenshot), so what the user says meanwhile waits in the capture's queue
// and reaches the gateway first. The selection is read without any key
// press where it can be: a copy chord pressed while the user still holds
// the wand key (Right Alt by default) reaches the application as
// Ctrl+Alt+C and copies nothing. It is the focused element's own selection
// over the accessibility bus, else the primary selection when the focused
// window's application holds it (never one left in another window). Only
// where neither tells is the chord pressed, with the user's clipboard saved
// before and put back after, and never in a terminal: a terminal always
// offers its selection as the primary one, and any copy chord pressed there
// with Alt held reaches the running program as ESC Ctrl+C.
// The screenshot is taken only when the user's screen-context choice allows
// it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/result.hpp"
#include "session/engine.hpp"
#include "session/screen_context.hpp"
#include "session/types.hpp"
#include "session/wand_steps.hpp"

namespace quorl::session {

inline constexpr std::size_t kWandContextLimit = 4000;

// The waits of the wand start; tests pass shorter ones.
struct WandTimings {
  // From the copy chord to reading the clipboard.
  Duration copy_settle = 200ms;
  // The longest wait for the focus check's terminal hint before a copy
  // chord; with no answer the focused element counts as a terminal and no
  // chord is pressed.
  Duration terminal_answer = 1500ms;
};

// The text cut to at most `limit` bytes at a character boundary (invalid
// UTF-8 is first made valid); a cut is logged as a warning.
std::string truncate_wand_context(std::string text, std::size_t limit);

// The wand start of the session with this generation: the lock, the focus
// check, the microphone, the bubble and "capturing", the screenshot (when
// the screen-context choice allows it) beside the selection, then the
// session with both. Only the lock can make it fail.
asio::awaitable<Status> start_wand_session(std::shared_ptr<WandSteps> steps,
                                           std::uint64_t generation,
                                           std::shared_ptr<const ScreenContext> screen,
                                           WandTimings timings = {});

// Registers start_wand_session as the engine's wand start, reading the
// choice in `screen` at each start (none: a choice of its own, on).
void install_wand_start(const std::shared_ptr<SessionEngine>& engine, WandTimings timings = {},
                        std::shared_ptr<const ScreenContext> screen = {});

}  // namespace quorl::session
