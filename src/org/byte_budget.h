// How many bytes of queued chunks the org-admitted calls of one node may hold
// in memory: per call and direction, per caller and per node. A chunk is
// charged before it is queued and given back when it is consumed or its call
// ends. A reservation never waits: it is granted at once or refused for good.
//
// One budget per node, created with the node's call registry and shared by
// every service served on the node.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/futex_lock.h"
#include "subnet/bytes.h"

namespace orv::org {

using CallerBytes = std::array<uint8_t, 32>;

struct ByteLimits {
  static constexpr uint64_t kMaxChunk = 4'194'304;       // 4 MiB, whatever room is left
  static constexpr uint64_t kPerCallLane = 16'777'216;   // 16 MiB per call and lane
  static constexpr uint64_t kPerCaller = 67'108'864;     // 64 MiB per caller
  static constexpr uint64_t kPerNode = 536'870'912;      // 512 MiB per node
};

// Direction of a call's chunks: Inbound are request chunks flowing into the
// server, Outbound response chunks the handler pushes towards the caller.
// The two lanes of one call have separate per-call budgets and share the
// caller's and the node's.
enum class Lane : uint8_t { Inbound = 0, Outbound = 1 };

// Why a reservation was refused (the byte values are the codes the serving
// code reports; 1 is unused).
enum class BudgetRefusal : uint8_t {
  ChunkTooLarge = 0,
  CallOverLimit = 2,
  CallerOverLimit = 3,
  NodeOverLimit = 4,
  Overflow = 5,
};

std::string_view budget_refusal_name(BudgetRefusal refusal) noexcept;

class ByteBudget;

// Bytes held against a budget. Released once: explicitly, or when dropped
// (then counted as forgotten). A moved-from permit holds nothing.
class BytePermit {
 public:
  BytePermit() = default;
  BytePermit(const BytePermit&) = delete;
  BytePermit& operator=(const BytePermit&) = delete;
  BytePermit(BytePermit&& o) noexcept { *this = std::move(o); }
  BytePermit& operator=(BytePermit&& o) noexcept;
  ~BytePermit();

  // Gives the bytes back; does nothing the second time.
  void release();
  bool live() const { return budget_ != nullptr && !released_; }
  uint64_t length() const { return length_; }
  Lane lane() const { return lane_; }

 private:
  friend class ByteBudget;
  std::shared_ptr<ByteBudget> budget_;
  CallerBytes caller_{};
  uint64_t call_id_ = 0;
  uint64_t serial_ = 0;
  Lane lane_ = Lane::Inbound;
  uint64_t length_ = 0;
  bool released_ = false;
};

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  static std::shared_ptr<ByteBudget> create();

  // Reserves `length` bytes for one chunk of the call (caller, call id,
  // admission serial) on `lane`. Limits are inclusive. A refusal leaves every
  // usage as it was and no entry behind.
  Result<BytePermit, BudgetRefusal> try_acquire(const CallerBytes& caller, uint64_t call_id, uint64_t serial,
                                                Lane lane, uint64_t length);

  uint64_t node_usage() const;
  uint64_t caller_usage(const CallerBytes& caller) const;
  uint64_t call_usage(const CallerBytes& caller, uint64_t call_id, uint64_t serial, Lane lane) const;
  // Entries in the usage maps; both are 0 when nothing is held.
  size_t caller_entries() const;
  size_t call_entries() const;
  // Permits released by being dropped rather than by release().
  uint64_t forgotten_permits() const { return forgotten_.load(std::memory_order_relaxed); }

  // Every release, and every end of a call that held chunks, notifies the
  // budget's waiters; this counts the notifications so far.
  uint64_t notifications() const { return notifications_.load(std::memory_order_acquire); }
  void notify_waiters();

 private:
  friend class BytePermit;
  using CallKey = std::array<uint8_t, 49>;  // caller, call id, serial, lane
  static CallKey call_key(const CallerBytes& caller, uint64_t call_id, uint64_t serial, Lane lane);
  void give_back(const BytePermit& permit);

  mutable FutexLock mu_;
  std::unordered_map<CallKey, uint64_t, subnet::KeyedHasher> per_call_;
  std::unordered_map<CallerBytes, uint64_t, subnet::KeyedHasher> per_caller_;
  uint64_t node_ = 0;
  std::atomic<uint64_t> forgotten_{0};
  std::atomic<uint64_t> notifications_{0};
};

// The permit of one queued chunk, shared by the chunk on its way to the
// consumer and by the call's record. Whoever takes the permit first releases
// it; the other finds the cell empty.
class ChunkReservation {
 public:
  explicit ChunkReservation(BytePermit permit) : permit_(std::move(permit)) {}
  static std::shared_ptr<ChunkReservation> create(BytePermit permit) {
    return std::make_shared<ChunkReservation>(std::move(permit));
  }
  // Takes the permit and releases it; false when it was already gone.
  bool release();
  bool holds() const;

 private:
  mutable std::mutex mu_;
  std::optional<BytePermit> permit_;
};

}  // namespace orv::org
