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

// The frequency of a tone in 16 kHz audio, from the length of its loud
// cycles (rising zero crossing to rising zero crossing, placed between
// samples); 0 when the loud cycles add up to less than a second. On a busy
// machine the player feeding the sink falls behind now and then and the
// sink fills the hole with silence: counting crossings over the tone's
// whole span then read 427-432 Hz for a 440 Hz tone. A cycle that holds a
// hole (a run of quiet samples longer than a quarter of it) is left out,
// so what is measured is the pitch the capture delivers, which a wrong
// rate conversion would still move.
inline double tone_frequency(const std::vector<std::int16_t>& samples, int threshold) {
  std::vector<double> rising;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const double before = samples[i - 1];
      const double after = samples[i];
      rising.push_back(static_cast<double>(i - 1) + -before / (after - before));
    }
  }
  double cycles_length = 0.0;
  std::size_t cycles = 0;
  for (std::size_t k = 1; k < rising.size(); ++k) {
    const auto from = static_cast<std::size_t>(rising[k - 1]) + 1;
    const auto to = static_cast<std::size_t>(rising[k]) + 1;
    const double length = rising[k] - rising[k - 1];
    bool high = false;
    bool low = false;
    std::size_t quiet = 0;
    std::size_t longest_quiet = 0;
    for (std::size_t i = from; i < to; ++i) {
      high = high || samples[i] > threshold;
      low = low || samples[i] < -threshold;
      quiet = std::abs(samples[i]) > threshold ? 0 : quiet + 1;
      longest_quiet = std::max(longest_quiet, quiet);
    }
    if (!high || !low || static_cast<double>(longest_quiet) > length / 4) continue;
    cycles_length += length;
    ++cycles;
  }
  if (cycles == 0 || cycles_length < 16000.0) return 0.0;
  return static_cast<double>(cycles) * 16000.0 / cycles_length;
}

}  // namespace quorl::test
