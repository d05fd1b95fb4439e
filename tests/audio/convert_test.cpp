#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "audio/convert.hpp"
#include "tone.hpp"

namespace quorl::audio::capture {
namespace {

std::vector<std::int16_t> samples_of(const std::string& bytes) {
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

std::vector<std::int16_t> f32(const std::vector<float>& in, std::uint16_t channels,
                              std::uint32_t rate) {
  return samples_of(convert_to_16khz_mono_f32(in, channels, rate));
}

std::vector<std::int16_t> i16(const std::vector<std::int16_t>& in, std::uint16_t channels,
                              std::uint32_t rate) {
  return samples_of(convert_to_16khz_mono_i16(in, channels, rate));
}

TEST(Convert, WritesLittleEndianSixteenBitSamples) {
  const std::string bytes = convert_to_16khz_mono_f32(std::vector<float>{0.5f, -1.0f}, 1, 16000);
  ASSERT_EQ(bytes.size(), 4u);
  // 16383 = 0x3fff, -32767 = 0x8001.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0xff);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 0x3f);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[2]), 0x01);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[3]), 0x80);
}

TEST(Convert, PassThroughAtSixteenKilohertzOnlyClampsScalesAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(f32({0.5f, -0.5f, 1.0f, -1.0f, 2.0f, -2.0f, 0.0f, nan, inf, -inf}, 1, 16000),
            (std::vector<std::int16_t>{16383, -16383, 32767, -32767, 32767, -32767, 0, 0, 32767,
                                       -32767}));
}

TEST(Convert, FortyEightKilohertzStereoTakesTheMeanOfEveryThirdFrame) {
  // 480 frames: left k/512, right -k/2048, so the mean of frame j is
  // 3j/4096 exactly.
  std::vector<float> in;
  for (int j = 0; j < 480; ++j) {
    in.push_back(static_cast<float>(j) / 512.0f);
    in.push_back(-static_cast<float>(j) / 2048.0f);
  }
  const auto out = f32(in, 2, 48000);
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const float mean = 3.0f * static_cast<float>(3 * k) / 4096.0f;
    EXPECT_EQ(out[k], static_cast<std::int16_t>(std::min(mean, 1.0f) * 32767.0f)) << k;
  }
}

TEST(Convert, FortyFourKilohertzInterpolatesBetweenNeighbours) {
  // A linear ramp stays linear under two-point interpolation, so output k
  // must be the ramp at position k * 44100 / 16000 (within one step of the
  // truncation); the nearest input sample alone would be off by up to half
  // a ramp step (16 units here).
  for (const std::size_t frames : {441u, 1024u}) {
    std::vector<float> ramp;
    for (std::size_t j = 0; j < frames; ++j) ramp.push_back(static_cast<float>(j) / 1024.0f);
    const auto out = f32(ramp, 1, 44100);
    ASSERT_EQ(out.size(), frames == 441 ? 160u : 372u);
    for (std::size_t k = 0; k < out.size(); ++k) {
      const double pos = static_cast<double>(k) * 2.75625;
      const double expected = std::min(pos, static_cast<double>(frames - 1)) / 1024.0 * 32767.0;
      EXPECT_NEAR(out[k], expected, 1.0) << frames << " frames, sample " << k;
    }
  }
}

TEST(Convert, EightKilohertzDoublesAndRepeatsTheLastSample) {
  EXPECT_EQ(f32({0.0f, 0.5f, -0.5f, 0.25f}, 1, 8000),
            (std::vector<std::int16_t>{0, 8191, 16383, 0, -16383, -4095, 8191, 8191}));
}

TEST(Convert, OutputLengthIsTheCeilingOfFramesOverTheRatio) {
  struct Case {
    std::uint32_t rate;
    std::size_t frames;
    std::size_t samples;
  };
  for (const Case c :
       {Case{48000, 480, 160}, Case{44100, 441, 160}, Case{44100, 1024, 372}, Case{8000, 4, 8},
        Case{16000, 7, 7}, Case{22050, 220, 160}, Case{11025, 110, 160}, Case{96000, 960, 160},
        Case{384000, 9600, 400}, Case{48000, 1, 1}, Case{48000, 2, 1}, Case{48000, 4, 2}}) {
    const std::vector<float> in(c.frames, 0.25f);
    EXPECT_EQ(convert_to_16khz_mono_f32(in, 1, c.rate).size(), 2 * c.samples)
        << c.rate << " Hz, " << c.frames << " frames";
  }
}

TEST(Convert, SixteenBitInputScalesByOneOver32768) {
  EXPECT_EQ(i16({32767, -32768, 16384, 1, -1, 0}, 1, 16000),
            (std::vector<std::int16_t>{32766, -32767, 16383, 0, 0, 0}));
  // Stereo: the scaled samples are averaged.
  EXPECT_EQ(i16({32767, -32768, 16384, 16384, 8192, -8192}, 2, 16000),
            (std::vector<std::int16_t>{0, 16383, 0}));
}

TEST(Convert, IncompleteTrailingFrameIsIgnored) {
  const std::vector<float> odd{0.5f, 0.25f, -0.5f, -0.25f, 0.9f};
  EXPECT_EQ(convert_to_16khz_mono_f32(odd, 2, 48000),
            convert_to_16khz_mono_f32(std::span(odd).first(4), 2, 48000));
  EXPECT_EQ(f32(odd, 2, 16000), (std::vector<std::int16_t>{12287, -12287}));
  const std::vector<std::int16_t> odd16{100, 300, 5};
  EXPECT_EQ(i16(odd16, 2, 16000), i16({100, 300}, 2, 16000));
}

TEST(Convert, NothingComesOfNoChannelsNoFramesOrNoRate) {
  const std::vector<float> some{0.5f, 0.5f, 0.5f, 0.5f};
  EXPECT_TRUE(convert_to_16khz_mono_f32(some, 0, 48000).empty());
  EXPECT_TRUE(convert_to_16khz_mono_f32({}, 2, 48000).empty());
  EXPECT_TRUE(convert_to_16khz_mono_f32(std::span(some).first(1), 2, 48000).empty());
  EXPECT_TRUE(convert_to_16khz_mono_f32(some, 1, 0).empty());
  EXPECT_TRUE(convert_to_16khz_mono_i16(std::vector<std::int16_t>{1, 2}, 0, 16000).empty());
  EXPECT_TRUE(convert_to_16khz_mono_i16({}, 1, 16000).empty());
  EXPECT_TRUE(convert_to_16khz_mono_i16(std::vector<std::int16_t>{1, 2}, 1, 0).empty());
  EXPECT_TRUE(resample(some, 0).empty());
}

TEST(Convert, NaNBecomesSilenceWithoutSpreadingToOtherFrames) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN in one channel makes its frame's mean NaN, which comes out as 0.
  EXPECT_EQ(f32({nan, 0.5f, 0.5f, 0.5f}, 2, 16000), (std::vector<std::int16_t>{0, 16383}));
  // Interpolating with a NaN neighbour gives NaN (so 0) wherever that
  // neighbour takes part, even with weight 0, and nowhere else.
  EXPECT_EQ(f32({0.5f, nan, 0.5f, 0.5f}, 1, 8000),
            (std::vector<std::int16_t>{0, 0, 0, 0, 16383, 16383, 16383, 16383}));
}

TEST(Resample, KeepsSixteenKilohertzAndInterpolatesOtherRates) {
  const std::vector<float> in{0.1f, 0.2f, 0.3f};
  EXPECT_EQ(resample(in, 16000), in);
  EXPECT_TRUE(resample({}, 44100).empty());
  // 32 kHz keeps every other sample; 8 kHz puts midpoints between them.
  EXPECT_EQ(resample(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}, 32000),
            (std::vector<float>{1.0f, 3.0f}));
  EXPECT_EQ(resample(std::vector<float>{1.0f, 2.0f}, 8000),
            (std::vector<float>{1.0f, 1.5f, 2.0f, 2.0f}));
}

