#pragma once
// Semantic versions (semver.org 2.0.0): "1.10.0", "2.0.0-beta.2+build.7".
// Build metadata is kept but takes no part in the order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace quorl::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // the dot-separated identifiers after "-"
  std::string build;                    // after "+", unused in comparisons
};

// The strict form only: three numbers without leading zeros, no "v" before
// them, no white space.
Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as a orders before, with or after b.
int compare(const Version& a, const Version& b);

}  // namespace quorl::updater
