/*
 * Joins the chunks of a daemon's snapshot back into one byte vector, holding them by daemon and
 * seq_through until each index has arrived. State is split over shards with a mutex each, while
 * one atomic total counts what is buffered across them. A chunk passes the checks in add, reserves
 * its share of that total and is stored; the chunk that fills the last gap gets the joined bytes
 * back. Completion, a newer seq_through, staleness and remove each release what the dropped
 * partial snapshot was charged.
 */
#include "compute/snapshot_reassembly.h"

#include "compute/migration_message.h"

namespace orv::compute {

// buffered_bytes counts payload only and is held to the per-snapshot limit; charged also includes
// kChunkOverhead for each stored chunk.
struct SnapshotReassembler::Pending {
  uint64_t last_touched = 0;
  std::map<uint32_t, std::vector<uint8_t>> chunks;
  uint64_t buffered_bytes = 0;
  uint64_t charged = 0;  // held against the global cap
  uint32_t total_chunks = 0;
};

struct SnapshotReassembler::Reassembly {
  std::map<uint64_t, Pending> pending;  // by seq_through
  // Raised by add when a higher seq_through arrives and never lowered while the entry lives;
  // chunks below it are refused.
  uint64_t latest_seq_through = 0;  // set by the chunk that created the entry
};

namespace {

// What a, b and c mean depends on the kind: ChunkIndexOutOfRange carries the index, then the
// total.
SnapshotReassemblyError refusal(SnapshotReassemblyError::Kind kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  return SnapshotReassemblyError{kind, a, b, c};
}

}  // namespace

SnapshotReassembler::SnapshotReassembler(OriginFilter accepts, std::shared_ptr<const Clock> clock,
                                         SnapshotReassemblyLimits limits)
    : accepts_(std::move(accepts)), clock_(std::move(clock)), limits_(limits) {}

// Defaulted here, after Reassembly is defined, so the shards' entries are destroyed as a complete
// type.
SnapshotReassembler::~SnapshotReassembler() = default;

bool SnapshotReassembler::reserve(uint64_t n) {
  uint64_t cur = total_.load(std::memory_order_acquire);
  do {
    // Comparing by subtraction avoids overflow in cur + n, and the first test keeps the
    // subtraction from wrapping. With a cap of 100 and cur at 70, n = 40 is refused because 70 >
    // 60. A failed exchange reloads cur, so the test runs again on the fresh value.
    if (n > limits_.max_total_pending_bytes || cur > limits_.max_total_pending_bytes - n) return false;
  } while (!total_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel));
  return true;
}

// With no keep_seq, drops everything. The caller holds the shard's lock.
void SnapshotReassembler::drop_pending_except(Reassembly& r, std::optional<uint64_t> keep_seq) {
  for (auto it = r.pending.begin(); it != r.pending.end();) {
    if (keep_seq && it->first == *keep_seq) {
      ++it;
      continue;
    }
    release(it->second.charged);
    it = r.pending.erase(it);
  }
}

