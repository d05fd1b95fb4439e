#include "core/utf8_stream.hpp"

namespace quorl::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes allowed in the second position after a given lead byte; the
// other continuation bytes are always 0x80-0xBF.
bool second_byte_ok(unsigned char lead, unsigned char b) {
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return b >= 0x80 && b <= 0xBF;
  }
}

std::size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Decodes as much of bytes as possible into out. With at_end false an
// incomplete but so far valid sequence at the end is left unconsumed; the
// return value is the number of bytes consumed.
std::size_t decode_into(std::string_view bytes, bool at_end, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = expected_length(lead);
    if (len == 1) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Count how many of the following bytes continue the sequence validly.
    std::size_t valid = 1;
    while (valid < len && i + valid < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + valid]);
      const bool ok = valid == 1 ? second_byte_ok(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++valid;
    }
    if (valid == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else if (i + valid == bytes.size() && !at_end) {
      return i;  // incomplete at the end of this piece: wait for more
    } else {
      out += kReplacement;
      i += valid;
    }
  }
  return i;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  decode_into(bytes, true, out);
  return out;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  std::string input = std::move(pending_);
  input.append(bytes);
  std::string out;
  out.reserve(input.size());
  const std::size_t used = decode_into(input, false, out);
  pending_ = input.substr(used);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out;
  decode_into(pending_, true, out);
  pending_.clear();
  return out;
}

}  // namespace quorl::text
