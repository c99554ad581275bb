// The sensing control message: registrations and withdrawals between nodes.
//
// One codec serves every sender and receiver. The layout is fixed; the
// decoder refuses anything it does not fully understand (a bad tag, a wrong
// length, an overflowing duration, bytes after the last field), and never
// reserves more than the input could hold.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sensing/duration.h"
#include "sensing/interest.h"

namespace orv::sensing {

// Largest encoded control message or attestation, kind included.
inline constexpr size_t kMaxSensingMessageBytes = 4096;
inline constexpr size_t kOwnerCertBytes = 156;

using OwnerCertBytes = std::array<uint8_t, kOwnerCertBytes>;

// Why received bytes are not a message. Every refusal is counted the same way
// by the receiver; the kind only helps a reader of logs and tests.
enum class WireRefusal : uint8_t {
  kTooLong,
  kTruncated,
  kBadVarint,
  kBadUtf8,
  kBadLength,
  kBadOption,
  kBadVariant,
  kBadDuration,
  kTrailingBytes,
};
std::string_view wire_refusal_text(WireRefusal r) noexcept;

// The interest fields every registration kind carries; their order on the
// wire depends on the kind.
struct RegistrationFields {
  std::string name;
  std::vector<uint8_t> constraints;  // canonical constraints form, carried opaque
  Digest32 constraints_digest{};
  std::optional<Duration> window_a;  // the interest's interval
  std::optional<Duration> window_b;  // the interest's extent
  TargetSelector selector;
  TargetCount qualifier;
  Digest32 interest_digest{};
  Duration interval;  // requested interval
  Duration ttl;       // requested lease
  Digest32 owner_root{};
  friend bool operator==(const RegistrationFields&, const RegistrationFields&) = default;
};

struct SensingControlMessage {
  enum class Kind : uint8_t { kRegister = 0, kRouted = 1, kWithdraw = 2, kOrgRegister = 3, kOrgRouted = 4 };
  Kind kind = Kind::kRouted;

  RegistrationFields fields;  // every kind but kWithdraw
  uint64_t origin = 0;        // kRegister, kOrgRegister: the registering node
  uint64_t target = 0;        // kRouted, kOrgRouted: the node addressed
  OwnerCertBytes owner_cert{};  // kOrgRegister, kOrgRouted

  Digest32 subject{};                      // kWithdraw: the interest digest of the sensing key
  std::optional<uint64_t> subject_origin;  // kWithdraw: the key's producer, when named

  bool carries_interest() const noexcept { return kind != Kind::kWithdraw; }
  bool is_org() const noexcept { return kind == Kind::kOrgRegister || kind == Kind::kOrgRouted; }

  static SensingControlMessage withdraw(const Digest32& subject, std::optional<uint64_t> origin) {
    SensingControlMessage m;
    m.kind = Kind::kWithdraw;
    m.subject = subject;
    m.subject_origin = origin;
    return m;
  }

  // None when the message would be longer than kMaxSensingMessageBytes or a
  // text is not UTF-8: such a message is never sent.
  std::optional<std::vector<uint8_t>> encode() const;
  // Exactly one message filling all of `in`.
  static Result<SensingControlMessage, WireRefusal> decode(std::span<const uint8_t> in);

  friend bool operator==(const SensingControlMessage&, const SensingControlMessage&) = default;
};

// The registration forms built from an interest (the routed forms, addressed
// to one producer): both digests are filled from the interest.
SensingControlMessage new_plain_registration(uint64_t target_node_id, const SensingInterest& interest,
                                             Duration requested_interval, Duration requested_lease);
SensingControlMessage new_org_registration(uint64_t target_node_id, const SensingInterest& interest,
                                           Duration requested_interval, Duration requested_lease,
                                           const OwnerCertBytes& owner_cert);

// Owned by the caller (the node's sensing metrics) and shared by every thread
// that verifies registrations.
struct SensingDecodeCounters {
  std::atomic<uint64_t> constraints_rejected{0};
  std::atomic<uint64_t> digest_mismatches{0};
};

// Turns a received registration back into the interest it names, checking
// both digests. Nothing of a refused message is kept.
Result<SensingInterest, SensingDecodeError> verified_interest(const SensingControlMessage& message,
                                                              SensingDecodeCounters& counters);

struct VerifiedOrgRegistration {
  bool form_b = false;  // kOrgRouted
  uint64_t target_node_id = 0;
  Duration requested_interval;
  Duration requested_lease;
  SensingInterest interest;
  OwnerCertBytes owner_cert{};
};

Result<VerifiedOrgRegistration, SensingDecodeError> verified_org_interest(const SensingControlMessage& message,
                                                                         SensingDecodeCounters& counters);

// Appends a target count's four-case field: the case byte, then for cases 1
// and 3 the value as a varint.
void write_option(std::vector<uint8_t>& out, const TargetCount& count);

}  // namespace orv::sensing
