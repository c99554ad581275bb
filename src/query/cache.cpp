/*
 * Derives a cache key from a query plan and keeps result rows in a bounded least-recently-used
 * cache. A plan is walked recursively into canonical bytes, which are hashed with their length
 * into a 64-bit key. The cache finds entries by key and epoch through index_, which maps to slot
 * numbers in slots_; the slots also form a doubly linked list from most recent at head_ to least
 * recent at tail_. One mutex guards the index, the list, the free slots and the byte total, which
 * must change together.
 */
#include "query/cache.h"

#include <cstring>

#include "common/hash.h"
#include "query/key_hash.h"

namespace orv::query {

namespace {

// The path is written only for Field, so a leftover path on another mode cannot change the key.
void encode_key_mode(codec::Writer& w, const JoinKeyMode& m) {
  w.variant_index(static_cast<uint32_t>(m.kind));
  if (m.kind == JoinKeyMode::Kind::Field) w.str(m.path);
}

void encode_group_by(codec::Writer& w, const std::optional<JoinKeyMode>& g) { w.option(g, encode_key_mode); }

// Declared early because encode_child and encode_op call each other to walk the plan tree.
void encode_op(codec::Writer& w, const OperatorPlan& op);

void encode_child(codec::Writer& w, const Box<OperatorNode>& n) { encode_op(w, n->op); }

void encode_op(codec::Writer& w, const OperatorPlan& op) {
  // The alternative's index goes first, so operators with the same field layout still encode
  // differently. Reordering the variant or the fields below changes the bytes, and with them the
  // cache keys.
  w.u8(static_cast<uint8_t>(op.index()));
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AtRead>) {
          w.u64(v.origin);
          w.u64(v.seq);
        } else if constexpr (std::is_same_v<T, BetweenRead>) {
          w.u64(v.origin);
          w.u64(v.start);
          w.u64(v.end);
        } else if constexpr (std::is_same_v<T, LatestRead>) {
          w.u64(v.origin);
        } else if constexpr (std::is_same_v<T, Filter>) {
          encode_child(w, v.input);
          v.predicate.encode(w);
        } else if constexpr (std::is_same_v<T, LineageEmit>) {
          w.u64(v.origin);
          w.seq(v.entries, [](codec::Writer& w2, const LineageEntry& e) {
            w2.u64(e.origin);
            w2.u32(e.depth);
            w2.option(e.tip_seq, [](codec::Writer& w3, uint64_t s) { w3.u64(s); });
          });
          w.variant_index(static_cast<uint32_t>(v.direction));
        } else if constexpr (std::is_same_v<T, AggregateCount>) {
          encode_child(w, v.input);
          encode_group_by(w, v.group_by);
        } else if constexpr (std::is_same_v<T, AggregateNumeric>) {
          encode_child(w, v.input);
          encode_group_by(w, v.group_by);
          w.str(v.field_path);
          w.variant_index(static_cast<uint32_t>(v.kind));
        } else if constexpr (std::is_same_v<T, AggregateReduction>) {
          encode_child(w, v.input);
          encode_group_by(w, v.group_by);
          w.str(v.field_path);
          w.variant_index(static_cast<uint32_t>(v.kind.kind));
          // p has no effect on the other reductions, so it is left out and plans that differ only
          // in an unused p share a key.
          if (v.kind.kind == ReductionKind::Kind::Percentile) w.f64(v.kind.p);
        } else if constexpr (std::is_same_v<T, AggregateDistinct>) {
          encode_child(w, v.input);
          encode_group_by(w, v.group_by);
          w.str(v.field_path);
        } else if constexpr (std::is_same_v<T, Window>) {
          encode_child(w, v.input);
          w.variant_index(0);
          w.u64(v.window.size);
        } else if constexpr (std::is_same_v<T, HashJoin>) {
          // Left before right: swapping the inputs of a join gives different bytes unless both
          // sides are equal.
          encode_child(w, v.left);
          encode_child(w, v.right);
          encode_key_mode(w, v.key_mode);
          w.variant_index(static_cast<uint32_t>(v.kind));
          w.variant_index(static_cast<uint32_t>(v.strategy));
          w.time_span(v.watermark);
        } else if constexpr (std::is_same_v<T, NotYetImplemented>) {
          w.str(v.detail);
          w.option(v.input, encode_child);
        }
      },
      op);
}

}  // namespace

std::optional<std::vector<uint8_t>> canonical_query_bytes(const MeshQuery& q) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  encode_op(w, q.root.op);
  w.u64(q.word1);
  w.u64(q.word2);
  // The writer is checked once at the end; a failure anywhere in the walk yields no bytes and so
  // no cache key.
  if (!w.ok()) return std::nullopt;
  return out;
}

std::optional<uint64_t> cache_key(const MeshQuery& q) {
  auto bytes = canonical_query_bytes(q);
  if (!bytes) return std::nullopt;
  std::vector<uint8_t> fed(8 + bytes->size());
  const uint64_t len = bytes->size();
  // Writes the length least significant byte first, whatever the host byte order: 300 becomes 44,
  // 1 and six zeros.
  for (int i = 0; i < 8; ++i) fed[i] = static_cast<uint8_t>(len >> (8 * i));
  if (!bytes->empty()) std::memcpy(fed.data() + 8, bytes->data(), bytes->size());
  return hash::siphash13(0, 0, fed);
}

