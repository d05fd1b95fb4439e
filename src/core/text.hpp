#pragma once
// UTF-8 and Unicode helpers shared by every module that handles user text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: valid input unchanged, each maximal invalid
// subpart (an incomplete or ill-formed sequence) replaced by U+FFFD. For the
// output of outside programs, which must never be an error.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes valid UTF-8 into code points; invalid input gives nullopt.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(char32_t code_point);
std::string encode_utf8(std::u32string_view code_points);

// The longest prefix of at most max_bytes bytes that ends on a character
// boundary (the input must be valid UTF-8).
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// Text that came from outside the program (a peer's names, messages,
// answers) as a log line or a page message shows it: whole up to `limit`
// bytes, otherwise cut at a character boundary and followed by its length,
// "... (N bytes)" (the input must be valid UTF-8).
inline constexpr std::size_t kOutsideTextBytes = 300;
std::string outside(std::string_view text, std::size_t limit = kOutsideTextBytes);

// Unicode White_Space (U+0009-000D, 0020, 0085, 00A0, 1680, 2000-200A,
// 2028, 2029, 202F, 205F, 3000).
bool is_unicode_space(char32_t c);
std::string_view trim_unicode_space(std::string_view text);

// ASCII-only case folding, as used where a comparison must ignore the case
// of English letters only.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

// Splits on ASCII white space, dropping empty words.
std::vector<std::string_view> split_ascii_whitespace(std::string_view text);

}  // namespace quorl::text
