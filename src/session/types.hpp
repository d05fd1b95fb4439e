#pragma once
// The plain records of the voice session engine: the session kinds, the
// audio hand-over of a capture started before its session, the language
// choices of the pages, the start message the gateway is asked to send
// (core's, the gateway client's own record), the history record (the
// history's own entry), and the timings every session obeys.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pcm.hpp"
#include "core/start_message.hpp"
#include "focus/focus.hpp"
#include "runtime/channel.hpp"
#include "session/kind.hpp"
#include "userdata/history.hpp"

namespace quorl::session {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
// The runtime's timer type: the waits are kept in it so that a wait is
// passed to a timer as it is, never through a converted temporary.
using Duration = std::chrono::steady_clock::duration;

using core::PcmChunk;
using AudioQueue = runtime::UnboundedChannel<PcmChunk>;
using ErrorQueue = runtime::UnboundedChannel<std::string>;

// Ends one microphone capture. stop() may be called any number of times,
// from any thread, and is sticky: a stop given before the device was opened
// makes that capture end as soon as it would begin, so a session that gives
// up early never leaves the microphone open.
class CaptureControl {
 public:
  virtual ~CaptureControl() = default;
  virtual void stop() noexcept = 0;
};

// The receiving ends of a running capture, with the control that stops it.
// The capture closes both queues when it ends. They are the capture's own
// channels (audio::capture's), handed to the session as they are.
struct AudioChannels {
  std::shared_ptr<AudioQueue> audio_rx;
  std::shared_ptr<ErrorQueue> error_rx;
  std::shared_ptr<CaptureControl> capture;
};

struct Dictation {};
struct Agent {};
// The wand: a spoken instruction applied to the selected text.
struct Command {
  std::string selected_text;             // cut to about 4000 bytes by the wand start
  std::vector<std::uint8_t> screenshot;  // JPEG bytes, empty when none was taken
};
using SessionMode = std::variant<Dictation, Agent, Command>;

SessionKind kind_of(const SessionMode& mode);

struct LanguageSettings {
  std::string mode = "typing";  // only "translation" makes output_lang the target
  std::string input_lang = "en-US";
  std::string output_lang;
  std::string dictation_mode = "CHAT";

  bool operator==(const LanguageSettings&) const = default;
};

// What a focus check found: the focus module's own record.
using FocusCheck = focus::FocusCheck;

using core::StartMessage;

// One finished session as the history stores it: the history's own entry.
using HistoryRecord = history::HistoryEntry;

// Every wait of the engine. The defaults are the product's; tests pass
// shorter ones.
struct Timings {
  Duration lock_poll = 10ms;  // acquire_session_lock waits lock_polls x lock_poll
  int lock_polls = 50;
  Duration min_audio = 800ms;     // a stop earlier than this after streaming began is held
  Duration safety_stop = 120s;    // streaming ends by itself after this
  Duration wait_dictation = 10s;  // the result waits
  Duration wait_agent = 120s;
  Duration wait_command = 20s;
  Duration flush_pause = 10ms;  // after every flush_burst buffered chunks
  int flush_burst = 3;
  Duration agent_hold = 500ms;
  Duration focus_delay = 150ms;  // from hiding the bubble to typing
  Duration popup_inject_delay = 200ms;
  Duration popup_close_delay = 100ms;
  Duration popup_gone_poll = 10ms;  // a new popup waits for the old one to close
  Duration popup_gone_wait = 1000ms;
  // After a failed session the bubble keeps showing the error this long
  // before it is hidden with "idle" (its page shows an error for 3 s).
  Duration error_linger = 3500ms;
  // A gateway that cannot be reached waits this long at most to hear whether
  // the microphone started: a microphone that failed is the error to show.
  Duration capture_verdict = 2000ms;
};

// The result wait of a session kind.
Millis result_wait(const Timings& timings, const SessionMode& mode);

}  // namespace quorl::session
