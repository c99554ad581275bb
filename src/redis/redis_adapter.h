// The bus's Redis Streams storage adapter (name "redis"): one stream per
// shard, "{prefix}:shard:{shard_id}", one entry per event with the fields "d"
// (the event record, event_record.h) and "dedup_id" ("{nonce hex}:{shard}:
// {sequence_start}:{index}"). A batch is one MULTI/EXEC of XADDs; a poll is one
// XRANGE after an exclusive start; health is a PING.
//
// An event whose record is longer than the server takes in one bulk string
// (its proto-max-bulk-len, read at init; the client's own reply limit when
// that is lower, so every stored record can be read back) is left out of its
// batch and counted as too large: sent, it would make the server drop the
// connection and with it every batch and poll of every shard in flight.
//
// A transaction that outlives its command timeout is still answered in
// order, and an EXEC may fail some XADDs and store the others; the adapter
// keeps, per batch, which events the answers said are stored, so a retry
// sends only the others (under their own dedup ids) and a batch the bus is
// about to count dropped can be found stored, whole or in part, after all.
//
// Concurrency: every operation may run at once with every other. The
// connection handle is swapped under a mutex, the stream key cache is behind
// a reader-writer lock, and `initialized` is an atomic flag (released after
// the connection is stored, acquired by the operations).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "bus/adapter.h"
#include "redis/redis_adapter_config.h"
#include "redis/redis_client.h"

namespace orv::redis {

inline constexpr const char* kReinitRace = "redis: re-init race; conn not yet set";
inline constexpr const char* kXrangeTimeout = "Redis XRANGE timeout";

class RedisAdapter final : public bus::Adapter {
 public:
  // Keeps the configuration and parses the URL; contacts no server. Errors:
  // Connection with the client's text when the URL is refused.
  static Result<std::shared_ptr<RedisAdapter>, bus::AdapterError> create(RedisAdapterConfig config);

  // Connects (on the caller's executor) and PINGs; a second call while
  // initialized does nothing. Errors: Connection.
  asio::awaitable<bus::AdapterResult<void>> init() override;
  asio::awaitable<bus::AdapterResult<void>> on_batch(std::shared_ptr<const bus::Batch> batch) override;
  asio::awaitable<bus::AdapterResult<void>> flush() override;
  asio::awaitable<bus::AdapterResult<void>> shutdown() override;
  asio::awaitable<bus::AdapterResult<bus::ShardPollResult>> poll_shard(uint16_t shard_id,
                                                                       std::optional<std::string> from_id,
                                                                       size_t limit) override;
  // Waits until every event the batch carries is known stored, or every
  // attempt begun has its answer: then PartlyStored with the first XADD
  // error EXEC answered when some events were stored, NotStored when none
  // were, Unknown when none were and a link went before an answer.
  asio::awaitable<bus::LateReport> late_outcome(std::shared_ptr<const bus::Batch> batch) override;
  std::string_view name() const noexcept override { return "redis"; }
  asio::awaitable<bool> is_healthy() override;

  // "{prefix}:shard:{shard_id}", formatted once per shard.
  std::shared_ptr<const std::string> shard_key(uint16_t shard_id) const;
  const RedisAdapterConfig& config() const noexcept { return config_; }
  // The longest event record a batch carries (see the top of this file).
  size_t max_record_len() const noexcept { return max_record_len_.load(std::memory_order_relaxed); }

  RedisAdapter(RedisAdapterConfig config, Client client);

 private:
  struct Attempts;
  std::shared_ptr<Connection> connection() const;
  // The batch's record of attempts, made at its first.
  std::shared_ptr<Attempts> attempts_for(const std::shared_ptr<const bus::Batch>& batch);

  const RedisAdapterConfig config_;
  const Client client_;
  mutable std::shared_mutex keys_mu_;
  mutable std::unordered_map<uint16_t, std::shared_ptr<const std::string>> keys_;
  mutable std::mutex conn_mu_;
  std::shared_ptr<Connection> conn_;
  std::atomic<bool> initialized_{false};
  std::atomic<size_t> max_record_len_;
  std::mutex attempts_mu_;
  // By batch; an entry whose batch is gone is stale and swept out.
  std::unordered_map<const bus::Batch*, std::shared_ptr<Attempts>> attempts_;
  size_t sweep_at_ = 64;  // under attempts_mu_
};

// The dedup id of event `index` of a batch.
std::string dedup_id(uint64_t producer_nonce, uint16_t shard_id, uint64_t sequence_start, size_t index);

}  // namespace orv::redis
