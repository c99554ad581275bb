// Ready packet builders of one session, bound to its send key, session id
// and shared send counter. A thread takes builders from its own cache first
// (no lock, no allocation), refills 8 at a time from the pool's bounded
// lock-free queue, and keeps up to 16 idle builders per pool before giving
// them back; a sweep every 4096 pool operations on a thread frees cached
// builders of pools that are gone. A new pool starts with `capacity` ready
// builders in its queue, and the queue keeps at most that many idle ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/secret.h"
#include "wire/bounded_queue.h"
#include "wire/packet_builder.h"

namespace orv::wire {

class PacketPool;

// A builder borrowed from a pool for one build; returned on release or
// destruction. The pool must outlive it.
class PooledBuilder {
 public:
  PooledBuilder(PooledBuilder&& o) noexcept : pool_(o.pool_), builder_(std::move(o.builder_)) {}
  PooledBuilder& operator=(PooledBuilder&& o) noexcept {
    if (this != &o) {
      release();
      pool_ = o.pool_;
      builder_ = std::move(o.builder_);
    }
    return *this;
  }
  ~PooledBuilder() { release(); }

  template <class Events>
  SharedBytes build(uint64_t stream_id, uint64_t sequence, const Events& events, uint8_t flags) {
    return get().build(stream_id, sequence, events, flags);
  }
  template <class Events>
  SharedBytes build_subprotocol(uint64_t stream_id, uint64_t sequence, const Events& events, uint8_t flags,
                                uint16_t subprotocol) {
    return get().build_subprotocol(stream_id, sequence, events, flags, subprotocol);
  }
  SharedBytes build_heartbeat() { return get().build_heartbeat(); }
  // The builder itself; stops the process when it has been released.
  PacketBuilder& get();

  void release();

 private:
  friend class PacketPool;
  PooledBuilder(PacketPool* pool, std::unique_ptr<PacketBuilder> b) : pool_(pool), builder_(std::move(b)) {}
  PacketPool* pool_;
  std::unique_ptr<PacketBuilder> builder_;
};

class PacketPool {
 public:
  static constexpr size_t kRefillBatch = 8;
  static constexpr size_t kLocalLimit = 2 * kRefillBatch;
  static constexpr uint64_t kSweepEvery = 4096;

  // Stops the process with "capacity must be non-zero" for capacity 0.
  static std::shared_ptr<PacketPool> make(size_t capacity, const SecretKey32& send_key, uint64_t session_id,
                                          SendCounter counter);
  ~PacketPool();

  PooledBuilder acquire();
  // Acquires a builder, writes the session's heartbeat and gives it back.
  SharedBytes build_heartbeat();

  uint64_t id() const { return id_; }
  uint64_t session_id() const { return session_id_; }
  const SendCounter& counter() const { return counter_; }
  size_t idle_in_queue() const { return idle_.approx_size(); }

  // Idle builders of `pool` cached by the calling thread (for tests).
  static size_t thread_cached(uint64_t pool_id);

 private:
  friend class PooledBuilder;
  PacketPool(size_t capacity, const SecretKey32& send_key, uint64_t session_id, SendCounter counter);
  void give_back(std::unique_ptr<PacketBuilder> b);
  void prepare(PacketBuilder& b);

  BoundedQueue<std::unique_ptr<PacketBuilder>> idle_;
  const uint64_t id_;
  SecretKey32 send_key_;
  const uint64_t session_id_;
  const uint64_t reserved_word_ = 0;
  std::shared_ptr<int> liveness_;
  SendCounter counter_;
};

}  // namespace orv::wire
