#pragma once
// Microphone capture for voice sessions.
//
// start_capture() opens the default ALSA capture device on a dedicated
// thread owned by the returned Capture, in a configuration chosen by a fixed
// rule (48000 Hz, 2 channels and 32-bit float where the device offers them,
// else its nearest; 16-bit integer where float is not offered). The thread
// reads the device in periods of kPeriodMs: its first buffer is one period,
// every later one kChunkMs long. It converts each buffer to 16 kHz mono
// signed 16-bit little-endian PCM (audio/convert.hpp), which it sends as one
// chunk on the capture's audio channel. Failures arrive as texts on
// the error channel:
//   "Audio capture failed: {}"  the capture could not start (no device, no
//                               usable configuration, ...); the thread ends
//   "Audio stream error: {}"    the running stream broke; no more audio
//                               comes, the device stays open until stop
// A missing microphone reads "Audio capture failed: No input device
// available. ..." (see is_no_input_device).
//
// A capture runs until it is stopped. Each capture has its own stop token,
// which carries the generation of the session it was started for, so that
// one session's clean-up can never stop another session's capture. From
// the moment a stop is requested no further chunk is sent; the thread then
// closes the device within one period, closes both channels and ends.
// Destroying the Capture stops it too and waits for the device to close.
//
// Typical use by a session task:
//   auto capture = audio::capture::start_capture(generation, executor);
//   auto audio = capture.audio();        // co_await audio->receive()
//   auto errors = capture.errors();
//   ...
//   capture.stop();                      // at the end of streaming
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/pcm.hpp"
#include "runtime/channel.hpp"

namespace quorl::audio::capture {

using ChunkChannel = runtime::UnboundedChannel<core::PcmChunk>;
using ErrorChannel = runtime::UnboundedChannel<std::string>;

// The receiving ends of a capture: PCM chunks (never empty) and error texts.
// Both channels are closed when the capture thread ends.
struct AudioChannels {
  std::shared_ptr<ChunkChannel> audio_rx;
  std::shared_ptr<ErrorChannel> error_rx;
};

// The beginning of the error text for a missing or unreachable microphone,
// kept word for word because the pages look for it.
inline constexpr std::string_view kNoInputDevice = "No input device available.";
// The whole text.
inline constexpr std::string_view kNoInputDeviceText =
    "No input device available. Check that a microphone is connected and that the sound "
    "server (PipeWire or PulseAudio) is running.";

// Whether an error text from the error channel reports a missing microphone
// (the session then asks the pages to show the microphone help).
bool is_no_input_device(std::string_view error_text);

// The device's period and the first chunk, in milliseconds. ALSA's Pulse
// plug-in wakes with every period whatever the reader asks, but the first
// chunk waits for one period, and with it the session's first audio: the
// device is opened at the key press, and its first period ends after the
// gateway call has started (25 ms periods brought the first audio to the
// gateway about 25 ms later).
inline constexpr std::size_t kPeriodMs = 10;

// Every later chunk, in milliseconds. Every chunk costs the session, the
// runtime and the gateway call a few wake-ups each, which at a hundred
// chunks a second were most of what recording cost.
inline constexpr std::size_t kChunkMs = 50;

class StopState;
class Capture;

struct Options {
  // The ALSA capture device. The program always uses "default"; tests name
  // devices of their own.
  std::string device = "default";
};

// A copyable handle on one capture's stop. Cheap to pass to whichever task
// ends the session.
class StopToken {
 public:
  StopToken() = default;

  // The session generation the capture was started for (0 for an empty
  // token).
  std::uint64_t generation() const;
  bool stop_requested() const;

  // Stops the capture if it belongs to `generation`; a request from any
  // other generation does nothing. Returns whether the capture is now
  // stopping (also when it already was). Never blocks.
  bool request_stop(std::uint64_t generation) const;

 private:
  friend class Capture;
  friend Capture start_capture(std::uint64_t generation, asio::any_io_executor executor,
                               Options options);
  explicit StopToken(std::shared_ptr<StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<StopState> state_;
};

// One running capture. Move-only; an empty (moved-from) Capture does nothing.
class Capture {
 public:
  Capture() = default;
  ~Capture();
  Capture(Capture&& other) noexcept = default;
  Capture& operator=(Capture&& other) noexcept;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::uint64_t generation() const { return token_.generation(); }
  const std::shared_ptr<ChunkChannel>& audio() const { return channels_.audio_rx; }
  const std::shared_ptr<ErrorChannel>& errors() const { return channels_.error_rx; }
  const AudioChannels& channels() const { return channels_; }
  StopToken stop_token() const { return token_; }

  // Asks the capture to end; never blocks. No chunk is sent once this
  // returns; the device closes within one period.
  void stop();

  // Stops the capture and waits until its thread has closed the device.
  void join();

 private:
  friend Capture start_capture(std::uint64_t generation, asio::any_io_executor executor,
                               Options options);
  StopToken token_;
  AudioChannels channels_;
  std::thread thread_;
};

// Starts capturing for the session of the given generation; its channels
// are built on the executor. Always returns a Capture: a capture that
// cannot run reports why on its error channel.
Capture start_capture(std::uint64_t generation, asio::any_io_executor executor,
                      Options options = {});

}  // namespace quorl::audio::capture
