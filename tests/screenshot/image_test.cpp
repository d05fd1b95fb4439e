// The image steps of the screenshot on known pixels: the fitted size, the
// triangle filter, the RGB conversion and the JPEG with its quality retry,
// every file read back with libjpeg.
#include <random>

#include <gtest/gtest.h>

#include "jpeg_check.hpp"
#include "screenshot/screenshot.hpp"

namespace quorl::screenshot {
namespace {

using test::decode;
using test::quality_of;

// Every pixel is opaque, with alpha 255.
RgbaImage solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbaImage image{width, height, {}};
  image.pixels.resize(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = 255;
  }
  return image;
}

// Every byte is random, alpha included, and a fixed seed makes each run produce the same picture,
// which compresses poorly.
RgbaImage noise(uint32_t width, uint32_t height, uint32_t seed) {
  RgbaImage image{width, height, {}};
  image.pixels.resize(std::size_t{width} * height * 4);
  std::mt19937 random(seed);
  for (auto& byte : image.pixels) byte = static_cast<uint8_t>(random());
  return image;
}

struct FitCase {
  Size in;
  Size out;
};

// The longer side becomes 1920 and the other is scaled and rounded half up: 3840x1001 gives 1001 /
// 2 = 500.5, which becomes 501; a side that would round to 0 is kept at 1, and 0x0 stays 0x0.
TEST(FitWithin, KeepsTheAspectRatioAndRoundsToTheNearestPixel) {
  const FitCase cases[] = {
      {{3840, 2160}, {1920, 1080}},  // 4K halves
      {{1920, 1200}, {1920, 1200}},  // fits already
      {{1920, 1920}, {1920, 1920}}, {{2560, 2560}, {1920, 1920}},
      {{2160, 3840}, {1080, 1920}},                             // portrait
      {{2000, 1999}, {1920, 1919}},                             // 1919.04
      {{3840, 1001}, {1920, 501}},                              // 500.5 rounds up
      {{3840, 1003}, {1920, 502}},                              // 501.5 rounds up
      {{5120, 1441}, {1920, 540}},                              // 540.375 rounds down
      {{1921, 1}, {1920, 1}},       {{100000, 10}, {1920, 1}},  // 0.19 would be no pixel at all
      {{10, 100000}, {1, 1920}},    {{0, 0}, {0, 0}},
  };
  for (const auto& c : cases) {
    Size got = fit_within(c.in, 1920);
    EXPECT_EQ(got, c.out) << c.in.width << "x" << c.in.height << " gave " << got.width << "x"
                          << got.height;
  }
}

TEST(ToRgb, DropsAlphaAndKeepsTheChannelOrder) {
  // Both alpha values, 4 and 0, are dropped alike.
  RgbaImage image{2, 1, {1, 2, 3, 4, 250, 251, 252, 0}};
  RgbImage rgb = to_rgb(image);
  EXPECT_EQ(rgb.width, 2u);
  EXPECT_EQ(rgb.height, 1u);
  EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{1, 2, 3, 250, 251, 252}));
}

TEST(DownscaleToFit, AnImageThatFitsIsLeftAlone) {
  RgbImage image = to_rgb(noise(1920, 1200, 7));
  auto out = downscale_to_fit(image, 1920);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->width, 1920u);
  EXPECT_EQ(out->height, 1200u);
  // An image that already fits must come back byte for byte.
  EXPECT_EQ(out->pixels, image.pixels);
}

