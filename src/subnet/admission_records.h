// What a verifying node remembers of peers it admitted to a subnet: one
// admission record per peer node id, the identity pin of each peer, and the
// session of its latest admission. Floor facts evict the records they
// invalidate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "subnet/authority.h"
#include "subnet/floor_state.h"
#include "subnet/sharded_map.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

struct AdmissionRecord {
  friend bool operator==(const AdmissionRecord&, const AdmissionRecord&) = default;
  Key32 authority{};
  Key32 subject{};
  std::array<uint8_t, 32> credential_digest{};
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  uint64_t floor_generation = 0;
  uint64_t not_after = 0;
  SubnetId scope;             // the admitted scope (the presentation's)
  SubnetId credential_scope;  // the grant's
  uint32_t topology_epoch = 0;
  uint32_t serial = 0;
  uint8_t rights = 0;  // the admitted rights (the presentation's)
  // The binding value of the verifier's authority record the peer was
  // admitted under: a gateway holding another record for the authority no
  // longer routes for this admission.
  uint64_t binding = 0;
};

class AdmissionRecords {
 public:
  void put(const AdmissionRecord& record);
  std::optional<AdmissionRecord> get(uint64_t node_id) const;
  // Removes the peer's record when it is still exactly `record`.
  bool remove_if_same(const AdmissionRecord& record);
  // Removes the peer's record when it is for this authority and scope.
  bool withdraw(uint64_t node_id, const Key32& authority, SubnetId scope);
  size_t size() const { return records_.size(); }

  // After a subnet floor: every record of the authority admitted before the
  // authority's floor generation reached `generation`.
  size_t evict_below_generation(const Key32& authority, uint64_t generation);
  // After a subject floor: every record of the authority and subject that
  // asked for a right on which a non-zero floor now lies at its scope or an
  // ancestor, whatever its serial.
  size_t evict_subject(const Key32& authority, const Key32& subject, const SubnetFloorState& floors);

 private:
  // Collects candidates shard by shard, then removes each one whose record
  // still meets `pred` (a newer admission may have replaced it meanwhile).
  template <class P>
  size_t evict_where(P&& pred);
  ShardedMap<uint64_t, AdmissionRecord> records_;
};

}  // namespace orv::subnet
