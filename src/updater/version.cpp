/*
 * Parses semantic version strings into Version and orders them. parse_version first splits off
 * build metadata at the first '+', then pre-release identifiers at the first '-', and requires
 * exactly three numeric core parts. compare orders by major, minor and patch, then by the
 * pre-release identifiers, and never looks at build metadata.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <limits>

namespace quorl::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// A number without a leading zero that fits 64 bits.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  std::uint64_t value = 0;
  for (const char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value * 10 + digit stays within 64 bits. For example,
    // "18446744073709551615" parses and "18446744073709551616" fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and "" gives one empty part, which
// valid_identifiers then rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The leading-zero rule applies to pre-release identifiers only; build identifiers such as "007"
// are allowed.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numeric_rule) {
  for (const auto id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

// Numeric identifiers compare as numbers (and before alphanumeric ones),
// others in ASCII order.
int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // With no leading zeros, a longer number is larger: "10" beats "9". Numeric identifiers sort
    // before alphanumeric ones, so "2" comes before "alpha".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (na != nb) return na ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  const auto invalid = [&] { return fail("\"{}\" is not a semantic version", text); };
  std::string_view rest = text;
  Version v;
  // '+' is split off first, so a '-' inside the build metadata, as in "1.0.0+build-5", is not
  // taken as a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    if (!valid_identifiers(split(build, '.'), false)) return invalid();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first '-' separates, so "1.0.0-rc-1" has the single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const auto ids = split(rest.substr(dash + 1), '.');
    if (!valid_identifiers(ids, true)) return invalid();
    for (const auto id : ids) v.prerelease.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3 || !parse_number(core[0], v.major) || !parse_number(core[1], v.minor) ||
      !parse_number(core[2], v.patch)) {
    return invalid();
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (const auto& [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A pre-release comes before the release itself.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the shorter comes first: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

}  // namespace quorl::updater
