/*
 * Maps each call to its open upload and feeds request chunks into that upload's queue. The mutex
 * covers map access only; sends and closes go through a shared_ptr taken out of the map, so the
 * upload stays alive if its route goes meanwhile.
 */
#include "rpc/chunk_routes.h"

#include "rpc/request_envelope.h"

namespace orv::rpc {

void ChunkRoutes::open(const CallKey& key, std::shared_ptr<Upload> upload) {
  std::shared_ptr<Upload> replaced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    replaced = std::exchange(routes_[key], std::move(upload));
  }
  if (replaced) replaced->items.close();
}

void ChunkRoutes::close(const CallKey& key, const Upload* only) {
  std::shared_ptr<Upload> upload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find(key);
    // Comparing with `only` keeps an ending call from closing a newer upload opened under the same
    // key.
    if (it == routes_.end() || (only && it->second.get() != only)) return;
    upload = std::move(it->second);
    routes_.erase(it);
  }
  upload->items.close();
}

void ChunkRoutes::deliver(const CallKey& key, std::span<const uint8_t> payload, ServiceMetrics* metrics,
                          const ChunkAdmission* org) {
  auto chunk = decode_request_chunk(payload);
  if (!chunk || chunk->call_id != key.call_id) return;
  std::shared_ptr<Upload> upload;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = routes_.find(key); it != routes_.end()) upload = it->second;
  }
  if (!upload) return;
  const bool end = (chunk->flags & FLAG_RPC_END_OF_REQUEST) != 0;
  // An empty chunk without the end flag is still queued as an item; an empty one with it only ends
  // the upload.
  if (!chunk->body.empty() || !end) {
    if (org && !org->admit(chunk->body.size())) return;
    if (!upload->items.try_send(std::move(chunk->body))) {
      if (!upload->overflowed.exchange(true) && metrics) {
        metrics->request_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
      }
      close(key, upload.get());
      if (org) org->overflowed();
      return;
    }
  }
  if (end) {
    // Set before the close, so a reader that sees the queue end can already tell a whole upload
    // from a cut one.
    upload->whole.store(true);
    close(key, upload.get());
  }
}

size_t ChunkRoutes::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return routes_.size();
}

bool ChunkRoutes::is_open(const CallKey& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  return routes_.contains(key);
}

}  // namespace orv::rpc
