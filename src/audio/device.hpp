#pragma once
// The ALSA side of a capture: finding and opening the input device, choosing
// its configuration and installing it. Used by the capture thread; the rule
// that picks the configuration is kept apart so that it can be checked
// without a device.
#include <alsa/asoundlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorl::audio::capture::device {

// The host's name in the log.
inline constexpr const char* kHostName = "Alsa";

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct Config {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
};

// The names of the PCM devices ALSA lists as able to capture, in ALSA's
// order. Empty when the list cannot be had. May print to standard error.
std::vector<std::string> list_input_devices();

// Opens the named PCM for capture, non-blocking. The error is ALSA's text.
// May print to standard error.
Result<Pcm> open_capture(const std::string& name);

// The device's default configuration by Quorl's fixed rule:
// 32-bit float if the device offers it, else 16-bit integer, else the first
// format it offers (which the capture then refuses); 2 channels, or the
// nearest count it offers; 48000 Hz, or the nearest rate it offers. Each
// choice is made within what the earlier ones left. The error is ALSA's text.
Result<Config> default_config(snd_pcm_t* pcm);

// Installs the configuration with periods of `period_frames` (or near) and
// room for `buffer_periods` of them, and starts the stream; the device is
// ready for the reader once a period is there. Returns the period that was
// installed. The error is ALSA's text.
Result<std::size_t> configure_and_start(snd_pcm_t* pcm, const Config& config,
                                        std::size_t period_frames, std::size_t buffer_periods);

// From now on the running device is ready for the reader only once
// `frames` are there. The error is ALSA's text.
Status ready_after(snd_pcm_t* pcm, std::size_t frames);

// The rule itself, on what a device offers.
std::optional<snd_pcm_format_t> choose_format(std::span<const snd_pcm_format_t> offered);
std::uint16_t choose_channels(unsigned min, unsigned max);
std::uint32_t choose_rate(unsigned min, unsigned max, bool offers_48000);

// 32-bit float and 16-bit integer (native byte order) are the formats the
// conversion takes.
bool is_accepted(snd_pcm_format_t format);

// The short name used in the log and in "Unsupported sample format: {}":
// "F32", "I16", "U8", ...; ALSA's own name for formats without one.
std::string format_name(snd_pcm_format_t format);

}  // namespace quorl::audio::capture::device
