/*
 * Routes a channel's events to the one handler installed for it. Changes take the table lock
 * exclusively and lookups share it, while an atomic count lets delivery skip the lock when the
 * table is empty. Removing or replacing an entry needs the id that its add or last replace
 * returned.
 */
#include "mesh/channel/channel_handlers.h"

#include <mutex>

#include "mesh/channel/channel_ops.h"

namespace orv::mesh {

ChannelHandlerTable::Added ChannelHandlerTable::add(uint64_t channel_hash, std::shared_ptr<const ChannelHandler> handler) {
  std::unique_lock lock(mu_);
  // Hashes 0x10005 and 0x20005 both land under key 5, so the full hash is compared below. A
  // refusal leaves no empty list behind, since it needs an entry already there.
  auto& list = keys_[uint16_t(channel_hash)];
  for (const Entry& e : list) {
    if (e.channel_hash == channel_hash) return {};
  }
  // Ids start at 1; 0 is what a refused add or replace returns.
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_acq_rel) + 1;
  list.push_back(Entry{channel_hash, id, std::move(handler)});
  count_.fetch_add(1, std::memory_order_acq_rel);
  return {true, id};
}

std::shared_ptr<const ChannelHandler> ChannelHandlerTable::remove(uint64_t channel_hash, uint64_t handler_id) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(uint16_t(channel_hash));
  if (it == keys_.end()) return nullptr;
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->channel_hash != channel_hash || e->handler_id != handler_id) continue;
    auto handler = std::move(e->handler);
    list.erase(e);
    // Keeps every stored list non-empty, which key_count() relies on. `list` dangles from here on.
    if (list.empty()) keys_.erase(it);
    count_.fetch_sub(1, std::memory_order_acq_rel);
    return handler;
  }
  return nullptr;
}

ChannelHandlerTable::Added ChannelHandlerTable::replace(uint64_t channel_hash, uint64_t handler_id,
                                                        std::shared_ptr<const ChannelHandler> handler) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(uint16_t(channel_hash));
  if (it == keys_.end()) return {};
  for (Entry& e : it->second) {
    if (e.channel_hash != channel_hash || e.handler_id != handler_id) continue;
    // The fresh id makes the caller's old one stale; count_ stays as it is because the entry is
    // reused.
    e.handler_id = next_id_.fetch_add(1, std::memory_order_acq_rel) + 1;
    e.handler = std::move(handler);
    return {true, e.handler_id};
  }
  return {};
}

bool ChannelHandlerTable::contains(uint64_t channel_hash) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(uint16_t(channel_hash));
  if (it == keys_.end()) return false;
  for (const Entry& e : it->second) {
    if (e.channel_hash == channel_hash) return true;
  }
  return false;
}

bool ChannelHandlerTable::deliver(uint64_t stream_id, const ChannelDelivery& delivery) const {
  if (empty()) return false;
  std::shared_ptr<const ChannelHandler> handler;
  {
    std::shared_lock lock(mu_);
    // Finds the entry only as long as publish_stream_id keeps the hash's low 16 bits in place.
    auto it = keys_.find(uint16_t(stream_id));
    if (it == keys_.end()) return false;
    for (const Entry& e : it->second) {
      if (publish_stream_id(e.channel_hash) == stream_id) {
        // The copy keeps the handler alive once the lock is gone, so it may itself add or remove
        // handlers; one removed meanwhile can still get this delivery.
        handler = e.handler;
        break;
      }
    }
  }
  if (!handler) return false;
  (*handler)(delivery);
  return true;
}

size_t ChannelHandlerTable::key_count() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

}  // namespace orv::mesh