size_t SnapshotReassembler::drop_stale(Reassembly& r, uint64_t now) {
  size_t n = 0;
  for (auto it = r.pending.begin(); it != r.pending.end();) {
    if (now - it->second.last_touched >= limits_.stale_after_ns) {
      release(it->second.charged);
      it = r.pending.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

Result<std::optional<std::vector<uint8_t>>, SnapshotReassemblyError> SnapshotReassembler::add(
    const SnapshotChunk& c) {
  using K = SnapshotReassemblyError::Kind;
  // Before anything is looked up or allocated: a stranger naming daemons
  // this node never agreed to receive gets nothing buffered.
  if (!accepts_ || !accepts_(c.daemon_origin)) return std::unexpected(refusal(K::UnexpectedOrigin, c.daemon_origin));
  if (c.total_chunks == 0) return std::unexpected(refusal(K::ZeroTotalChunks));
  if (c.total_chunks > kMaxTotalChunks) return std::unexpected(refusal(K::TotalChunksTooLarge, c.total_chunks));
  if (c.chunk_index >= c.total_chunks) {
    return std::unexpected(refusal(K::ChunkIndexOutOfRange, c.chunk_index, c.total_chunks));
  }
  const uint64_t now = clock_->monotonic_ns();
  Shard& sh = shard(c.daemon_origin);
  std::lock_guard lock(sh.mu);
  auto found = sh.daemons.find(c.daemon_origin);
  Reassembly* r = found == sh.daemons.end() ? nullptr : found->second.get();
  // Runs before the later checks, so an expired partial snapshot cannot cause a total_chunks
  // mismatch for a sender starting over.
  if (r) drop_stale(*r, now);
  // An empty chunk gets the same kind as an oversized one, with size 0.
  if (c.bytes.empty() || c.bytes.size() > kMaxSnapshotChunkSize) {
    return std::unexpected(refusal(K::ChunkTooLarge, c.bytes.size()));
  }
  if (r) {
    if (c.seq_through < r->latest_seq_through) {
      return std::unexpected(refusal(K::StaleSeqThrough, c.seq_through, r->latest_seq_through));
    }
    if (c.seq_through > r->latest_seq_through) {
      drop_pending_except(*r, c.seq_through);
      r->latest_seq_through = c.seq_through;
    }
  }

  if (c.total_chunks == 1) {
    if (r) {
      // Only multi-chunk snapshots are ever stored in pending, so a match here means the sender
      // changed its total.
      if (auto it = r->pending.find(c.seq_through); it != r->pending.end()) {
        return std::unexpected(refusal(K::TotalChunksMismatch, 1, it->second.total_chunks));
      }
    }
    return std::optional<std::vector<uint8_t>>(std::in_place, c.bytes.begin(), c.bytes.end());
  }

  if (!r) {
    auto fresh = std::make_unique<Reassembly>();
    fresh->latest_seq_through = c.seq_through;
    r = fresh.get();
    sh.daemons.emplace(c.daemon_origin, std::move(fresh));
  }
  // A refusal undoes the partial snapshot this call created; the daemon's
  // seq_through floor, already raised, stays.
  auto undo = [&](bool created_pending) {
    if (created_pending) r->pending.erase(c.seq_through);
  };
  auto [pit, created_pending] = r->pending.try_emplace(c.seq_through);
  Pending& p = pit->second;
  if (created_pending) {
    p.total_chunks = c.total_chunks;
    p.last_touched = now;
  }
  if (p.total_chunks != c.total_chunks) {
    auto e = refusal(K::TotalChunksMismatch, c.total_chunks, p.total_chunks);
    undo(created_pending);
    return std::unexpected(e);
  }
  auto existing = p.chunks.find(c.chunk_index);
  const uint64_t old_len = existing == p.chunks.end() ? 0 : existing->second.size();
  // A resent index replaces its old bytes: with 1000 buffered, swapping a 400-byte chunk for 300
  // bytes gives base 600 and next 900.
  const uint64_t base = p.buffered_bytes > old_len ? p.buffered_bytes - old_len : 0;
  const uint64_t next = base + c.bytes.size();
  if (next > limits_.max_pending_bytes) {
    auto e = refusal(K::TooManyPendingBytes, p.buffered_bytes, c.bytes.size(), limits_.max_pending_bytes);
    undo(created_pending);
    return std::unexpected(e);
  }
  const uint64_t charge = c.bytes.size() + (existing == p.chunks.end() ? kChunkOverhead : 0);
  // The new bytes are reserved before the old ones are released, so a replacement briefly needs
  // room for both.
  if (!reserve(charge)) {
    auto e = refusal(K::TooManyPendingBytesTotal, total_.load(std::memory_order_acquire), c.bytes.size(),
                     limits_.max_total_pending_bytes);
    undo(created_pending);
    return std::unexpected(e);
  }
  if (existing != p.chunks.end()) {
    release(old_len);
    existing->second.assign(c.bytes.begin(), c.bytes.end());
  } else {
    p.chunks.emplace(c.chunk_index, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
  }
  p.charged = p.charged - old_len + charge;
  p.buffered_bytes = next;
  p.last_touched = now;
  // Indices are distinct and below total_chunks, so equal counts mean none is missing. An empty
  // optional means accepted but incomplete.
  if (p.chunks.size() < p.total_chunks) return std::optional<std::vector<uint8_t>>();

  std::vector<uint8_t> whole;
  whole.reserve(p.buffered_bytes);
  // The map iterates in index order, so arrival order does not matter.
  for (auto& [index, bytes] : p.chunks) whole.insert(whole.end(), bytes.begin(), bytes.end());
  release(p.charged);
  // Only the partial snapshot goes; the daemon's entry stays and keeps its floor.
  r->pending.erase(pit);
  return std::optional<std::vector<uint8_t>>(std::move(whole));
}

void SnapshotReassembler::remove(uint64_t daemon_origin) {
  Shard& sh = shard(daemon_origin);
  std::lock_guard lock(sh.mu);
  auto it = sh.daemons.find(daemon_origin);
  if (it == sh.daemons.end()) return;
  // Charges must be released before the entry is erased, or the global total would stay too high.
  drop_pending_except(*it->second, std::nullopt);
  sh.daemons.erase(it);
}

size_t SnapshotReassembler::sweep() {
  const uint64_t now = clock_->monotonic_ns();
  size_t n = 0;
  for (auto& sh : shards_) {
    std::lock_guard lock(sh.mu);
    // A daemon's seq_through floor outlives its stale partial snapshots: it
    // goes only when a snapshot completes or the migration fails (`remove`),
    // so a sender that pauses cannot bring an older snapshot back. The
    // floors are bounded by the daemons this node accepts chunks for.
    for (auto& [origin, r] : sh.daemons) n += drop_stale(*r, now);
  }
  return n;
}

// Counts daemons with an entry, even those with nothing pending. Shards are locked in turn, so the
// sum may not match any single moment.
size_t SnapshotReassembler::daemon_count() const {
  size_t n = 0;
  for (const auto& sh : shards_) {
    std::lock_guard lock(sh.mu);
    n += sh.daemons.size();
  }
  return n;
}

uint64_t SnapshotReassembler::pending_bytes() const { return total_.load(std::memory_order_acquire); }

}  // namespace orv::compute
