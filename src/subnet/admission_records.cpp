/*
 * Stores and removes admission records by peer node id. Removals hand their condition to the map
 * along with the id, so the record held at that moment is the one judged, not an earlier copy.
 */
#include "subnet/admission_records.h"

namespace orv::subnet {

void AdmissionRecords::put(const AdmissionRecord& record) { records_.insert(record.node_id, record); }

std::optional<AdmissionRecord> AdmissionRecords::get(uint64_t node_id) const { return records_.get(node_id); }

bool AdmissionRecords::remove_if_same(const AdmissionRecord& record) {
  return records_.remove_if(record.node_id, [&](const AdmissionRecord& held) { return held == record; });
}

bool AdmissionRecords::withdraw(uint64_t node_id, const Key32& authority, SubnetId scope) {
  return records_.remove_if(node_id, [&](const AdmissionRecord& r) {
    return r.authority == authority && r.scope == scope;
  });
}

// Ids are gathered first so that nothing is removed during the traversal. The result counts actual
// removals: of three candidates, one replaced by a record that fails pred leaves a count of 2.
template <class P>
size_t AdmissionRecords::evict_where(P&& pred) {
  std::vector<uint64_t> ids;
  records_.for_each([&](uint64_t id, const AdmissionRecord& r) {
    if (pred(r)) ids.push_back(id);
  });
  size_t n = 0;
  for (uint64_t id : ids) n += records_.remove_if(id, pred) ? 1 : 0;
  return n;
}

size_t AdmissionRecords::evict_below_generation(const Key32& authority, uint64_t generation) {
  // Strictly below: generation 5 evicts a record at 4 and keeps one at 5.
  return evict_where([&](const AdmissionRecord& r) { return r.authority == authority && r.floor_generation < generation; });
}

size_t AdmissionRecords::evict_subject(const Key32& authority, const Key32& subject, const SubnetFloorState& floors) {
  return evict_where([&](const AdmissionRecord& r) {
    // Passes 0 instead of r.serial, so records differing only in serial fare alike.
    return r.authority == authority && r.subject == subject &&
           floors.subject_revoked(authority, r.topology_epoch, r.scope, subject, r.rights, 0, true);
  });
}

}  // namespace orv::subnet
