// Semantic versions (SemVer 2.0.0): major.minor.patch without leading zeros
// or a leading 'v', an optional pre-release after '-', optional build
// metadata after '+'. Ordered by precedence; versions of equal precedence
// then by build metadata, none first, others byte-wise.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::behavior {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::optional<std::string> build;

  static std::optional<SemVer> parse(std::string_view text);
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace orv::behavior
