/*
 * Stores each chunk once under its hash and checks the bytes when the store reads them back. A
 * store enters the hash's lane, asks the channels for an entry, appends or compares lengths, and
 * only then updates the ledger. Reads use neither lanes nor ledger: they fetch the first entry,
 * hash it and compare. Mutexes guard the maps, while a lane uses an asynchronous semaphore because
 * it is held across co_await. The store must outlive its running operations, which point into it.
 */
#include "blob/chunk_store.h"

#include "blob/chunk_hash.h"
#include "common/async_semaphore.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {

std::string mesh_uri(const Hash& hash) { return "mesh://" + hash_hex(hash); }

// MemoryChunkChannels

asio::awaitable<Result<std::optional<SharedChunk>, BlobError>> ChunkChannels::read_first_shared(const Hash& hash) {
  auto entry = co_await read_first(hash);
  if (!entry) co_return fail(std::move(entry.error()));
  if (!*entry) co_return std::optional<SharedChunk>();
  auto owned = std::make_shared<const Bytes>(std::move(**entry));
  // Taken before the move below: the initialiser moves the pointer first, so going through it
  // afterwards would dereference null. The move leaves the bytes where they are, so the view stays
  // valid.
  const std::span<const uint8_t> bytes(*owned);
  co_return std::optional<SharedChunk>(SharedChunk{std::move(owned), bytes});
}

asio::awaitable<Result<uint64_t, BlobError>> MemoryChunkChannels::count(const Hash& hash) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] makes an empty channel for an unknown hash, which is why occupied() and all() skip
  // channels without entries.
  co_return channels_[hash].size();
}

asio::awaitable<Result<uint64_t, BlobError>> MemoryChunkChannels::first_size(const Hash& hash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& ch = channels_[hash];
  co_return ch.empty() ? 0 : ch.front()->size();
}

asio::awaitable<Result<void, BlobError>> MemoryChunkChannels::append(const Hash& hash, std::span<const uint8_t> data) {
  auto entry = std::make_shared<const Bytes>(data.begin(), data.end());
  std::lock_guard<std::mutex> lock(mu_);
  channels_[hash].push_back(std::move(entry));
  ++appends_;
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<std::optional<Bytes>, BlobError>> MemoryChunkChannels::read_first(const Hash& hash) {
  std::shared_ptr<const Bytes> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& ch = channels_[hash];
    // Only the pointer is copied under the lock. Entries are const, so the bytes can be copied
    // later, even if replace() or erase() has since removed the entry.
    if (!ch.empty()) entry = ch.front();
  }
  if (!entry) co_return std::optional<Bytes>();
  co_return std::optional<Bytes>(*entry);
}

asio::awaitable<Result<std::optional<SharedChunk>, BlobError>> MemoryChunkChannels::read_first_shared(
    const Hash& hash) {
  std::shared_ptr<const Bytes> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& ch = channels_[hash];
    if (!ch.empty()) entry = ch.front();
  }
  if (!entry) co_return std::optional<SharedChunk>();
  // The view shows the stored entry itself; one taken before replace() keeps the old bytes, since
  // its owner holds them.
  const std::span<const uint8_t> bytes(*entry);
  co_return std::optional<SharedChunk>(SharedChunk{std::move(entry), bytes});
}

asio::awaitable<Result<void, BlobError>> MemoryChunkChannels::replace(const Hash& hash, std::span<const uint8_t> data) {
  auto entry = std::make_shared<const Bytes>(data.begin(), data.end());
  std::lock_guard<std::mutex> lock(mu_);
  auto& ch = channels_[hash];
  ch.clear();
  ch.push_back(std::move(entry));
  ++appends_;
  co_return Result<void, BlobError>{};
}

uint64_t MemoryChunkChannels::entries(const Hash& hash) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(hash);
  return it == channels_.end() ? 0 : it->second.size();
}

std::optional<Bytes> MemoryChunkChannels::first(const Hash& hash) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(hash);
  if (it == channels_.end() || it->second.empty()) return std::nullopt;
  return *it->second.front();
}

size_t MemoryChunkChannels::occupied() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [h, ch] : channels_) n += !ch.empty();
  return n;
}

uint64_t MemoryChunkChannels::appends() const {
  std::lock_guard<std::mutex> lock(mu_);
  return appends_;
}

