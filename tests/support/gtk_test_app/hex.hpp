#pragma once
// Hex form of the texts that cross the test app's line protocol, so that any
// bytes (line feeds included) survive it.
#include <string>
#include <string_view>

namespace quorl::test::hex {

inline std::string encode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string decode(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

}  // namespace quorl::test::hex
