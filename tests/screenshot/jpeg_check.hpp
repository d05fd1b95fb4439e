#pragma once
// Reads JPEG files back with libjpeg, the decoder a receiver would use, and
// tells which quality setting produced them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quorl::screenshot::test {

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  std::vector<uint8_t> rgb;
  // The luminance quantisation table as stored in the file.
  std::array<uint16_t, 64> luma_table{};

  // The mean of each channel over a square of the given half-size.
  std::array<double, 3> mean_around(uint32_t x, uint32_t y, uint32_t radius) const;
};

Result<Decoded> decode(const std::vector<uint8_t>& jpeg);

// The quality (1 to 100) whose standard luminance table the file carries.
std::optional<int> quality_of(const Decoded& image);

}  // namespace quorl::screenshot::test
