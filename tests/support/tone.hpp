#pragma once
// Reads recorded 16 kHz mono 16-bit little-endian PCM back as samples and
// measures the frequency of a tone in it, for tests that play a tone into
// the microphone.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace quorl::test {

// Appends the samples of one chunk (a trailing odd byte is ignored).
inline void append_samples(std::vector<std::int16_t>& out, std::string_view pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(pcm[i]);
    const auto hi = static_cast<std::uint8_t>(pcm[i + 1]);
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
}

// Rising zero crossings per second over the loud part (samples above
// `threshold`) of 16 kHz audio; 0 when less than a second is loud.
inline double tone_frequency(const std::vector<std::int16_t>& samples, int threshold) {
  std::size_t first = samples.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last || last - first < 16000) return 0.0;
  // Leave the edges of the tone alone.
  const std::size_t begin = first + 1600;
  const std::size_t end = last - 1600;
  int crossings = 0;
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
  }
  return crossings * 16000.0 / static_cast<double>(end - begin);
}

}  // namespace quorl::test
