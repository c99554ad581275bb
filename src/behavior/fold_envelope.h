// Fold publications: the facts nodes publish about themselves (capability
// entries, island reservations, island records) in signed envelopes, in the
// compact record encoding.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "behavior/announcement.h"
#include "common/codec.h"
#include "common/socket_addr.h"
#include "identity/entity_keypair.h"

namespace orv::behavior {

enum class FoldKind : uint16_t { Capability = 1, Resource = 3, Island = 4 };

// The state byte of a capability entry.
enum class EntryState : uint8_t { Idle = 0, Busy = 1, Reserved = 2, Faulty = 3 };
inline constexpr std::string_view kEntryStateNames[] = {"idle", "busy", "reserved", "faulty"};

struct HardwareSummary {
  std::optional<std::string> gpu_vendor;  // name of the primary GPU's vendor
  uint8_t gpu_count = 0;
  std::optional<uint32_t> memory_gb;
  std::optional<uint32_t> vram_gb;  // all GPUs together
  friend bool operator==(const HardwareSummary&, const HardwareSummary&) = default;
};

// The verified binding of an announcing entity to an org, as the
// announcement path hands it to the capability fold (org/owner_binding.h
// makes it). Only what the fold keeps: who is bound, to which org, at which
// certificate generation.
struct OwnerBinding {
  identity::EntityId subject;
  identity::OrgId org_id;
  uint32_t generation = 0;
  friend bool operator==(const OwnerBinding&, const OwnerBinding&) = default;
};

struct CapabilityEntry {
  uint64_t class_id = 0;
  std::vector<std::string> tags;  // rendered capability tags
  std::optional<HardwareSummary> hardware;
  EntryState state = EntryState::Idle;
  std::optional<std::string> region;
  std::optional<uint64_t> extra;  // carried and signed, read by nobody
  std::optional<SocketAddr> reflex_addr;
  std::vector<uint64_t> allowed_nodes;
  std::vector<SubnetIdBytes> allowed_subnets;
  std::vector<GroupIdBytes> allowed_groups;
  std::map<std::string, std::string> metadata;

  // In memory only: never encoded, empty after decoding.
  std::optional<std::string> rtc_bootstrap;
  std::optional<std::string> rtc_stun_addr;
  std::optional<SocketAddr> rtc_addr;
  std::optional<std::array<uint8_t, 32>> noise_pubkey;
  std::optional<OwnerBinding> owner;

  void encode(codec::Writer& w) const;
  static codec::CodecResult<CapabilityEntry> decode(codec::Reader& r);
  friend bool operator==(const CapabilityEntry&, const CapabilityEntry&) = default;
};

struct ReservationState {
  enum class Kind : uint8_t { Free = 0, Reserved = 1, Held = 2 };
  Kind kind = Kind::Free;
  uint64_t holder = 0;         // Reserved, Held
  uint64_t until_unix_us = 0;  // Reserved: wall-clock end; Held: a value no rule reads
  friend bool operator==(const ReservationState&, const ReservationState&) = default;
};

struct ReservationRecord {
  uint64_t island = 0;
  ReservationState state;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<ReservationRecord> decode(codec::Reader& r);
  friend bool operator==(const ReservationRecord&, const ReservationRecord&) = default;
};

struct IslandRecord {
  uint64_t id = 0;
  std::vector<uint32_t> units;
  uint64_t host = 0;
  std::vector<std::string> capabilities;
  float load = 0;
  uint32_t p50_latency_us = 0;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<IslandRecord> decode(codec::Reader& r);
  friend bool operator==(const IslandRecord&, const IslandRecord&) = default;
};

using FoldPayload = std::variant<CapabilityEntry, ReservationRecord, IslandRecord>;

inline constexpr uint32_t kDefaultFoldTtlSecs = 30;

struct FoldEnvelope {
  uint16_t kind = 0;
  uint64_t context = 0;  // signed, never interpreted
  uint64_t publisher = 0;
  uint64_t generation = 0;
  uint64_t published_at_unix_us = 0;  // signed, not interpreted by the folds
  std::optional<uint32_t> ttl_secs;   // absent: 30 seconds
  uint8_t flags = 0;                  // signed, never interpreted
  FoldPayload payload;
  std::vector<uint8_t> signature;  // Ed25519, 64 bytes when valid

  // Fields 1 to 8 as signed: re-encoded from the values, never the bytes
  // received.
  codec::CodecResult<std::vector<uint8_t>> signed_bytes() const;
  void sign(const identity::EntityKeypair& keypair);

  void encode(codec::Writer& w) const;
  // Reads an envelope whose payload has the layout of `layout` (the
  // handler's kind, whatever the envelope's own kind field says). Bytes after
  // the signature are ignored.
  static codec::CodecResult<FoldEnvelope> decode(codec::Reader& r, FoldKind layout);
  friend bool operator==(const FoldEnvelope&, const FoldEnvelope&) = default;
};

// The summary a capability entry carries: the primary GPU's vendor, the
// number of GPUs (at most 255), memory, and the video memory of all GPUs;
// none without memory or a primary GPU.
std::optional<HardwareSummary> summarize_hardware(const HardwareCapabilities& hw);

// The capability-fold publication of one announcement, with a placeholder
// (all-zero) signature: it is applied locally, never dispatched.
// `wall_now_ns` is the current wall clock, which ages relayed announcements.
FoldEnvelope capability_entry_from_announcement(const CapabilityAnnouncement& a,
                                                const std::optional<OwnerBinding>& owner, uint64_t wall_now_ns);

}  // namespace orv::behavior
