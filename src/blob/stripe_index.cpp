/*
 * Indexes coded stripes by the chunks in them and limits how often one stripe is admitted for
 * repair. Both tables recognise a stripe by a BLAKE3 digest over its chunk hashes in order.
 */
#include "blob/stripe_index.h"

namespace orv::blob {

Hash StripeIndex::stripe_key(std::span<const Hash> chunks, uint8_t k) {
  hash::Blake3Hasher h;
  for (const Hash& c : chunks) h.update(c);
  h.update({&k, 1});
  return h.finalize();
}

void StripeIndex::record_stripe(std::span<const Hash> chunks, uint8_t k) {
  if (k == 0) return;
  // The key covers k as well, so the same chunks under another k count as a separate stripe.
  if (!seen_stripes_.insert(stripe_key(chunks, k)).second) return;
  StripeMembership m{std::vector<Hash>(chunks.begin(), chunks.end()), k};
  for (const Hash& c : chunks) members_by_chunk_[c].push_back(m);
  stripes_indexed_ = saturating_add(stripes_indexed_, 1);
}

const std::vector<StripeMembership>* StripeIndex::memberships(const Hash& chunk) const {
  auto it = members_by_chunk_.find(chunk);
  return it == members_by_chunk_.end() ? nullptr : &it->second;
}

Hash RepairThrottle::stripe_digest(std::span<const TreeChunk> stripe_chunks) {
  hash::Blake3Hasher h;
  for (const TreeChunk& c : stripe_chunks) h.update(c.hash);
  return h.finalize();
}

bool RepairThrottle::admit(std::span<const TreeChunk> stripe_chunks) {
  constexpr uint64_t kMinute = 60;
  Hash digest = stripe_digest(stripe_chunks);
  uint64_t now = clock_->monotonic_ns();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_admitted_ns_.find(digest);
  if (it != last_admitted_ns_.end()) {
    // A clock reading before the entry cannot prove a minute has passed.
    if (now < it->second || (now - it->second) / 1'000'000'000 < kMinute) return false;
  }
  // A refusal leaves the old time in place, so the minute runs from the last admission: admitted
  // at 0 s, refused at 59.9 s, admitted at 60 s.
  last_admitted_ns_[digest] = now;
  return true;
}

}  // namespace orv::blob
