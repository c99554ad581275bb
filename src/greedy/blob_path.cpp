/*
 * Decides from two tag sets whether a blob is worth pulling early, lists the hashes a blob
 * reference names, and counts references per hash. The registry spreads its records over shards by
 * the first hash byte and holds one shard's lock at a time, exclusive for changes and shared for
 * reads. Records are never erased, so size() counts hashes ever acquired, including those whose
 * count is back at 0.
 */
#include "greedy/blob_path.h"

#include <cstring>

#include "behavior/tag.h"
#include "greedy/config.h"

namespace orv::greedy {

using behavior::Tag;
using behavior::TagAxis;

BlobPullVerdict blob_pull_verdict(const behavior::CapabilitySet::TagSet& local,
                                  const behavior::CapabilitySet::TagSet& publisher) {
  bool storage = false, unhealthy = false;
  for (const Tag& t : local) {
    if (t.kind() == Tag::Kind::Namespaced && t.axis() == TagAxis::Duzarirad && t.key() == "blob.storage") storage = true;
    if (t.kind() == Tag::Kind::Reserved && t.prefix() == "duzarirad:" && t.body() == "blob-storage-unhealthy")
      unhealthy = true;
  }
  // The first failing check names the verdict, so the order matters: an unhealthy node with greedy
  // switched off reports GreedyDisabled, not Unhealthy.
  if (!storage) return BlobPullVerdict::NoStorage;
  const GreedyLocalTags mine = greedy_local_tags(local);
  if (!mine.enabled) return BlobPullVerdict::GreedyDisabled;
  if (mine.proximity == 0) return BlobPullVerdict::ProximityZero;
  if (unhealthy) return BlobPullVerdict::Unhealthy;
  const GreedyScope p = greedy_local_tags(publisher).scope;
  // Both publisher scopes start at Mesh, the widest, and an unreadable value leaves them there, so
  // a publisher that declares nothing is not refused for scope.
  GreedyScope g = GreedyScope::Mesh;
  for (const Tag& t : publisher) {
    if (t.kind() != Tag::Kind::KeyValue || t.axis() != TagAxis::Duzarirad || t.key() != "gravity.scope") continue;
    if (auto s = parse_greedy_scope(t.value())) g = *s;
  }
  switch (mine.scope) {
    case GreedyScope::Zone:
      if (p == GreedyScope::Node && g == GreedyScope::Node) return BlobPullVerdict::ScopeMismatch;
      break;
    case GreedyScope::Region:
      // Relies on the enum running from narrow to wide. Both scopes must be too narrow: Zone with
      // Node is refused, Zone with Region is admitted.
      if (p <= GreedyScope::Zone && g <= GreedyScope::Zone) return BlobPullVerdict::ScopeMismatch;
      break;
    case GreedyScope::Node:
    case GreedyScope::Mesh:
      break;
  }
  return BlobPullVerdict::Admit;
}

std::vector<BlobHash> blob_hashes(const blob::BlobRef& ref) {
  std::vector<BlobHash> out;
  if (const auto* s = ref.as_small()) {
    out.push_back(s->hash);
  } else if (const auto* m = ref.as_manifest()) {
    out.reserve(m->chunks.size());
    for (const auto& c : m->chunks) out.push_back(c.hash);
  } else if (const auto* t = ref.as_tree()) {
    out.push_back(t->root_hash);
  }
  return out;
}

size_t BlobReferenceRegistry::HashOf::operator()(const BlobHash& h) const noexcept {
  // Content hashes: their bytes are already uniform.
  size_t v;
  // Skips the leading bytes because h[0] already chose the shard: keys within one shard agree in
  // its low four bits and would crowd the buckets.
  std::memcpy(&v, h.data() + 8, sizeof v);
  return v;
}

void BlobReferenceRegistry::acquire(const BlobHash& h, uint64_t now_ms) {
  Shard& s = shard_of(h);
  std::unique_lock lock(s.mu);
  auto [it, inserted] = s.map.try_emplace(h);
  if (inserted) {
    it->second = BlobReferenceRecord{1, now_ms, now_ms};
    return;
  }
  // Stops at the maximum, since wrapping to 0 would make a heavily used blob look unreferenced.
  if (it->second.count != UINT32_MAX) ++it->second.count;
  it->second.last_seen_ms = now_ms;
}

void BlobReferenceRegistry::release(const BlobHash& h, uint64_t now_ms) {
  Shard& s = shard_of(h);
  std::unique_lock lock(s.mu);
  auto it = s.map.find(h);
  if (it == s.map.end()) return;
  // A record at 0 stays, so its history survives: acquire at 10, release at 20 and acquire at 30
  // give count 1, first seen 10, last seen 30.
  if (it->second.count > 0) --it->second.count;
  it->second.last_seen_ms = now_ms;
}

std::optional<BlobReferenceRecord> BlobReferenceRegistry::get(const BlobHash& h) const {
  Shard& s = shard_of(h);
  std::shared_lock lock(s.mu);
  auto it = s.map.find(h);
  if (it == s.map.end()) return std::nullopt;
  return it->second;
}

// Shards are locked one after another, so under concurrent acquires the sum is not a snapshot of a
// single moment.
size_t BlobReferenceRegistry::size() const {
  size_t n = 0;
  for (const Shard& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace orv::greedy
