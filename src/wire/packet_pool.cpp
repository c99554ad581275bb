/*
 * Lends packet builders through per-thread caches that sit in front of each pool's shared queue.
 * Acquiring looks up the calling thread's entry by pool id, refills it from the queue when it is
 * empty, and makes a new builder when the queue has none either. Releasing puts the builder into
 * the cache of whichever thread releases it, or into the queue once that cache is full. Caches
 * hold only a weak reference to a pool's liveness token, so idle builders can outlast their pool
 * until a sweep or the thread's end.
 */
#include "wire/packet_pool.h"

#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace orv::wire {

namespace {
// Ids only count up, so a new pool never picks up builders that a dead pool left in some thread's
// cache.
std::atomic<uint64_t> g_next_pool_id{0};

struct CacheEntry {
  std::weak_ptr<int> liveness;
  std::vector<std::unique_ptr<PacketBuilder>> idle;
};

struct ThreadCache {
  std::unordered_map<uint64_t, CacheEntry> pools;
  uint64_t ops = 0;
  // The entry of the pool used last: a thread tends to build packet after
  // packet of one session. Entries keep their place in the map until a
  // sweep erases some.
  uint64_t last_id = 0;
  CacheEntry* last = nullptr;

  // Counts one pool operation; every 4096th frees builders of dead pools.
  void tick() {
    if (++ops % PacketPool::kSweepEvery == 0) {
      std::erase_if(pools, [](const auto& kv) { return kv.second.liveness.expired(); });
      last = nullptr;
    }
  }

  // The calling thread's entry of pool `id`, counting one operation.
  CacheEntry& entry(uint64_t id, const std::shared_ptr<int>& liveness) {
    tick();
    if (last != nullptr && last_id == id) return *last;
    auto [it, inserted] = pools.try_emplace(id);
    if (inserted || it->second.liveness.expired()) it->second.liveness = liveness;
    last_id = id;
    last = &it->second;
    return *last;
  }
};

ThreadCache& thread_cache() {
  thread_local ThreadCache cache;
  return cache;
}
}  // namespace

PacketBuilder& PooledBuilder::get() {
  if (!builder_) bug("PooledBuilder used after drop");
  return *builder_;
}

void PooledBuilder::release() {
  // The move below empties the handle, so a second release, or the destructor after an explicit
  // one, does nothing.
  if (!builder_) return;
  pool_->give_back(std::move(builder_));
}

std::shared_ptr<PacketPool> PacketPool::make(size_t capacity, const SecretKey32& send_key, uint64_t session_id,
                                             SendCounter counter) {
  if (capacity == 0) fatal("capacity must be non-zero");
  return std::shared_ptr<PacketPool>(new PacketPool(capacity, send_key, session_id, std::move(counter)));
}

PacketPool::PacketPool(size_t capacity, const SecretKey32& send_key, uint64_t session_id, SendCounter counter)
    : idle_(capacity),
      id_(g_next_pool_id.fetch_add(1)),
      send_key_(send_key),
      session_id_(session_id),
      liveness_(std::make_shared<int>(0)),
      counter_(std::move(counter)) {
  for (size_t i = 0; i < capacity; ++i) {
    auto b = std::make_unique<PacketBuilder>(PacketBuilder::new_pooled(send_key_, session_id_, reserved_word_, counter_));
    idle_.try_push(b);
  }
}

PacketPool::~PacketPool() = default;

void PacketPool::prepare(PacketBuilder& b) {
  if (b.session_id() != session_id_) b.rebind(send_key_, session_id_, counter_);
  b.reserved_word_ = reserved_word_;
}

PooledBuilder PacketPool::acquire() {
  CacheEntry& entry = thread_cache().entry(id_, liveness_);
  // With an empty cache and 20 builders queued, 8 move over, one is handed out, 7 stay cached and
  // 12 remain queued. An empty queue just ends the refill early.
  if (entry.idle.empty()) {
    for (size_t i = 0; i < kRefillBatch; ++i) {
      auto b = idle_.try_pop();
      if (!b) break;
      entry.idle.push_back(std::move(*b));
    }
  }
  std::unique_ptr<PacketBuilder> b;
  if (!entry.idle.empty()) {
    b = std::move(entry.idle.back());
    entry.idle.pop_back();
    prepare(*b);
  } else {
    b = std::make_unique<PacketBuilder>(PacketBuilder::new_pooled(send_key_, session_id_, reserved_word_, counter_));
  }
  return PooledBuilder(this, std::move(b));
}

void PacketPool::give_back(std::unique_ptr<PacketBuilder> b) {
  prepare(*b);
  CacheEntry& entry = thread_cache().entry(id_, liveness_);
  // With 16 already cached, the next one returned goes to the queue, where other threads can take
  // it.
  if (entry.idle.size() < kLocalLimit) {
    entry.idle.push_back(std::move(b));
    return;
  }
  idle_.try_push(b);  // a full queue leaves `b` here, and it is freed
}

SharedBytes PacketPool::build_heartbeat() {
  auto b = acquire();
  return b.build_heartbeat();
}

size_t PacketPool::thread_cached(uint64_t pool_id) {
  auto& cache = thread_cache();
  auto it = cache.pools.find(pool_id);
  return it == cache.pools.end() ? 0 : it->second.idle.size();
}

}  // namespace orv::wire
