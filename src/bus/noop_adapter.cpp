/*
 * Implements an adapter that succeeds on every call without waiting and stores nothing: init()
 * sets the flag that is_healthy() reports, on_batch() adds to two counters, and flush(),
 * shutdown() and poll_shard() touch no state.
 */
#include "bus/noop_adapter.h"

namespace orv::bus {

asio::awaitable<AdapterResult<void>> NoopAdapter::init() {
  initialized_.store(true);
  co_return AdapterResult<void>{};
}

asio::awaitable<AdapterResult<void>> NoopAdapter::on_batch(std::shared_ptr<const Batch> batch) {
  batches_received_.fetch_add(1);
  // A null batch still counts as a batch but adds no events.
  events_received_.fetch_add(batch ? batch->events.size() : 0);
  batch.reset();
  co_return AdapterResult<void>{};
}

asio::awaitable<AdapterResult<void>> NoopAdapter::flush() { co_return AdapterResult<void>{}; }

asio::awaitable<AdapterResult<void>> NoopAdapter::shutdown() { co_return AdapterResult<void>{}; }

asio::awaitable<AdapterResult<ShardPollResult>> NoopAdapter::poll_shard(uint16_t, std::optional<std::string>,
                                                                         size_t) {
  co_return ShardPollResult{};
}

asio::awaitable<bool> NoopAdapter::is_healthy() { co_return initialized_.load(); }

}  // namespace orv::bus
