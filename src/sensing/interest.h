// Sensing interests: the standing request a consumer registers with a
// producer, its canonical byte forms and the two digests that name it.
//
// Every node computes the digests on its own, so the canonical forms are a
// wire contract: one differing byte and two nodes disagree on every row key.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sensing/duration.h"

namespace orv::sensing {

using Digest32 = std::array<uint8_t, 32>;

// BLAKE3 key-derivation contexts. They are part of the wire contract and must
// never change.
inline constexpr std::string_view kInterestLabel = "orv.sensing.interest.v1";
inline constexpr std::string_view kConstraintsLabel = "orv.sensing.constraints.v1";
inline constexpr std::string_view kAttestationLabel = "orv.sensing.attestation.sig.v1";
inline constexpr std::string_view kOrgAudienceLabel = "orv.sensing.org.audience.v1";
static_assert(kInterestLabel.size() == 23 && kConstraintsLabel.size() == 26 && kAttestationLabel.size() == 30 &&
              kOrgAudienceLabel.size() == 27);

// Received constraints larger than this are refused before any parsing.
inline constexpr size_t kMaxConstraintsBytes = 1024;

Digest32 derive_digest(std::string_view context, std::span<const uint8_t> material) noexcept;

// Why a received registration does not yield an interest. The numbers are
// reported to callers and counted, so they are fixed.
struct SensingDecodeError {
  enum Code : uint8_t {
    kConstraintsTooLong = 0,
    kConstraintsTruncated = 1,
    kConstraintsTrailing = 2,
    kConstraintsOutOfOrder = 3,
    kConstraintsDuplicate = 4,
    kConstraintsNotUtf8 = 5,
    kConstraintsDigestMismatch = 6,
    kNoInterest = 7,
    kInterestDigestMismatch = 10,
    kNotOrgRegistration = 11,
    kOrgSelectorNotTarget = 20,
  };
  uint8_t code = 0;
  uint64_t detail = 0;
  std::string to_string() const;
  friend bool operator==(const SensingDecodeError&, const SensingDecodeError&) = default;
};

// Key to value requirements, ordered bytewise by key (std::string compares as
// unsigned bytes, a prefix first).
struct SensingConstraints {
  std::map<std::string, std::string> entries;

  std::vector<uint8_t> canonical_bytes() const;
  Digest32 digest() const;
  // Parses the canonical form strictly: the entries must be in key order with
  // no repeats and nothing may follow them. Any size is parsed; the 1024-byte
  // ceiling is the registration check's.
  static Result<SensingConstraints, SensingDecodeError> parse(std::span<const uint8_t> bytes);

  friend bool operator==(const SensingConstraints&, const SensingConstraints&) = default;
};

struct TargetSelector {
  enum class Kind : uint8_t { kAny = 0, kNode = 1, kNodes = 2, kGroup = 3, kAttributes = 4 };
  Kind kind = Kind::kAny;
  uint64_t node = 0;                                          // kNode
  std::vector<uint64_t> nodes;                                // kNodes, as given
  Digest32 group{};                                           // kGroup
  std::vector<std::pair<std::string, std::string>> attributes;  // kAttributes, as given

  static TargetSelector any() { return {}; }
  static TargetSelector single(uint64_t id) {
    TargetSelector s;
    s.kind = Kind::kNode;
    s.node = id;
    return s;
  }
  static TargetSelector node_set(std::vector<uint64_t> ids) {
    TargetSelector s;
    s.kind = Kind::kNodes;
    s.nodes = std::move(ids);
    return s;
  }
  static TargetSelector of_group(const Digest32& g) {
    TargetSelector s;
    s.kind = Kind::kGroup;
    s.group = g;
    return s;
  }
  static TargetSelector with_attributes(std::vector<std::pair<std::string, std::string>> pairs) {
    TargetSelector s;
    s.kind = Kind::kAttributes;
    s.attributes = std::move(pairs);
    return s;
  }

  // Lists are sets here: sorted and deduplicated before they are written.
  std::vector<uint8_t> canonical_bytes() const;
  static bool same_canonical(const TargetSelector& a, const TargetSelector& b) {
    return a.canonical_bytes() == b.canonical_bytes();
  }
  // Field equality (the stored lists as given).
  friend bool operator==(const TargetSelector&, const TargetSelector&) = default;
};

struct TargetCount {
  enum class Kind : uint8_t { kDefault = 0, kPrefer = 1, kAll = 2, kRequire = 3 };
  Kind kind = Kind::kDefault;
  uint16_t n = 0;  // kPrefer and kRequire only

  static TargetCount defaults() { return {}; }
  static TargetCount prefer(uint16_t n) { return {Kind::kPrefer, n}; }
  static TargetCount all() { return {Kind::kAll, 0}; }
  static TargetCount require(uint16_t n) { return {Kind::kRequire, n}; }
  bool has_value() const noexcept { return kind == Kind::kPrefer || kind == Kind::kRequire; }
  friend bool operator==(const TargetCount&, const TargetCount&) = default;
};

struct SensingInterest {
  std::string name;
  SensingConstraints constraints;
  std::optional<Duration> interval;
  std::optional<Duration> extent;
  TargetSelector selector;
  TargetCount target_count;
  // The owner reference has one kind (0, an owner root), so only the root is kept.
  Digest32 owner_root{};

  Digest32 digest() const;
  friend bool operator==(const SensingInterest&, const SensingInterest&) = default;
};

// 17 bytes: 0x01 and the total nanoseconds as u128 little-endian, or 17 zeros.
void append_optional_duration(std::vector<uint8_t>& out, const std::optional<Duration>& d);
void append_u64_le(std::vector<uint8_t>& out, uint64_t v);
void append_u128_le(std::vector<uint8_t>& out, unsigned __int128 v);

}  // namespace orv::sensing
