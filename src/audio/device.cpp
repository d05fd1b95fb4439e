/*
 * Wraps ALSA's C interface for the capture thread. open_capture opens a named PCM. default_config
 * narrows a fresh interleaved parameter space by format, then channels, then rate, and returns
 * only the chosen Config without installing it. configure_and_start builds another fresh space,
 * installs that Config with a period and buffer size, and starts the stream. Negative ALSA codes
 * become their text, and parameter blocks are freed by their owners on every return path.
 */
#include "audio/device.hpp"
#include "core/c_ptr.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quorl::audio::capture::device {
namespace {

using HwParams = CPtr<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;
using SwParams = CPtr<snd_pcm_sw_params_t, snd_pcm_sw_params_free>;

std::unexpected<std::string> alsa_fail(int error) {
  return fail(snd_strerror(error));
}

// The whole configuration space of the device, for interleaved reads.
Result<HwParams> interleaved_space(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (const int err = snd_pcm_hw_params_malloc(&raw); err < 0) return alsa_fail(err);
  // Owned from here on, so each early return below frees the block.
  HwParams params(raw);
  if (const int err = snd_pcm_hw_params_any(pcm, raw); err < 0) return alsa_fail(err);
  // Access is fixed to interleaved before anything is queried, so the formats, channels and rates
  // read later are only those usable with interleaved reads.
  if (const int err = snd_pcm_hw_params_set_access(pcm, raw, SND_PCM_ACCESS_RW_INTERLEAVED);
      err < 0) {
    return alsa_fail(err);
  }
  return params;
}

}  // namespace

std::vector<std::string> list_input_devices() {
  std::vector<std::string> names;
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return names;
  for (void** hint = hints; *hint != nullptr; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    // No direction given means both.
    char* direction = snd_device_name_get_hint(*hint, "IOID");
    if (name != nullptr && (direction == nullptr || std::strcmp(direction, "Input") == 0)) {
      names.emplace_back(name);
    }
    // Both hint strings are allocated by ALSA and must be freed; free on a null pointer does
    // nothing.
    std::free(name);
    std::free(direction);
  }
  snd_device_name_free_hint(hints);
  return names;
}

Result<Pcm> open_capture(const std::string& name) {
  snd_pcm_t* raw = nullptr;
  const int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (err < 0) return alsa_fail(err);
  return Pcm(raw);
}

std::optional<snd_pcm_format_t> choose_format(std::span<const snd_pcm_format_t> offered) {
  // The preference follows this order, not the order offered: {S32, S16, FLOAT} gives FLOAT, {S32,
  // S16} gives S16, and {S24} gives S24, which is_accepted then refuses; an empty list gives
  // nothing.
  for (const auto preferred : {SND_PCM_FORMAT_FLOAT, SND_PCM_FORMAT_S16}) {
    if (std::find(offered.begin(), offered.end(), preferred) != offered.end()) return preferred;
  }
  if (offered.empty()) return std::nullopt;
  return offered.front();
}

std::uint16_t choose_channels(unsigned min, unsigned max) {
  // Clamping 2 into [min(min, max), max] keeps std::clamp's precondition even when min exceeds
  // max: 1..8 gives 2, 1..1 gives 1, 4..8 gives 4, and 0..0 gives 0, which default_config refuses.
  const unsigned chosen = std::clamp(2u, std::min(min, max), max);
  return static_cast<std::uint16_t>(std::min<unsigned>(chosen, UINT16_MAX));
}

std::uint32_t choose_rate(unsigned min, unsigned max, bool offers_48000) {
  if (offers_48000) return 48000;
  return std::clamp(48000u, std::min(min, max), max);
}

bool is_accepted(snd_pcm_format_t format) {
  return format == SND_PCM_FORMAT_FLOAT || format == SND_PCM_FORMAT_S16;
}

std::string format_name(snd_pcm_format_t format) {
  switch (format) {
    case SND_PCM_FORMAT_FLOAT:
      return "F32";
    case SND_PCM_FORMAT_FLOAT64:
      return "F64";
    case SND_PCM_FORMAT_S8:
      return "I8";
    case SND_PCM_FORMAT_S16:
      return "I16";
    case SND_PCM_FORMAT_S32:
      return "I32";
    case SND_PCM_FORMAT_U8:
      return "U8";
    case SND_PCM_FORMAT_U16:
      return "U16";
    case SND_PCM_FORMAT_U32:
      return "U32";
    default: {
      const char* name = snd_pcm_format_name(format);
      return name != nullptr ? name : "Unknown";
    }
  }
}

