// Signed subnet control facts: a kind byte, a common head, kind-specific
// fields and a trailing ed25519 signature by one of the authority's roots.
// Integers are little-endian.
//
//   head     0 kind, 1 version (1), 2 authority (32), 34 scope (u32),
//            38 topology_epoch (u32), 42 signer (32)
//   kind 1   descriptor, 154 bytes: 74 sequence, 82 opaque, 90 signature
//   kind 2   gateway advertisement, 202 bytes: 74 gateway (32), 106 opaque,
//            114 sequence, 122 not_before, 130 not_after, 138 signature
//   kind 3   export policy, 163 + 8n bytes (n <= 16): 74 n, 75 entries (u64),
//            75+8n sequence, 83+8n not_before, 91+8n not_after, 99+8n signature
//   kind 4   revocation floor, 158 bytes: 74 floor (u32), 78 sequence,
//            86 extra (u64), 94 signature
//   kind 5   subject floor, 191 bytes: 74 subject (32), 106 rights,
//            107 floor (u32), 111 sequence, 119 extra (u64), 127 signature
//
// The signed message of every kind is the kind's context label followed by
// the bytes from the version up to the signature.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "subnet/authority.h"
#include "subnet/subnet_error.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

enum class FactKind : uint8_t {
  Descriptor = 1,
  GatewayAdvertisement = 2,
  ExportPolicy = 3,
  RevocationFloor = 4,
  SubjectFloor = 5,
};

// "descriptor", "gateway_advertisement", "export_policy",
// "revocation_floor", "subject_floor".
std::string_view fact_kind_name(FactKind kind) noexcept;

struct FactHead {
  Key32 authority{};
  SubnetId scope;
  uint32_t topology_epoch = 0;
  Key32 signer{};
};

struct Descriptor {
  static constexpr FactKind kKind = FactKind::Descriptor;
  static constexpr size_t kSize = 154;
  FactHead head;
  uint64_t sequence = 0;
  uint64_t opaque = 0;
  Signature signature{};
};

struct GatewayAdvertisement {
  static constexpr FactKind kKind = FactKind::GatewayAdvertisement;
  static constexpr size_t kSize = 202;
  FactHead head;
  Key32 gateway{};
  uint64_t opaque = 0;
  uint64_t sequence = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Signature signature{};
};

struct ExportPolicy {
  static constexpr FactKind kKind = FactKind::ExportPolicy;
  static constexpr size_t kMinSize = 163;
  static constexpr size_t kMaxEntries = 16;
  FactHead head;
  std::vector<uint64_t> entries;
  uint64_t sequence = 0;
  uint64_t not_before = 0;
  uint64_t not_after = 0;
  Signature signature{};
};

// Raises the floor of a whole scope (and everything beneath it).
struct SubnetFloor {
  static constexpr FactKind kKind = FactKind::RevocationFloor;
  static constexpr size_t kSize = 158;
  FactHead head;
  uint32_t floor = 0;
  uint64_t sequence = 0;
  uint64_t extra = 0;
  Signature signature{};
};

// Raises, per right, the floor of one subject inside a scope.
struct SubjectFloor {
  static constexpr FactKind kKind = FactKind::SubjectFloor;
  static constexpr size_t kSize = 191;
  FactHead head;
  Key32 subject{};
  uint8_t rights = 0;
  uint32_t floor = 0;
  uint64_t sequence = 0;
  uint64_t extra = 0;
  Signature signature{};
};

using SubnetControlFact = std::variant<Descriptor, GatewayAdvertisement, ExportPolicy, SubnetFloor, SubjectFloor>;

// Refusals: invalid_format, invalid_validity_window, invalid_rights.
Result<SubnetControlFact, SubnetError> decode_fact(std::span<const uint8_t> bytes);
// The exact inverse of decode_fact.
std::vector<uint8_t> encode_fact(const SubnetControlFact& fact);

FactKind fact_kind(const SubnetControlFact& fact) noexcept;
const FactHead& fact_head(const SubnetControlFact& fact) noexcept;
const Signature& fact_signature(const SubnetControlFact& fact) noexcept;
// The context label of a kind.
std::string_view fact_label(FactKind kind) noexcept;
// The signed bytes after the label: the encoding without the kind byte and
// the signature.
std::vector<uint8_t> fact_signed_body(const SubnetControlFact& fact);
// The export-policy bytes from version to not_after (98 + 8n).
std::vector<uint8_t> export_policy_signing_body(const ExportPolicy& fact);
// Whether the signer's signature over the kind's label and signed body
// verifies (the signer must be a valid key).
bool fact_signature_valid(const SubnetControlFact& fact);

}  // namespace orv::subnet
