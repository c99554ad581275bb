#include "blob/mesh_blob_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>

#include "blob/payload.h"
#include "common/async.h"
#include "redex/manager.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {

std::string chunk_channel_name(const Hash& hash) { return std::string(kChunkChannelPrefix) + hash_hex(hash); }

namespace {
wire::ChannelName channel_name_of(const Hash& hash) {
  auto name = wire::ChannelName::parse(chunk_channel_name(hash));
  if (!name) bug("chunk channel name refused: " + name.error().to_string());
  return std::move(*name);
}

BlobError open_failed(const redex::RedexError& e) { return backend("mesh blob: open chunk file: " + e.to_string()); }

// Failures that say nothing of the files: another manager or process holds
// the channel, or this process or the host is short of descriptors, memory
// or access. The chunk may be whole; calling it damaged would send a reader
// to rebuild it, or its owner to remove it. A full disk is not among them:
// a channel whose creation it cut short holds nothing, and its stripe
// rebuilds it.
bool held_or_short(int os_error) {
  switch (os_error) {
    case EWOULDBLOCK:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EACCES:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// An existing chunk channel whose files cannot be read as one (one of them
// missing beside the other, or unreadable) holds a chunk that was stored
// and cannot be read back: damaged, as a lost record is, so that a coded
// stripe rebuilds it from its survivors instead of failing the whole read.
BlobError existing_open_failed(const redex::RedexError& e) {
  if (e.kind == redex::RedexErrorKind::Io && !held_or_short(e.os_error())) {
    return corrupt("mesh blob: open chunk file: " + e.to_string());
  }
  return open_failed(e);
}

// The channel's chunk: its latest event (see the header), by seq: a
// channel whose recovery lost an event holds fewer events than its seqs.
std::optional<redex::RedexEvent> latest(redex::RedexFile& file) {
  auto events = file.read_range(0, file.next_seq());
  if (events.empty()) return std::nullopt;
  return std::move(events.back());
}

// A chunk whose every event the log lost when the channel was opened is
// damaged, not absent: it was stored and cannot be read back. A record lost
// after one that survived costs nothing: the survivor holds the chunk, and
// the caller's hash check judges it.
std::optional<BlobError> lost_chunk(const redex::RedexFile& file, const Hash& hash,
                                    const std::optional<redex::RedexEvent>& latest_event) {
  if (latest_event) return std::nullopt;
  for (const redex::LostRange& r : file.recovery_losses()) {
    if (r.count == 0) continue;
    return corrupt("mesh://" + hash_hex(hash) + ": the event log lost the chunk's record at seq " +
                   std::to_string(r.first) + " when it opened the channel (" +
                   std::string(redex::loss_reason_text(r.reason)) + ")");
  }
  return std::nullopt;
}
}  // namespace

// RedexChunkChannels

RedexChunkChannels::RedexChunkChannels(std::shared_ptr<redex::Redex> redex, ChunkChannelSettings settings)
    : redex_(std::move(redex)), settings_(std::move(settings)) {}

RedexChunkChannels::~RedexChunkChannels() = default;

redex::RedexFileConfig RedexChunkChannels::channel_config() const {
  redex::RedexFileConfig c;
  c.persistent = settings_.persistent;
  c.fsync_policy = redex::FsyncNever{};
  c.replication = settings_.replication;
  c.heap_capacity = settings_.sizing.value_or(0);
  c.tail_capacity = redex::kDefaultTailCapacity;
  return c;
}

std::shared_ptr<redex::RedexFile> RedexChunkChannels::cache_get(const Hash& hash) {
  std::lock_guard<std::mutex> lock(cache_mu_);
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void RedexChunkChannels::cache_put(const Hash& hash, std::shared_ptr<redex::RedexFile> file) {
  std::shared_ptr<redex::RedexFile> released;  // dropped after the lock
  std::lock_guard<std::mutex> lock(cache_mu_);
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) {
    released = std::move(it->second->second);
    it->second->second = std::move(file);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= kOpenChunkCacheCapacity) {
    released = std::move(lru_.back().second);
    by_hash_.erase(lru_.back().first);
    lru_.pop_back();
  }
  lru_.emplace_front(hash, std::move(file));
  by_hash_[hash] = lru_.begin();
}

bool RedexChunkChannels::cached(const Hash& hash) const {
  std::lock_guard<std::mutex> lock(cache_mu_);
  return by_hash_.contains(hash);
}

size_t RedexChunkChannels::cache_size() const {
  std::lock_guard<std::mutex> lock(cache_mu_);
  return lru_.size();
}

Result<std::shared_ptr<redex::RedexFile>, BlobError> RedexChunkChannels::open(const Hash& hash) {
  if (auto file = cache_get(hash)) return file;
  auto file = redex_->open_file(channel_name_of(hash), channel_config());
  if (!file) return fail(open_failed(file.error()));
  cache_put(hash, *file);
  return std::move(*file);
}

Result<std::shared_ptr<redex::RedexFile>, BlobError> RedexChunkChannels::find(const Hash& hash) {
  if (auto file = cache_get(hash)) return file;
  auto file = redex_->open_existing(channel_name_of(hash), channel_config());
  if (!file) return fail(existing_open_failed(file.error()));
  if (*file) cache_put(hash, *file);
  return std::move(*file);
}

asio::awaitable<Result<uint64_t, BlobError>> RedexChunkChannels::count(const Hash& hash) {
  auto file = find(hash);
  if (!file) co_return fail(std::move(file.error()));
  if (!*file) co_return uint64_t{0};
  const uint64_t held = (**file).len();
  // An event a read found unreadable stays counted by the log until the
  // channel is opened again. A chunk none of whose events can be read is
  // absent, as it is once the channel is reopened: so storing the content
  // again puts it back, instead of being refused against the lost one.
  if (held > 0 && (**file).losses_found_by_reads() > 0 && !latest(**file)) co_return uint64_t{0};
  co_return held;
}

asio::awaitable<Result<uint64_t, BlobError>> RedexChunkChannels::first_size(const Hash& hash) {
  auto file = find(hash);
  if (!file) co_return fail(std::move(file.error()));
  if (!*file) co_return uint64_t{0};
  auto event = latest(**file);
  co_return event ? event->payload.size() : 0;
}

asio::awaitable<Result<void, BlobError>> RedexChunkChannels::append(const Hash& hash, std::span<const uint8_t> data) {
  auto file = open(hash);
  if (!file) co_return fail(std::move(file.error()));
  auto appended = (*file)->append(data);
  if (!appended) co_return fail(backend("mesh blob: append chunk: " + appended.error().to_string()));
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<std::optional<Bytes>, BlobError>> RedexChunkChannels::read_first(const Hash& hash) {
  auto file = find(hash);
  if (!file) co_return fail(std::move(file.error()));
  if (!*file) co_return std::optional<Bytes>();
  auto event = latest(**file);
  if (auto damaged = lost_chunk(**file, hash, event)) co_return fail(std::move(*damaged));
  if (!event) co_return std::optional<Bytes>();
  const redex::Bytes& bytes = event->payload;
  co_return std::optional<Bytes>(Bytes(bytes.data(), bytes.data() + bytes.size()));
}

asio::awaitable<Result<std::optional<SharedChunk>, BlobError>> RedexChunkChannels::read_first_shared(
    const Hash& hash) {
  auto file = find(hash);
  if (!file) co_return fail(std::move(file.error()));
  if (!*file) co_return std::optional<SharedChunk>();
  auto event = latest(**file);
  if (auto damaged = lost_chunk(**file, hash, event)) co_return fail(std::move(*damaged));
  if (!event) co_return std::optional<SharedChunk>();
  // The view keeps the log's buffer alive; the log never writes into bytes
  // a view shows.
  auto view = std::make_shared<const redex::Bytes>(std::move(event->payload));
  const std::span<const uint8_t> bytes = view->span();
  co_return std::optional<SharedChunk>(SharedChunk{std::move(view), bytes});
}

asio::awaitable<Result<void, BlobError>> RedexChunkChannels::replace(const Hash& hash, std::span<const uint8_t> data) {
  co_return co_await append(hash, data);
}

// MeshBlobAdapter

Result<std::shared_ptr<MeshBlobAdapter>, std::string> MeshBlobAdapter::create(std::shared_ptr<redex::Redex> redex,
                                                                             MeshBlobAdapterOptions options) {
  if (!redex) return fail(std::string("mesh blob: no Redex manager"));
  if (auto ok = validate_overflow(options.overflow); !ok) return fail(std::move(ok.error()));
  return std::shared_ptr<MeshBlobAdapter>(new MeshBlobAdapter(std::move(redex), std::move(options)));
}

MeshBlobAdapter::MeshBlobAdapter(std::shared_ptr<redex::Redex> redex, MeshBlobAdapterOptions options)
    : options_(std::move(options)),
      channels_(std::make_shared<RedexChunkChannels>(std::move(redex), options_.chunks)),
      store_(std::make_shared<ChannelChunkStore>(channels_, options_.clock)),
      trees_(std::make_unique<TreeStore>(store_,
                                         TreeStoreOptions{options_.id, options_.tree_node_cache_bytes, options_.clock})),
      overflow_(options_.overflow) {}

asio::awaitable<Result<void, BlobError>> MeshBlobAdapter::store_chunk(const Hash& hash, std::span<const uint8_t> data) {
  co_return co_await store_->store_chunk(hash, data);
}

asio::awaitable<Result<Bytes, BlobError>> MeshBlobAdapter::read_chunk(const Hash& hash) {
  co_return co_await store_->read_chunk(hash);
}

asio::awaitable<Result<SharedChunk, BlobError>> MeshBlobAdapter::read_chunk_shared(const Hash& hash) {
  co_return co_await store_->read_chunk_shared(hash);
}

asio::awaitable<Result<bool, BlobError>> MeshBlobAdapter::chunk_exists(const Hash& hash) {
  co_return co_await store_->chunk_exists(hash);
}

asio::awaitable<Result<void, BlobError>> MeshBlobAdapter::store(const BlobRef& ref, std::span<const uint8_t> data) {
  if (ref.is_tree()) {
    co_return fail(backend("mesh blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"));
  }
  if (const SmallRef* small = ref.as_small()) {
    if (small->size != data.size()) {
      co_return fail(backend("mesh blob: Small size mismatch: declared " + std::to_string(small->size) + ", actual " +
                             std::to_string(data.size())));
    }
    Hash got;
    if (data.size() < kBlake3InlineLimit) {
      got = hash::blake3(data);
    } else {
      auto copy = std::make_shared<const Bytes>(data.begin(), data.end());
      got = co_await hash_chunk(copy);
    }
    if (got != small->hash) co_return fail(hash_mismatch(small->hash, got));
    auto stored = co_await store_->store_chunk(got, data);
    if (!stored) co_return stored;
  } else {
    const ManifestRef& m = *ref.as_manifest();
    if (m.encoding.reed_solomon) {
      co_return fail(backend("mesh blob: encoding " + m.encoding.debug_text() +
                             " is reserved for v0.3 and not supported by the v0.2 store path"));
    }
    if (m.total_size != data.size()) {
      co_return fail(backend("mesh blob: Manifest total_size mismatch: declared " + std::to_string(m.total_size) +
                             ", actual " + std::to_string(data.size())));
    }
    auto plan = check_payload_cap(data);
    if (!plan) co_return fail(std::move(plan.error()));
    const ChunkedPlan* chunked = std::get_if<ChunkedPlan>(&*plan);
    if (!chunked) {
      co_return fail(backend(
          "mesh blob: Manifest with payload ≤ chunk threshold; caller should have produced BlobRef::Small"));
    }
    if (chunked->chunks.size() != m.chunks.size()) {
      co_return fail(backend("mesh blob: Manifest chunk count mismatch: declared " + std::to_string(m.chunks.size()) +
                             ", actual " + std::to_string(chunked->chunks.size())));
    }
    for (size_t i = 0; i < m.chunks.size(); ++i) {
      if (chunked->chunks[i].hash != m.chunks[i].hash) {
        co_return fail(backend("mesh blob: chunk " + std::to_string(i) + " hash mismatch"));
      }
      if (chunked->chunks[i].size != m.chunks[i].size) {
        co_return fail(backend("mesh blob: chunk " + std::to_string(i) + " size mismatch"));
      }
    }
    // Up to 16 writes at once, and every one runs even after one fails, so a
    // retry has less to do; the first failure to arrive is the answer.
    std::optional<BlobError> first;
    const std::vector<PlannedChunk>& chunks = chunked->chunks;
    std::function<asio::awaitable<bool>(size_t)> write = [&](size_t i) -> asio::awaitable<bool> {
      auto stored = co_await store_->store_chunk(chunks[i].hash, chunks[i].bytes);
      if (!stored && !first) first = std::move(stored.error());
      co_return true;
    };
    co_await for_each_bounded(chunks.size(), kChunkOpsInFlight, std::move(write));
    if (first) co_return fail(std::move(*first));
  }
  metrics().add(BlobMetrics::kBlobsStored, 1);
  metrics().add(BlobMetrics::kBytesStored, data.size());
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<Bytes, BlobError>> MeshBlobAdapter::fetch(const BlobRef& ref) {
  if (ref.is_tree()) {
    co_return fail(backend("mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs"));
  }
  if (const SmallRef* small = ref.as_small()) {
    const Hash h = small->hash;
    auto bytes = co_await store_->read_chunk(h);
    if (!bytes) co_return bytes;
    metrics().add(BlobMetrics::kBlobsFetched, 1);
    record_heat(std::span<const Hash>(&h, 1));
    co_return bytes;
  }
  const ManifestRef& m = *ref.as_manifest();
  if (m.total_size > kBulkFetchCap) {
    co_return fail(backend("mesh blob: Manifest total_size " + std::to_string(m.total_size) +
                           " exceeds bulk-fetch cap " + std::to_string(kBulkFetchCap) +
                           "; use fetch_range or per-chunk fetch_chunk for large payloads"));
  }
  // Up to 16 reads at once, each copied to its own place in the output, so
  // the bytes stand in chunk order; the failure of the lowest chunk that
  // failed is the answer, and no read starts after a failure.
  std::vector<uint64_t> offsets(m.chunks.size());
  uint64_t total = 0;
  for (size_t i = 0; i < m.chunks.size(); ++i) {
    offsets[i] = total;
    total += m.chunks[i].size;
  }
  Bytes out(total);
  std::optional<std::pair<size_t, BlobError>> failed;
  std::function<asio::awaitable<bool>(size_t)> read = [&](size_t i) -> asio::awaitable<bool> {
    const ChunkRef& c = m.chunks[i];
    auto bytes = co_await store_->read_chunk(c.hash);
    std::optional<BlobError> error;
    if (!bytes) {
      error = std::move(bytes.error());
    } else if (bytes->size() != c.size) {
      error = backend("mesh blob: chunk " + hash_hex(c.hash) + " fetched size " + std::to_string(bytes->size()) +
                      " != declared " + std::to_string(c.size));
    } else {
      std::copy(bytes->begin(), bytes->end(), out.begin() + static_cast<ptrdiff_t>(offsets[i]));
    }
    if (error && (!failed || i < failed->first)) failed.emplace(i, std::move(*error));
    co_return !failed;
  };
  co_await for_each_bounded(m.chunks.size(), kChunkOpsInFlight, std::move(read));
  if (failed) co_return fail(std::move(failed->second));
  std::vector<Hash> touched;
  touched.reserve(m.chunks.size());
  for (const ChunkRef& c : m.chunks) touched.push_back(c.hash);
  metrics().add(BlobMetrics::kBlobsFetched, 1);
  record_heat(touched);
  co_return out;
}

asio::awaitable<Result<Bytes, BlobError>> MeshBlobAdapter::fetch_range(const BlobRef& ref, uint64_t start,
                                                                       uint64_t end) {
  if (end < start) {
    co_return fail(backend("mesh blob: range.start (" + std::to_string(start) + ") > range.end (" +
                           std::to_string(end) + ")"));
  }
  if (start == end) co_return Bytes{};
  if (end - start > kRangeFetchCap) {
    co_return fail(backend("mesh blob: range length " + std::to_string(end - start) + " exceeds per-call cap " +
                           std::to_string(kRangeFetchCap) + " (page through smaller slices for streaming reads)"));
  }
  std::vector<Hash> touched;
  Bytes out;
  if (const SmallRef* small = ref.as_small()) {
    if (end > small->size) {
      co_return fail(backend("mesh blob: range.end " + std::to_string(end) + " exceeds Small size " +
                             std::to_string(small->size)));
    }
    const Hash h = small->hash;
    auto bytes = co_await store_->read_chunk(h);
    if (!bytes) co_return fail(std::move(bytes.error()));
    if (bytes->size() < end) co_return fail(chunk_too_short(h, start, end, bytes->size()));
    out.assign(bytes->begin() + static_cast<ptrdiff_t>(start), bytes->begin() + static_cast<ptrdiff_t>(end));
    touched.push_back(h);
  } else if (const TreeRef* tree = ref.as_tree()) {
    if (end > tree->total_size) {
      co_return fail(backend("mesh blob: range.end " + std::to_string(end) + " exceeds Tree total_size " +
                             std::to_string(tree->total_size)));
    }
    out.reserve(end - start);
    auto walked = co_await trees_->walk_tree(tree->root_hash, start, end, tree->total_size, tree->depth, out, touched);
    if (!walked) co_return fail(std::move(walked.error()));
  } else {
    const ManifestRef& m = *ref.as_manifest();
    auto pieces = byte_range_to_chunks(ref, start, end);
    if (!pieces) co_return fail(std::move(pieces.error()));
    // As fetch: up to 16 reads at once, each piece copied to its place.
    std::vector<uint64_t> offsets(pieces->size());
    uint64_t total = 0;
    for (size_t i = 0; i < pieces->size(); ++i) {
      offsets[i] = total;
      total += (*pieces)[i].end - (*pieces)[i].start;
    }
    out.resize(total);
    std::optional<std::pair<size_t, BlobError>> failed;
    std::function<asio::awaitable<bool>(size_t)> read = [&](size_t i) -> asio::awaitable<bool> {
      const RangePiece& p = (*pieces)[i];
      const Hash h = m.chunks[p.chunk_index].hash;
      auto bytes = co_await store_->read_chunk(h);
      std::optional<BlobError> error;
      if (!bytes) {
        error = std::move(bytes.error());
      } else if (bytes->size() < p.end) {
        error = chunk_too_short(h, p.start, p.end, bytes->size());
      } else {
        std::copy(bytes->begin() + p.start, bytes->begin() + p.end, out.begin() + static_cast<ptrdiff_t>(offsets[i]));
      }
      if (error && (!failed || i < failed->first)) failed.emplace(i, std::move(*error));
      co_return !failed;
    };
    co_await for_each_bounded(pieces->size(), kChunkOpsInFlight, std::move(read));
    if (failed) co_return fail(std::move(failed->second));
    touched.reserve(pieces->size());
    for (const RangePiece& p : *pieces) touched.push_back(m.chunks[p.chunk_index].hash);
  }
  record_heat(touched);
  co_return out;
}

asio::awaitable<Result<bool, BlobError>> MeshBlobAdapter::exists(const BlobRef& ref) {
  if (const SmallRef* small = ref.as_small()) co_return co_await store_->chunk_exists(small->hash);
  if (const TreeRef* tree = ref.as_tree()) co_return co_await store_->chunk_exists(tree->root_hash);
  for (const ChunkRef& c : ref.as_manifest()->chunks) {
    auto present = co_await store_->chunk_exists(c.hash);
    if (!present || !*present) co_return present;
  }
  co_return true;
}

void MeshBlobAdapter::record_heat(std::span<const Hash> touched) {
  if (!options_.heat_tau || touched.empty()) return;
  const double tau_s = std::chrono::duration<double>(*options_.heat_tau).count();
  std::lock_guard<std::mutex> lock(heat_mu_);
  const uint64_t now = options_.clock->monotonic_ns();
  for (const Hash& h : touched) {
    auto [it, inserted] = heat_.try_emplace(h, Heat{0, now});
    Heat& e = it->second;
    if (tau_s > 0 && e.heat != 0) {
      double x = now > e.last_ns ? static_cast<double>(now - e.last_ns) / 1e9 / tau_s : 0;
      e.heat = x > 64 ? 0 : e.heat * std::exp(-x);
      if (e.heat < 2.220446049250313e-16) e.heat = 0;
    }
    e.heat += 1.0;
    e.last_ns = now;
  }
}

std::optional<double> MeshBlobAdapter::heat(const Hash& hash) const {
  std::lock_guard<std::mutex> lock(heat_mu_);
  auto it = heat_.find(hash);
  if (it == heat_.end()) return std::nullopt;
  return it->second.heat;
}

OverflowConfig MeshBlobAdapter::overflow() const {
  std::shared_lock lock(overflow_mu_);
  return overflow_;
}

Result<void, std::string> MeshBlobAdapter::set_overflow(const OverflowConfig& config) {
  if (auto ok = validate_overflow(config); !ok) return ok;
  std::unique_lock lock(overflow_mu_);
  overflow_ = config;
  return {};
}

void MeshBlobAdapter::set_overflow_enabled(bool enabled) {
  std::unique_lock lock(overflow_mu_);
  overflow_.enabled = enabled;
}

}  // namespace orv::blob
