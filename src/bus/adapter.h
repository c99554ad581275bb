// The storage-adapter interface: the bus's only connection to storage or
// transport. Batch workers hand it batches, polls read shards back, and
// construction, flush and shutdown start, drain and stop it.
//
// Every asynchronous operation returns an awaitable that owns its state; the
// bus may abandon one at any waiting point (a deadline passed), so an adapter
// must tolerate being cancelled there without corrupting its shared state.
// Operations run concurrently (one on_batch per shard at a time, all shards
// in parallel, poll_shard for every shard at once, is_healthy at any moment):
// implementations keep shared state in atomics or behind their own locks.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/event.h"
#include "common/error.h"

namespace orv::bus {

struct AdapterError {
  enum class Kind : uint8_t { Transient, Fatal, Backpressure, Connection, Shutdown, Serialization };
  Kind kind = Kind::Fatal;
  std::string detail;  // the carried text; empty for Backpressure and Shutdown

  static AdapterError transient(std::string t) { return {Kind::Transient, std::move(t)}; }
  static AdapterError fatal(std::string t) { return {Kind::Fatal, std::move(t)}; }
  static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
  static AdapterError connection(std::string t) { return {Kind::Connection, std::move(t)}; }
  static AdapterError shutdown() { return {Kind::Shutdown, {}}; }
  // `json_error` is the JSON reader's or writer's own text.
  static AdapterError serialization(std::string json_error) { return {Kind::Serialization, std::move(json_error)}; }

  // Transient and Backpressure may clear by themselves.
  bool is_retryable() const noexcept { return kind == Kind::Transient || kind == Kind::Backpressure; }
  std::string to_string() const;
  bool operator==(const AdapterError&) const = default;
};

template <class T>
using AdapterResult = Result<T, AdapterError>;

// One shard's batch, shared and immutable once built.
struct Batch {
  ~Batch() { release_events(events); }
  std::vector<QueuedEvent> events;  // ring order: ingest order within the shard
  uint64_t sequence_start = 0;      // the bus's sequence base + events this shard had batched before this one
  uint64_t producer_nonce = 1;      // never 0
  uint16_t shard_id = 0;
  // Events an adapter that took the batch left out, being too large for what
  // it carries. It stores the count for the call that succeeds (a retry
  // stores it again); the bus counts them as dropped.
  mutable std::atomic<uint64_t> oversized{0};
};

// What became of a batch whose delivery the bus gave up on: an attempt that
// ran out of time may still have reached storage after its caller stopped
// waiting, and storage that failed an attempt may have refused only some of
// its events.
enum class LateOutcome : uint8_t { Stored, NotStored, Unknown, PartlyStored };

struct LateReport {
  LateOutcome outcome = LateOutcome::Unknown;
  // PartlyStored: how many of the batch's events attempts stored, fewer
  // than it carried (the events it left out as too large not counted). The
  // others were refused or never confirmed; `refusal`, when storage said
  // why, is the reason the bus counts them dropped with, else the last
  // attempt's error is.
  uint64_t stored = 0;
  std::optional<AdapterError> refusal;
};

struct ShardPollResult {
  std::vector<StoredEvent> events;  // strictly after from_id, oldest first
  std::optional<std::string> next_id;
  bool has_more = false;
};

// An operation begun on the calling thread: its result when it finished
// there, otherwise the rest of it, which waits and must run on a runtime.
template <class T>
struct Begun {
  std::optional<T> done;
  std::optional<asio::awaitable<T>> rest;

  static Begun finished(T value) { return Begun{std::move(value), std::nullopt}; }
  static Begun later(asio::awaitable<T> op) { return Begun{std::nullopt, std::move(op)}; }
};

class Adapter {
 public:
  virtual ~Adapter() = default;

  virtual asio::awaitable<AdapterResult<void>> init() = 0;
  virtual asio::awaitable<AdapterResult<void>> on_batch(std::shared_ptr<const Batch> batch) = 0;
  virtual asio::awaitable<AdapterResult<void>> flush() = 0;
  virtual asio::awaitable<AdapterResult<void>> shutdown() = 0;
  virtual asio::awaitable<AdapterResult<ShardPollResult>> poll_shard(uint16_t shard_id,
                                                                     std::optional<std::string> from_id,
                                                                     size_t limit) = 0;

  // Inline forms, callable from any thread, for adapters whose work mostly
  // needs no wait: a caller outside the runtime then does not pay for a hand
  // off to a worker and back. on_batch_inline does what on_batch does, as
  // far as it gets without waiting, and hands back the rest (by default all
  // of it). poll_shard_inline answers as poll_shard would; only called when
  // polls_inline() says the adapter has it.
  virtual Begun<AdapterResult<void>> on_batch_inline(std::shared_ptr<const Batch> batch) {
    return Begun<AdapterResult<void>>::later(on_batch(std::move(batch)));
  }
  virtual bool polls_inline() const noexcept { return false; }
  virtual AdapterResult<ShardPollResult> poll_shard_inline(uint16_t shard_id, const std::optional<std::string>& from_id,
                                                           size_t limit);

  // Asked before a batch whose every attempt failed is counted dropped: what
  // the adapter learned, or waits to learn, of attempts it had begun for it
  // (a reply that came after the attempt's caller gave up, a reply that
  // failed only some events). Stored means attempts stored every event the
  // batch carried; the bus then counts it delivered. PartlyStored: the bus
  // counts the stored events delivered and only the others dropped. May be
  // abandoned at any waiting point; Unknown at once by default.
  virtual asio::awaitable<LateReport> late_outcome(std::shared_ptr<const Batch> batch);

  // A fixed text: "noop", "redis" or "orv".
  virtual std::string_view name() const noexcept = 0;
  // Never fails; problems answer false.
  virtual asio::awaitable<bool> is_healthy() = 0;
  // Events of batches it took that the adapter later learned may never have
  // arrived (the point-to-point peer went silent), and events it received
  // that were lost before any poll could see them (a full receive queue);
  // the bus counts them as dropped. Shared, so the count outlives the
  // adapter; none by default.
  virtual std::shared_ptr<const std::atomic<uint64_t>> events_lost_later() const { return nullptr; }
};

}  // namespace orv::bus
