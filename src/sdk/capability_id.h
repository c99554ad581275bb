// A capability's canonical identity, "provider/capability". Consent records
// are keyed by its display form, so the provider is canonicalised on the way
// in: a node id written in hexadecimal, with a sign or surrounded by blanks
// meets its plain decimal twin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::sdk {

// Trims Unicode white space; a provider that spells an unsigned 64-bit
// number (decimal with an optional "+", or "0x"/"0X" hexadecimal with an
// optional "+" after the prefix) becomes that number in decimal. Any other
// provider is only trimmed.
std::string canonical_provider(std::string_view text);

// Leading and trailing Unicode White_Space removed.
std::string_view trim_unicode_space(std::string_view text);

enum class CapabilityIdErrorKind : std::uint8_t { MissingSlash, EmptyPart };

struct CapabilityIdError {
  CapabilityIdErrorKind kind = CapabilityIdErrorKind::MissingSlash;
  std::string input;  // the whole text, exactly as given
  std::string to_string() const;
};

struct CapabilityId {
  std::string provider;
  std::string capability;

  // Canonicalises the provider; nothing else is checked (either part may
  // be empty, the provider may hold a slash).
  static CapabilityId make(std::string_view provider, std::string_view capability);
  // Splits at the first slash; the capability half keeps any further
  // slashes. A missing slash, an empty capability or a provider of only
  // white space is an error.
  static Result<CapabilityId, CapabilityIdError> parse(std::string_view text);

  std::string display() const;
  bool operator==(const CapabilityId&) const = default;
};

// Byte-wise order of the display forms: how every list of ids meant for
// people is sorted.
bool display_less(const CapabilityId& a, const CapabilityId& b);

// SipHash-1-3 with an all-zero key over provider, 0xFF, capability, 0xFF:
// the same in every process and run.
std::uint64_t stable_hash(const CapabilityId& id);
std::uint64_t siphash13_zero_key(std::string_view data);

}  // namespace orv::sdk
