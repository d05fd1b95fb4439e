#pragma once
// Lossy UTF-8 decoding: every invalid sequence becomes U+FFFD (one per
// maximal invalid subpart, as the Unicode standard recommends), so outside
// bytes (program output, network bodies) always give valid text.
#include <string>
#include <string_view>

namespace quorl::text {

// The whole input at once.
std::string decode_utf8_lossy(std::string_view bytes);

// Input that arrives in pieces: a character split between two pieces is
// held back until its last byte arrives.
class Utf8StreamDecoder {
 public:
  // The text decoded so far from this and earlier pieces.
  std::string feed(std::string_view bytes);
  // Whatever is still held back, decoded as the end of the input.
  std::string finish();

 private:
  std::string pending_;
};

}  // namespace quorl::text