std::vector<std::pair<Hash, Bytes>> MemoryChunkChannels::all() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<Hash, Bytes>> out;
  for (const auto& [h, ch] : channels_) {
    if (!ch.empty()) out.emplace_back(h, *ch.front());
  }
  return out;
}

void MemoryChunkChannels::erase(const Hash& hash) {
  std::lock_guard<std::mutex> lock(mu_);
  channels_.erase(hash);
}

void MemoryChunkChannels::overwrite(const Hash& hash, Bytes data) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& ch = channels_[hash];
  ch.clear();
  ch.push_back(std::make_shared<const Bytes>(std::move(data)));
}

// ChunkIndex

void ChunkIndex::record_stored(const Hash& hash, uint64_t size, uint64_t now_ms) {
  Shard& s = shard(hash);
  std::lock_guard<std::mutex> lock(s.mu);
  auto [it, inserted] = s.entries.try_emplace(hash);
  if (inserted) {
    it->second = ChunkIndexEntry{size, now_ms, now_ms, 0, 0};
    return;
  }
  // A repeat store moves the last-touched time only: stored at 1000 ms and again at 1005 ms, the
  // entry keeps first_seen_ms 1000 and gets last_touched_ms 1005. A size already recorded stays.
  it->second.last_touched_ms = now_ms;
  if (!it->second.size) it->second.size = size;
}

std::optional<ChunkIndexEntry> ChunkIndex::get(const Hash& hash) const {
  const Shard& s = shard(hash);
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.entries.find(hash);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

uint64_t ChunkIndex::zero_refcount() const {
  uint64_t n = 0;
  // One shard is locked at a time, so under concurrent stores the sum is not a snapshot.
  for (const Shard& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& [h, e] : s.entries) n += e.refcount == 0;
  }
  return n;
}

// ChannelChunkStore

struct ChannelChunkStore::Lanes {
  struct Lane {
    Semaphore lock{1};
    size_t users = 0;
  };
  struct Shard {
    std::mutex mu;
    std::map<Hash, std::shared_ptr<Lane>> lanes;
  };
  static constexpr size_t kShards = 16;
  Shard shards[kShards];

  Shard& shard(const Hash& h) { return shards[h[1] % kShards]; }

  std::shared_ptr<Lane> enter(const Hash& h) {
    Shard& s = shard(h);
    std::lock_guard<std::mutex> lock(s.mu);
    auto& lane = s.lanes[h];
    if (!lane) lane = std::make_shared<Lane>();
    // Counts the holder and the waiters, before the wait begins. With stores A and B of one hash
    // users is 2; A leaving makes it 1, so the lane stays and a third store queues there instead
    // of opening a second lane.
    ++lane->users;
    return lane;
  }
  void leave(const Hash& h) {
    Shard& s = shard(h);
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.lanes.find(h);
    if (it != s.lanes.end() && --it->second->users == 0) s.lanes.erase(it);
  }
  size_t size() {
    size_t n = 0;
    for (Shard& s : shards) {
      std::lock_guard<std::mutex> lock(s.mu);
      n += s.lanes.size();
    }
    return n;
  }
};

namespace {
// A hash's lane held: left on every exit, cancellation included.
struct LaneHold {
  ChannelChunkStore::Lanes* lanes;
  Hash hash;
  std::shared_ptr<ChannelChunkStore::Lanes::Lane> lane;
  SemaphorePermit permit;
  // Enters before any wait, so the destructor's leave() has its matching count even when the
  // permit never comes. A copy would leave twice, hence the deleted copy constructor.
  LaneHold(ChannelChunkStore::Lanes* l, const Hash& h) : lanes(l), hash(h), lane(l->enter(h)) {}
  LaneHold(const LaneHold&) = delete;
  ~LaneHold() {
    // The permit goes back before the user count drops. The lane pointer held here keeps the
    // semaphore alive even if leave() erases the map's own.
    permit.release();
    lanes->leave(hash);
  }
};

// Waits for the hash's lane; stores of one hash run one after another.
asio::awaitable<std::unique_ptr<LaneHold>> hold_lane(ChannelChunkStore::Lanes* lanes, Hash hash) {
  auto hold = std::make_unique<LaneHold>(lanes, hash);
  auto permit = co_await hold->lane->lock.acquire();
  if (!permit) bug("chunk store lane closed");
  hold->permit = std::move(*permit);
  co_return hold;
}
}  // namespace

