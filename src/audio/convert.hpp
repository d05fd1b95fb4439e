#pragma once
// Conversion of one buffer of microphone samples to the gateway's format:
// 16 kHz, mono, signed 16-bit little-endian PCM.
//
// Each buffer is converted on its own: frames are averaged to mono, the mono
// values are resampled by two-point linear interpolation starting afresh at
// the buffer's first frame, and each value is clamped to [-1, 1], scaled by
// 32767 and truncated toward zero. Nothing carries over from one buffer to
// the next, so a buffer of F frames at rate R always gives ceil(F / (R /
// 16000)) samples. The arithmetic (32-bit sums, 64-bit interpolation) is
// fixed bit for bit; convert.cpp is compiled without floating-point
// contraction so that no compiler fuses it into different roundings.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorl::audio::capture {

inline constexpr std::uint32_t kTargetRate = 16000;

// Interleaved 32-bit float samples to PCM bytes. Empty when the channel
// count or the rate is 0 or no whole frame is present; a trailing
// incomplete frame is ignored. A NaN sample comes out as 0.
std::string convert_to_16khz_mono_f32(std::span<const float> samples, std::uint16_t channels,
                                      std::uint32_t rate);

// The same for interleaved 16-bit samples, each first scaled by 1/32768 (so
// 32767 comes out as 32766 and -32768 as -32767).
std::string convert_to_16khz_mono_i16(std::span<const std::int16_t> samples, std::uint16_t channels,
                                      std::uint32_t rate);

// Mono samples at `rate` to mono samples at 16000 Hz. A copy at 16000 Hz;
// empty for empty input or a rate of 0.
std::vector<float> resample(std::span<const float> input, std::uint32_t rate);

}  // namespace quorl::audio::capture
