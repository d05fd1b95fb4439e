// Built with -ffp-contract=off (see CMakeLists.txt): every multiply and add
// below must round on its own.
#include "audio/convert.hpp"

#include <cmath>
#include <limits>

namespace quorl::audio::capture {
namespace {

// Float to 16-bit the way a saturating cast does it: NaN gives 0, values
// beyond the range stick to its ends, everything else truncates toward zero.
std::int16_t saturate_to_i16(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
  if (value <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
  return static_cast<std::int16_t>(value);
}

// A NaN stays NaN here (it compares false both ways) and becomes 0 above.
float clamp_unit(float value) {
  if (value < -1.0f) return -1.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

std::string to_pcm_bytes(const std::vector<float>& mono16k) {
  std::string bytes;
  bytes.resize(mono16k.size() * 2);
  std::size_t at = 0;
  for (float value : mono16k) {
    const auto sample = static_cast<std::uint16_t>(saturate_to_i16(clamp_unit(value) * 32767.0f));
    bytes[at++] = static_cast<char>(sample & 0xff);
    bytes[at++] = static_cast<char>(sample >> 8);
  }
  return bytes;
}

// Averages whole frames to mono; `scale` maps one sample to [-1, 1].
template <class Sample, class Scale>
std::string convert(std::span<const Sample> samples, std::uint16_t channels, std::uint32_t rate,
                    Scale scale) {
  if (channels == 0 || samples.empty() || rate == 0) return {};
  const std::size_t frames = samples.size() / channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono;
  mono.reserve(frames);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += scale(samples[frame * channels + c]);
    mono.push_back(sum / divisor);
  }
  return to_pcm_bytes(resample(mono, rate));
}

}  // namespace

std::vector<float> resample(std::span<const float> input, std::uint32_t rate) {
  if (rate == 0) return {};
  if (rate == kTargetRate || input.empty()) return {input.begin(), input.end()};
  const double ratio = static_cast<double>(rate) / static_cast<double>(kTargetRate);
  const double length = std::ceil(static_cast<double>(input.size()) / ratio);
  // ratio is positive and finite, so length is a finite count no larger
  // than 16000 times the input.
  const auto n = static_cast<std::size_t>(length);
  std::vector<float> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) * ratio;
    const auto idx = static_cast<std::size_t>(pos);
    if (idx + 1 < input.size()) {
      const double frac = pos - static_cast<double>(idx);
      const double value = frac * static_cast<double>(input[idx + 1]) +
                           (1.0 - frac) * static_cast<double>(input[idx]);
      out.push_back(static_cast<float>(value));
    } else if (idx < input.size()) {
      out.push_back(input[idx]);
    } else {
      out.push_back(0.0f);
    }
  }
  return out;
}

std::string convert_to_16khz_mono_f32(std::span<const float> samples, std::uint16_t channels,
                                      std::uint32_t rate) {
  return convert(samples, channels, rate, [](float s) { return s; });
}

std::string convert_to_16khz_mono_i16(std::span<const std::int16_t> samples, std::uint16_t channels,
                                      std::uint32_t rate) {
  constexpr float kScale = 1.0f / 32768.0f;
  return convert(samples, channels, rate,
                 [](std::int16_t s) { return static_cast<float>(s) * kScale; });
}

}  // namespace quorl::audio::capture