uint64_t result_cost(const Rows& rows) {
  uint64_t total = 0;
  for (const auto& r : rows) {
    const uint64_t c = r.payload.size() + kCacheRowOverhead;
    // An unsigned sum smaller than its operand has wrapped, so the total is pinned at the maximum
    // rather than looking cheap.
    total = total + c < total ? UINT64_MAX : total + c;
  }
  return total;
}

// Packs both halves into 16 bytes so that the epoch affects the hash as much as the key does.
size_t ZazuVuCache::PairHash::operator()(const std::pair<uint64_t, uint64_t>& p) const noexcept {
  char buf[16];
  std::memcpy(buf, &p.first, 8);
  std::memcpy(buf + 8, &p.second, 8);
  return KeyHash{}(std::string_view(buf, sizeof buf));
}

ZazuVuCache::ZazuVuCache(std::shared_ptr<const Clock> clock, size_t max_entries, uint64_t max_bytes)
    : clock_(std::move(clock)), max_entries_(max_entries), max_bytes_(max_bytes) {}

// Takes a slot out of the recency list only; its entry and index record stay. A missing neighbour
// means the slot was at an end, so head_ or tail_ moves instead. The caller must hold mu_, as for
// link_head and remove.
void ZazuVuCache::unlink(uint32_t i) {
  Slot& s = slots_[i];
  if (s.prev != kNil) slots_[s.prev].next = s.next; else head_ = s.next;
  if (s.next != kNil) slots_[s.next].prev = s.prev; else tail_ = s.prev;
  s.prev = s.next = kNil;
}

void ZazuVuCache::link_head(uint32_t i) {
  Slot& s = slots_[i];
  s.prev = kNil;
  s.next = head_;
  if (head_ != kNil) slots_[head_].prev = i;
  head_ = i;
  // Only an empty list has no tail; its first slot becomes both head and tail.
  if (tail_ == kNil) tail_ = i;
}

// Drops an entry but keeps its slot for reuse, because the index and the list links refer to slots
// by number and erasing from the vector would shift them. Assigning an empty entry releases the
// rows now, not when the slot is next used.
void ZazuVuCache::remove(uint32_t i) {
  unlink(i);
  Slot& s = slots_[i];
  index_.erase({s.key, s.epoch});
  total_ = s.entry.size > total_ ? 0 : total_ - s.entry.size;
  s.entry = CacheEntry{};
  free_.push_back(i);
}

std::optional<Rows> ZazuVuCache::get(uint64_t key, uint64_t epoch) {
  const uint64_t now = clock_->monotonic_ns();
  std::lock_guard lock(mu_);
  auto it = index_.find({key, epoch});
  if (it == index_.end()) return std::nullopt;
  const uint32_t i = it->second;
  const CacheEntry& e = slots_[i].entry;
  if (!e.policy.permanent) {
    // The clock is read before the lock, so another thread may have stored a later timestamp; that
    // counts as age 0 instead of wrapping to a huge one.
    const uint64_t elapsed = now > e.inserted_at_ns ? now - e.inserted_at_ns : 0;
    if (e.policy.expired_after(elapsed)) {
      remove(i);
      return std::nullopt;
    }
  }
  // A hit moves the slot to the head, so even a read changes the list and needs the lock.
  unlink(i);
  link_head(i);
  return slots_[i].entry.rows;
}

void ZazuVuCache::put(uint64_t key, uint64_t epoch, CacheEntry entry) {
  // An entry larger than the whole budget would push out all the others and then itself, so it is
  // turned away first.
  if (entry.size > max_bytes_) return;
  CacheEntry old;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = index_.find({key, epoch});
  if (it != index_.end()) {
    const uint32_t i = it->second;
    Slot& s = slots_[i];
    // The old size comes off before the new one goes on: with a total of 100, replacing a 30-byte
    // entry by a 50-byte one gives 120.
    total_ = s.entry.size > total_ ? 0 : total_ - s.entry.size;
    total_ = total_ + entry.size < total_ ? UINT64_MAX : total_ + entry.size;
    old = std::exchange(s.entry, std::move(entry));
    unlink(i);
    link_head(i);
  } else {
    uint32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
    } else {
      i = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    // Taken only after emplace_back, which may move the slots and leave earlier references
    // dangling.
    Slot& s = slots_[i];
    s.key = key;
    s.epoch = epoch;
    total_ = total_ + entry.size < total_ ? UINT64_MAX : total_ + entry.size;
    s.entry = std::move(entry);
    link_head(i);
    index_.emplace(std::pair{key, epoch}, i);
  }
  while (tail_ != kNil && (index_.size() > max_entries_ || total_ > max_bytes_)) remove(tail_);
}

void ZazuVuCache::clear() {
  // Declared before the lock, so it is destroyed after the unlock and freeing many rows does not
  // hold up other threads.
  std::vector<Slot> old;
  std::lock_guard lock(mu_);
  index_.clear();
  old.swap(slots_);
  // The free list holds numbers of slots that have just been swapped away, so it must be emptied
  // with them.
  free_.clear();
  head_ = tail_ = kNil;
  total_ = 0;
}

// Counts entries in the index, including expired ones that no get has yet removed.
size_t ZazuVuCache::len() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

uint64_t ZazuVuCache::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace orv::query
