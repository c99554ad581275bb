#include "subnet/admission_records.h"

namespace orv::subnet {

void AdmissionRecords::put(const AdmissionRecord& record) {
  records_.with_write(record.node_id, [&](auto& map, uint64_t k) { map.insert_or_assign(k, record); });
}

std::optional<AdmissionRecord> AdmissionRecords::get(uint64_t node_id) const {
  return records_.with_read(node_id, [](const AdmissionRecord* r) {
    return r ? std::optional<AdmissionRecord>(*r) : std::nullopt;
  });
}

bool AdmissionRecords::remove_if_same(const AdmissionRecord& record) {
  return records_.with_write(record.node_id, [&](auto& map, uint64_t k) {
    auto it = map.find(k);
    if (it == map.end() || it->second != record) return false;
    map.erase(it);
    return true;
  });
}

bool AdmissionRecords::withdraw(uint64_t node_id, const Key32& authority, SubnetId scope) {
  return records_.with_write(node_id, [&](auto& map, uint64_t k) {
    auto it = map.find(k);
    if (it == map.end() || it->second.authority != authority || it->second.scope != scope) return false;
    map.erase(it);
    return true;
  });
}

template <class P>
size_t AdmissionRecords::evict_where(P&& pred) {
  std::vector<uint64_t> ids;
  records_.for_each([&](uint64_t id, const AdmissionRecord& r) {
    if (pred(r)) ids.push_back(id);
  });
  size_t n = 0;
  for (uint64_t id : ids) {
    n += records_.with_write(id, [&](auto& map, uint64_t k) {
      auto it = map.find(k);
      if (it == map.end() || !pred(it->second)) return size_t{0};
      map.erase(it);
      return size_t{1};
    });
  }
  return n;
}

size_t AdmissionRecords::evict_below_generation(const Key32& authority, uint64_t generation) {
  return evict_where([&](const AdmissionRecord& r) { return r.authority == authority && r.floor_generation < generation; });
}

size_t AdmissionRecords::evict_subject(const Key32& authority, const Key32& subject, const SubnetFloorState& floors) {
  return evict_where([&](const AdmissionRecord& r) {
    return r.authority == authority && r.subject == subject &&
           floors.subject_revoked(authority, r.topology_epoch, r.scope, subject, r.rights, 0, true);
  });
}

}  // namespace orv::subnet
