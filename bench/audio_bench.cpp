// What the capture's conversion costs: one second of microphone audio,
// delivered as the capture thread delivers it (10 ms periods), converted to
// 16 kHz mono 16-bit PCM.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/convert.hpp"

namespace {

using quorl::audio::capture::convert_to_16khz_mono_f32;
using quorl::audio::capture::convert_to_16khz_mono_i16;

template <class Sample>
std::vector<Sample> one_second(std::uint32_t rate, std::uint16_t channels) {
  std::vector<Sample> samples;
  for (std::uint32_t j = 0; j < rate; ++j) {
    const double value = 0.5 * std::sin(2 * M_PI * 440 * j / rate);
    for (std::uint16_t c = 0; c < channels; ++c) {
      if constexpr (std::is_same_v<Sample, float>) {
        samples.push_back(static_cast<float>(value));
      } else {
        samples.push_back(static_cast<std::int16_t>(value * 32767));
      }
    }
  }
  return samples;
}

// state.range(0): rate, state.range(1): channels. One iteration is one
// second of audio in 100 periods.
template <class Sample>
void BM_ConvertOneSecond(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  const auto samples = one_second<Sample>(rate, channels);
  const std::size_t period = rate / 100 * channels;
  for (auto _ : state) {
    for (std::size_t at = 0; at + period <= samples.size(); at += period) {
      const auto span = std::span(samples).subspan(at, period);
      if constexpr (std::is_same_v<Sample, float>) {
        benchmark::DoNotOptimize(convert_to_16khz_mono_f32(span, channels, rate));
      } else {
        benchmark::DoNotOptimize(convert_to_16khz_mono_i16(span, channels, rate));
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rate);
}
BENCHMARK(BM_ConvertOneSecond<float>)->Args({48000, 2})->Args({44100, 2})->Args({48000, 1});
BENCHMARK(BM_ConvertOneSecond<std::int16_t>)->Args({48000, 2});

}  // namespace

BENCHMARK_MAIN();
