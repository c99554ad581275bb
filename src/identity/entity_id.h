// Entity and org ids: 32-byte ed25519 public keys (compressed Edwards form).
// Built from any 32 bytes; whether they form a curve point is checked only
// where a signature is verified.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::identity {

template <class Tag>
struct PublicKeyId {
  static constexpr size_t kSize = 32;
  std::array<uint8_t, kSize> bytes{};

  PublicKeyId() = default;
  explicit PublicKeyId(const std::array<uint8_t, kSize>& b) : bytes(b) {}
  explicit PublicKeyId(std::span<const uint8_t, kSize> b) { std::copy(b.begin(), b.end(), bytes.begin()); }

  const uint8_t* data() const noexcept { return bytes.data(); }
  std::span<const uint8_t, kSize> span() const noexcept { return bytes; }

  // 64 lower-case hex digits in byte order; also the display form of an org id.
  std::string to_hex() const;
  // Hex text of a JSON member: decode errors are the hex reader's texts
  // ("Odd number of digits", "Invalid character 'g' at position 5"); a
  // decoded length other than 32 gives "entity_id must be 32 bytes" or
  // "org_id must be 32 bytes".
  static Result<PublicKeyId, std::string> from_hex(std::string_view text);

  friend bool operator==(const PublicKeyId&, const PublicKeyId&) = default;
  friend auto operator<=>(const PublicKeyId&, const PublicKeyId&) = default;
};

struct EntityIdTag {};
struct OrgIdTag {};
using EntityId = PublicKeyId<EntityIdTag>;
using OrgId = PublicKeyId<OrgIdTag>;

// "EntityId(" + first 8 bytes as 16 hex digits + "...)".
std::string debug_string(const EntityId& id);

inline constexpr std::string_view kEntityIdLengthError = "entity_id must be 32 bytes";
inline constexpr std::string_view kOrgIdLengthError = "org_id must be 32 bytes";

}  // namespace orv::identity