Result<Config> default_config(snd_pcm_t* pcm) {
  auto space = interleaved_space(pcm);
  if (!space) return std::unexpected(space.error());
  snd_pcm_hw_params_t* hw = space->get();

  std::vector<snd_pcm_format_t> offered;
  // Formats are tested in enum order, so the fallback first format is the lowest value offered;
  // the test returns 0 for a format the space allows.
  for (int f = 0; f <= SND_PCM_FORMAT_LAST; ++f) {
    const auto format = static_cast<snd_pcm_format_t>(f);
    if (snd_pcm_hw_params_test_format(pcm, hw, format) == 0) offered.push_back(format);
  }
  const auto format = choose_format(offered);
  if (!format) return fail("the device offers no sample format");
  // The format is set before the channel range is read, so that range, and the rate range after
  // it, only cover what this format leaves.
  if (const int err = snd_pcm_hw_params_set_format(pcm, hw, *format); err < 0) {
    return alsa_fail(err);
  }

  unsigned min_channels = 0;
  unsigned max_channels = 0;
  snd_pcm_hw_params_get_channels_min(hw, &min_channels);
  snd_pcm_hw_params_get_channels_max(hw, &max_channels);
  unsigned channels = choose_channels(min_channels, max_channels);
  // ALSA may move channels to the nearest count it allows, and the moved value is the one
  // returned.
  if (const int err = snd_pcm_hw_params_set_channels_near(pcm, hw, &channels); err < 0) {
    return alsa_fail(err);
  }

  const bool offers_48000 = snd_pcm_hw_params_test_rate(pcm, hw, 48000, 0) == 0;
  unsigned min_rate = 0;
  unsigned max_rate = 0;
  int dir = 0;
  snd_pcm_hw_params_get_rate_min(hw, &min_rate, &dir);
  snd_pcm_hw_params_get_rate_max(hw, &max_rate, &dir);
  unsigned rate = choose_rate(min_rate, max_rate, offers_48000);
  dir = 0;
  if (const int err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir); err < 0) {
    return alsa_fail(err);
  }

  // This space is never installed and is freed on return; only the chosen values leave here.
  if (channels == 0 || channels > UINT16_MAX) return fail("the device offers no channel count");
  return Config{rate, static_cast<std::uint16_t>(channels), *format};
}

Result<std::size_t> configure_and_start(snd_pcm_t* pcm, const Config& config,
                                        std::size_t period_frames, std::size_t buffer_periods) {
  auto space = interleaved_space(pcm);
  if (!space) return std::unexpected(space.error());
  snd_pcm_hw_params_t* hw = space->get();
  if (const int err = snd_pcm_hw_params_set_format(pcm, hw, config.format); err < 0) {
    return alsa_fail(err);
  }
  if (const int err = snd_pcm_hw_params_set_channels(pcm, hw, config.channels); err < 0) {
    return alsa_fail(err);
  }
  if (const int err = snd_pcm_hw_params_set_rate(pcm, hw, config.rate, 0); err < 0) {
    return alsa_fail(err);
  }
  // The period may be rounded to what the device allows, and the buffer is asked for in multiples
  // of the rounded period: 480 frames rounded to 512 with 4 periods asks for 2048.
  snd_pcm_uframes_t period = period_frames;
  int dir = 0;
  if (const int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); err < 0) {
    return alsa_fail(err);
  }
  snd_pcm_uframes_t buffer = period * buffer_periods;
  if (const int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) {
    return alsa_fail(err);
  }
  if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) return alsa_fail(err);
  // The installed period can differ from the request; it is read back because it sets the wake-up
  // threshold and is returned.
  snd_pcm_hw_params_get_period_size(hw, &period, &dir);

  // The threshold is set before the start, so even the first wake-up waits for one whole period.
  if (auto ready = ready_after(pcm, period); !ready) return std::unexpected(ready.error());
  if (const int err = snd_pcm_start(pcm); err < 0) return alsa_fail(err);
  return static_cast<std::size_t>(period);
}

Status ready_after(snd_pcm_t* pcm, std::size_t frames) {
  snd_pcm_sw_params_t* raw_sw = nullptr;
  if (const int err = snd_pcm_sw_params_malloc(&raw_sw); err < 0) return alsa_fail(err);
  SwParams sw(raw_sw);
  // Starting from the current software settings means only the wake-up threshold changes.
  if (const int err = snd_pcm_sw_params_current(pcm, raw_sw); err < 0) return alsa_fail(err);
  if (const int err = snd_pcm_sw_params_set_avail_min(pcm, raw_sw, frames); err < 0) {
    return alsa_fail(err);
  }
  if (const int err = snd_pcm_sw_params(pcm, raw_sw); err < 0) return alsa_fail(err);
  return {};
}

}  // namespace quorl::audio::capture::device