TEST(DownscaleToFit, HalvesA4kImageAndBlendsAcrossEdges) {
  // Left half red, right half blue; the edge falls on an even column, where
  // a box or nearest filter would keep it sharp and a triangle blends it.
  RgbaImage image = solid(3840, 2160, 255, 0, 0);
  for (uint32_t row = 0; row < image.height; ++row) {
    for (uint32_t col = 1920; col < image.width; ++col) {
      uint8_t* p = image.pixels.data() + (std::size_t{row} * image.width + col) * 4;
      p[0] = 0;
      p[2] = 255;
    }
  }
  auto out = downscale_to_fit(to_rgb(image), 1920);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->width, 1920u);
  ASSERT_EQ(out->height, 1080u);
  auto at = [&](uint32_t col, uint32_t row) {
    const uint8_t* p = out->pixels.data() + (std::size_t{row} * out->width + col) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Far from the edge the colours stay pure.
  EXPECT_EQ(at(10, 540), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(at(1900, 540), (std::array<int, 3>{0, 0, 255}));
  auto left = at(959, 540);
  auto right = at(960, 540);
  // Each side of the edge must be mostly its own colour with some of the other blended in.
  EXPECT_GT(left[0], 128);
  EXPECT_LT(left[0], 255);
  EXPECT_GT(left[2], 0);
  EXPECT_GT(right[2], 128);
  EXPECT_LT(right[2], 255);
  EXPECT_GT(right[0], 0);
}

TEST(EncodeJpeg, DecodesBackToTheSameSizeAndColours) {
  auto jpeg = encode_jpeg(to_rgb(solid(640, 480, 200, 40, 90)), 80);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto decoded = decode(*jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->height, 480u);
  EXPECT_EQ(decoded->components, 3);
  EXPECT_EQ(quality_of(*decoded), 80);
  // The mean over a 41x41 square at the centre, compared with a tolerance of 4 for JPEG loss.
  auto mean = decoded->mean_around(320, 240, 20);
  EXPECT_NEAR(mean[0], 200, 4);
  EXPECT_NEAR(mean[1], 40, 4);
  EXPECT_NEAR(mean[2], 90, 4);
}

TEST(EncodeJpeg, AnEmptyImageFailsWithTheEncodersText) {
  // A default RgbImage has no pixels; any non-empty error text is accepted.
  auto jpeg = encode_jpeg(RgbImage{}, 80);
  ASSERT_FALSE(jpeg.has_value());
  EXPECT_FALSE(jpeg.error().empty());

  auto screenshot = encode_screenshot(RgbaImage{});
  ASSERT_FALSE(screenshot.has_value());
  EXPECT_TRUE(screenshot.error().starts_with("JPEG encode failed: ")) << screenshot.error();

  // The header says 10x10, which needs 400 bytes, but only 10 are given; this must also fail as an
  // encode error.
  RgbaImage short_data{10, 10, std::vector<uint8_t>(10)};
  screenshot = encode_screenshot(short_data);
  ASSERT_FALSE(screenshot.has_value());
  EXPECT_TRUE(screenshot.error().starts_with("JPEG encode failed: ")) << screenshot.error();
}

struct ScreenCase {
  Size screen;
  Size jpeg;
};

TEST(EncodeScreenshot, FitsEveryScreenSizeInto1920Square) {
  const ScreenCase cases[] = {
      {{3840, 2160}, {1920, 1080}},
      {{1920, 1200}, {1920, 1200}},
      {{2560, 2560}, {1920, 1920}},
  };
  for (const auto& c : cases) {
    auto jpeg = encode_screenshot(solid(c.screen.width, c.screen.height, 30, 120, 220));
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
    // A solid colour stays far below 512000 bytes at quality 80, so no retry happens.
    EXPECT_LE(jpeg->size(), 512000u);
    auto decoded = decode(*jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->width, c.jpeg.width) << c.screen.width << "x" << c.screen.height;
    EXPECT_EQ(decoded->height, c.jpeg.height) << c.screen.width << "x" << c.screen.height;
    EXPECT_EQ(quality_of(*decoded), 80);
  }
}

TEST(EncodeScreenshot, ReencodesAtSixtyOnlyWhenOverTheByteLimit) {
  // The limit set to the quality-80 size exactly, then one byte below it.
  RgbaImage image = noise(400, 300, 11);
  auto at80 = encode_jpeg(to_rgb(image), 80);
  ASSERT_TRUE(at80.has_value()) << at80.error();

  EncodeLimits limits;
  // A limit equal to the quality-80 size must keep that encoding, so only a size strictly above
  // the limit triggers the retry.
  limits.max_bytes = at80->size();
  auto kept = encode_screenshot(image, limits);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // Byte equality also shows that encoding the same image twice gives the same bytes.
  EXPECT_EQ(*kept, *at80);

  limits.max_bytes = at80->size() - 1;
  auto again = encode_screenshot(image, limits);
  ASSERT_TRUE(again.has_value()) << again.error();
  auto decoded = decode(*again);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // One byte over the limit gives a re-encode at quality 60.
  EXPECT_EQ(quality_of(*decoded), 60);
  EXPECT_LT(again->size(), at80->size());
}

TEST(EncodeScreenshot, ANoisyScreenIsSentAtSixtyWhateverItsSize) {
  auto jpeg = encode_screenshot(noise(1920, 1080, 3));
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  auto decoded = decode(*jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // Quality 60 shows the quality-80 encoding went over the limit; the result is returned even
  // though it is still above 512000 bytes, so there is no further step down and no failure.
  EXPECT_EQ(quality_of(*decoded), 60);
  EXPECT_EQ(decoded->width, 1920u);
  // Noise stays large even at 60: no second bound applies.
  EXPECT_GT(jpeg->size(), 512000u);
}

}  // namespace
}  // namespace quorl::screenshot