ChannelChunkStore::ChannelChunkStore(std::shared_ptr<ChunkChannels> channels, std::shared_ptr<const Clock> clock)
    : channels_(std::move(channels)), clock_(std::move(clock)), lanes_(std::make_unique<Lanes>()) {}

// Defined here because destroying unique_ptr<Lanes> needs the complete type, which the header only
// declares.
ChannelChunkStore::~ChannelChunkStore() = default;

// Counts lanes, not stores: ten stores of one hash give 1.
size_t ChannelChunkStore::in_flight() const { return lanes_->size(); }

asio::awaitable<Result<void, BlobError>> ChannelChunkStore::store_chunk(const Hash& hash,
                                                                        std::span<const uint8_t> data) {
  // The parameter is a reference, so the hash is copied into the coroutine frame before the first
  // wait. The span's bytes are not: the caller keeps them valid until the store ends, the wait for
  // the lane included.
  const Hash h = hash;
  auto hold = co_await hold_lane(lanes_.get(), h);
  co_return co_await store_locked(h, data);
}

// Runs with the lane held. Otherwise two stores could both see a count of 0 across the co_await
// and both append.
asio::awaitable<Result<void, BlobError>> ChannelChunkStore::store_locked(const Hash& hash,
                                                                         std::span<const uint8_t> data) {
  auto count = co_await channels_->count(hash);
  if (!count) co_return fail(count.error());
  uint64_t now_ms = clock_->wall_ms();
  if (*count == 0) {
    auto appended = co_await channels_->append(hash, data);
    if (!appended) co_return fail(appended.error());
    index_.record_stored(hash, data.size(), now_ms);
    co_return Result<void, BlobError>{};
  }
  auto stored = co_await channels_->first_size(hash);
  if (!stored) co_return fail(stored.error());
  // Only lengths are compared and nothing is hashed, so there is no digest to report as actual.
  // With 4 bytes stored, an offer of 5 is refused and the ledger stays as it was.
  if (*stored != data.size()) co_return fail(hash_mismatch(hash, Hash{}));
  index_.record_stored(hash, data.size(), now_ms);
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<Bytes, BlobError>> ChannelChunkStore::read_chunk(const Hash& hash) {
  const Hash h = hash;
  auto entry = co_await channels_->read_first(h);
  if (!entry) co_return fail(entry.error());
  if (!*entry) co_return fail(not_found(mesh_uri(h)));
  Hash got = hash::blake3(**entry);
  if (got != h) co_return fail(hash_mismatch(h, got));
  co_return std::move(**entry);
}

asio::awaitable<Result<SharedChunk, BlobError>> ChannelChunkStore::read_chunk_shared(const Hash& hash) {
  const Hash h = hash;
  auto entry = co_await channels_->read_first_shared(h);
  if (!entry) co_return fail(entry.error());
  if (!*entry) co_return fail(not_found(mesh_uri(h)));
  // The helper gets its own reference to the owner, because pool threads may still read the bytes
  // after a cancelled wait; entry keeps its reference for the result.
  Hash got = co_await hash_chunk_bytes((*entry)->owner, (*entry)->bytes);
  if (got != h) co_return fail(hash_mismatch(h, got));
  co_return std::move(**entry);
}

asio::awaitable<Result<bool, BlobError>> ChannelChunkStore::chunk_exists(const Hash& hash) {
  auto count = co_await channels_->count(hash);
  if (!count) co_return fail(count.error());
  co_return *count > 0;
}

asio::awaitable<Result<void, BlobError>> ChannelChunkStore::replace_chunk(const Hash& hash,
                                                                          std::span<const uint8_t> data) {
  const Hash h = hash;
  // Takes the same lane as store_chunk(), so no replacement falls between a store's count and its
  // length check.
  auto hold = co_await hold_lane(lanes_.get(), h);
  auto replaced = co_await channels_->replace(h, data);
  if (!replaced) co_return fail(replaced.error());
  index_.record_stored(h, data.size(), clock_->wall_ms());
  co_return Result<void, BlobError>{};
}

}  // namespace orv::blob
