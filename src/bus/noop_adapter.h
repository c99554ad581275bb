// The adapter that accepts and discards every batch, counting them.
#pragma once

#include <atomic>

#include "bus/adapter.h"

namespace orv::bus {

// The counters are atomics, so batches may arrive on several threads at once. They are updated one
// after the other, so a reader in between can see a batch whose events are not yet added.
class NoopAdapter final : public Adapter {
 public:
  asio::awaitable<AdapterResult<void>> init() override;
  asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) override;
  asio::awaitable<AdapterResult<void>> flush() override;
  asio::awaitable<AdapterResult<void>> shutdown() override;
  // Ignores its arguments and answers with a default result, which holds no events.
  asio::awaitable<AdapterResult<ShardPollResult>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                             size_t limit) override;
  std::string_view name() const noexcept override { return "noop"; }
  asio::awaitable<bool> is_healthy() override;

  uint64_t batches_received() const noexcept { return batches_received_.load(); }
  uint64_t events_received() const noexcept { return events_received_.load(); }
  bool initialized() const noexcept { return initialized_.load(); }

 private:
  std::atomic<uint64_t> batches_received_{0};
  std::atomic<uint64_t> events_received_{0};
  // Set by init() and not cleared by shutdown().
  std::atomic<bool> initialized_{false};
};

}  // namespace orv::bus