// The pitch the tests read off a recorded tone, through the capture's own
// conversion of the sink's 48 kHz stereo: holes of silence where the player
// fell behind (as on a busy machine) leave it alone, a wrong rate moves it.
TEST(TonePitch, HolesOfSilenceLeaveItAloneAndAWrongRateMovesIt) {
  struct Case {
    const char* name;
    std::uint32_t told_rate;                       // the rate the conversion is given
    std::vector<std::pair<double, double>> holes;  // silent stretches, in seconds
    double seconds;                                // of tone
    double hz;                                     // read back (0: too short to tell)
  } cases[] = {
      {"whole", 48000, {}, 3.0, 440.0},
      {"holes of 40 and 30 ms", 48000, {{1.0, 1.04}, {2.0, 2.03}}, 3.0, 440.0},
      {"a hole of a fifth of a second", 48000, {{0.5, 0.7}}, 3.0, 440.0},
      {"taken for 44.1 kHz", 44100, {}, 3.0, 440.0 * 44100 / 48000},
      {"taken for 44.1 kHz, with a hole", 44100, {{1.0, 1.04}}, 3.0, 440.0 * 44100 / 48000},
      {"under a second", 48000, {}, 0.9, 0.0},
  };
  for (const auto& c : cases) {
    std::vector<float> in(48000 / 2 * 2, 0.0f);  // half a second of silence first
    double phase = 0.0;
    const auto frames = static_cast<std::size_t>(c.seconds * 48000);
    for (std::size_t i = 0; i < frames; ++i) {
      const double at = static_cast<double>(i) / 48000;
      const bool hole = std::any_of(c.holes.begin(), c.holes.end(),
                                    [&](const auto& h) { return at >= h.first && at < h.second; });
      const float value = hole ? 0.0f : static_cast<float>(0.5 * std::sin(phase));
      if (!hole) phase += 2 * M_PI * 440.0 / 48000;
      in.push_back(value);
      in.push_back(value);
    }
    in.resize(in.size() + 48000, 0.0f);
    const double hz = test::tone_frequency(f32(in, 2, c.told_rate), 4000);
    EXPECT_NEAR(hz, c.hz, 0.5) << c.name;
  }
}

}  // namespace
}  // namespace quorl::audio::capture
