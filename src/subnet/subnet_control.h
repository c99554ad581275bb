// The one door for signed subnet control facts: decode, verify against the
// installed authorities, store descriptive facts (newest sequence wins),
// raise floors, and after a raised floor evict the admissions it
// invalidates.
//
// A floor takes effect only once it is durable: when the node has a floor
// store, the fact is appended before memory changes, and a failed append
// changes nothing (state_not_persisted) so that a re-send can succeed.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "subnet/admission_records.h"
#include "subnet/authority.h"
#include "subnet/control_fact.h"
#include "subnet/floor_state.h"
#include "subnet/floor_store.h"
#include "subnet/sharded_map.h"

namespace orv::subnet {

// The descriptive facts of a node, by (authority, topology epoch, scope).
class FactTables {
 public:
  using Key = std::array<uint8_t, 40>;
  static Key key_of(const FactHead& head);

  // Insert-if-newer: absent or a smaller stored sequence is replaced
  // (applied); otherwise the stored fact stays (not applied).
  bool apply_descriptor(const Descriptor& fact);
  bool apply_gateway_advertisement(const GatewayAdvertisement& fact);
  bool apply_export_policy(const ExportPolicy& fact);

  std::optional<Descriptor> descriptor(const Key& key) const;
  std::optional<GatewayAdvertisement> gateway_advertisement(const Key& key) const;
  std::optional<ExportPolicy> export_policy(const Key& key) const;

 private:
  ShardedMap<Key, Descriptor> descriptors_;
  ShardedMap<Key, GatewayAdvertisement> gateways_;
  ShardedMap<Key, ExportPolicy> export_policies_;
};

struct FactOutcome {
  FactKind kind;
  bool applied;
};

// The node-internal 16-bit form: low byte 1 applied, 0 not applied, 2
// refused; high byte the kind, or the refusal code.
uint16_t fact_result_word(const Result<FactOutcome, SubnetError>& result) noexcept;

struct SubnetControl {
  // `store` is the node's floor store, or null when it has none (floors are
  // then applied in memory only). `now` is the wall clock in Unix seconds.
  static Result<FactOutcome, SubnetError> verify_fact(std::span<const uint8_t> bytes,
                                                      std::span<const SubnetAuthority> authorities,
                                                      FactTables& tables, SubnetFloorState& floors,
                                                      AdmissionRecords& admissions, SubnetFloorStore* store,
                                                      uint64_t now);
};

}  // namespace orv::subnet
