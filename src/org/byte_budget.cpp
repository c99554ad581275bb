/*
 * Keeps running totals of queued bytes at three levels (call and lane, caller, node) and hands out
 * permits that carry the exact amount charged. try_acquire checks and charges all three totals
 * under one lock, and a permit's release() leads back through give_back, which subtracts the same
 * length from the same keys. A permit dropped while live takes the same path after being counted
 * as forgotten. Releases also bump a notification counter once the lock is free.
 */
#include "org/byte_budget.h"

#include <cstring>
#include <limits>

namespace orv::org {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Subtracts a released length from a usage entry, erasing it at zero.
template <class Map, class Key>
void take_from(Map& map, const Key& key, uint64_t length, std::string_view fault) {
  auto it = map.find(key);
  // A missing entry or one smaller than the length means charges and releases no longer match. It
  // is reported before subtracting, since the unsigned value would otherwise wrap to a huge usage.
  if (it == map.end() || it->second < length) bug(fault);
  if (it->second == length) {
    map.erase(it);
  } else {
    it->second -= length;
  }
}

}  // namespace

std::string_view budget_refusal_name(BudgetRefusal refusal) noexcept {
  switch (refusal) {
    case BudgetRefusal::ChunkTooLarge: return "chunk_too_large";
    case BudgetRefusal::CallOverLimit: return "call_over_limit";
    case BudgetRefusal::CallerOverLimit: return "caller_over_limit";
    case BudgetRefusal::NodeOverLimit: return "node_over_limit";
    case BudgetRefusal::Overflow: return "overflow";
  }
  return "unknown";
}

// A live permit that is written over is released first, so its bytes do not stay charged with
// nobody left to return them. The source ends with a null budget and released_ true, so its
// destructor does nothing.
BytePermit& BytePermit::operator=(BytePermit&& o) noexcept {
  if (this != &o) {
    if (live()) {
      budget_->forgotten_.fetch_add(1, std::memory_order_relaxed);
      release();
    }
    budget_ = std::move(o.budget_);
    caller_ = o.caller_;
    call_id_ = o.call_id_;
    serial_ = o.serial_;
    lane_ = o.lane_;
    length_ = o.length_;
    released_ = std::exchange(o.released_, true);
  }
  return *this;
}

BytePermit::~BytePermit() {
  if (!live()) return;
  budget_->forgotten_.fetch_add(1, std::memory_order_relaxed);
  release();
}

void BytePermit::release() {
  if (!budget_ || released_) return;
  // Set before the bytes go back, so a second release() or the destructor returns early instead of
  // subtracting twice.
  released_ = true;
  budget_->give_back(*this);
}

std::shared_ptr<ByteBudget> ByteBudget::create() { return std::make_shared<ByteBudget>(); }

// Fixed layout of 49 bytes: caller at 0, call id at 32, serial at 40, lane at 48. try_acquire,
// give_back and call_usage must all build the key here, or a release would miss the entry its
// charge made.
ByteBudget::CallKey ByteBudget::call_key(const CallerBytes& caller, uint64_t call_id, uint64_t serial, Lane lane) {
  CallKey k{};
  std::memcpy(k.data(), caller.data(), 32);
  subnet::store_le(k.data() + 32, call_id);
  subnet::store_le(k.data() + 40, serial);
  k[48] = static_cast<uint8_t>(lane);
  return k;
}

Result<BytePermit, BudgetRefusal> ByteBudget::try_acquire(const CallerBytes& caller, uint64_t call_id,
                                                          uint64_t serial, Lane lane, uint64_t length) {
  if (length > ByteLimits::kMaxChunk) return fail(BudgetRefusal::ChunkTooLarge);
  const CallKey key = call_key(caller, call_id, serial, lane);
  {
    std::lock_guard lock(mu_);
    // Every limit is checked before anything is stored, so a refusal
    // leaves no entry behind (not even a zero one) and admitted callers
    // cannot grow the maps by being refused.
    auto call_it = per_call_.find(key);
    const uint64_t c = call_it == per_call_.end() ? 0 : call_it->second;
    // Tested by subtraction before the sum is formed, so c + length below cannot wrap. With 12 MiB
    // held a 4 MiB chunk reaches exactly 16 MiB and passes; with 16 MiB held one more byte is
    // refused.
    if (c > kMax - length) return fail(BudgetRefusal::Overflow);
    if (c + length > ByteLimits::kPerCallLane) return fail(BudgetRefusal::CallOverLimit);
    auto caller_it = per_caller_.find(caller);
    const uint64_t u = caller_it == per_caller_.end() ? 0 : caller_it->second;
    if (u > kMax - length) return fail(BudgetRefusal::Overflow);
    if (u + length > ByteLimits::kPerCaller) return fail(BudgetRefusal::CallerOverLimit);
    if (node_ > kMax - length) return fail(BudgetRefusal::Overflow);
    if (node_ + length > ByteLimits::kPerNode) return fail(BudgetRefusal::NodeOverLimit);
    // A zero-length chunk holds nothing, so it makes no entry either.
    if (length != 0) {
      if (call_it == per_call_.end()) {
        per_call_.emplace(key, length);
      } else {
        call_it->second = c + length;
      }
      if (caller_it == per_caller_.end()) {
        per_caller_.emplace(caller, length);
      } else {
        caller_it->second = u + length;
      }
      node_ += length;
    }
  }
  BytePermit permit;
  // Needs the budget to be owned by a shared_ptr, as create() arranges. The permit then keeps the
  // budget alive until its bytes are back.
  permit.budget_ = shared_from_this();
  permit.caller_ = caller;
  permit.call_id_ = call_id;
  permit.serial_ = serial;
  permit.lane_ = lane;
  permit.length_ = length;
  return permit;
}

void ByteBudget::give_back(const BytePermit& permit) {
  // A zero-length permit made no entries, so looking them up would end in bug(). Waiters are still
  // notified.
  if (permit.length_ != 0) {
    std::lock_guard lock(mu_);
    take_from(per_call_, call_key(permit.caller_, permit.call_id_, permit.serial_, permit.lane_), permit.length_,
              "byte permit released twice, or against the wrong call");
    take_from(per_caller_, permit.caller_, permit.length_, "byte permit released twice, or against the wrong caller");
    if (node_ < permit.length_) bug("byte permit released twice against the node budget");
    node_ -= permit.length_;
  }
  notify_waiters();
}

void ByteBudget::notify_waiters() {
  // The count must change before notify_all: a thread waiting on the atomic compares values and
  // sleeps again if it finds the old one.
  notifications_.fetch_add(1, std::memory_order_acq_rel);
  notifications_.notify_all();
}

uint64_t ByteBudget::node_usage() const {
  std::lock_guard lock(mu_);
  return node_;
}

uint64_t ByteBudget::caller_usage(const CallerBytes& caller) const {
  std::lock_guard lock(mu_);
  auto it = per_caller_.find(caller);
  return it == per_caller_.end() ? 0 : it->second;
}

uint64_t ByteBudget::call_usage(const CallerBytes& caller, uint64_t call_id, uint64_t serial, Lane lane) const {
  std::lock_guard lock(mu_);
  auto it = per_call_.find(call_key(caller, call_id, serial, lane));
  return it == per_call_.end() ? 0 : it->second;
}

size_t ByteBudget::caller_entries() const {
  std::lock_guard lock(mu_);
  return per_caller_.size();
}

size_t ByteBudget::call_entries() const {
  std::lock_guard lock(mu_);
  return per_call_.size();
}

bool ChunkReservation::release() {
  std::optional<BytePermit> taken;
  {
    std::lock_guard lock(mu_);
    // The permit is moved out under the cell's lock and released after it, so the budget's lock is
    // never taken inside this one. Of two racing callers, one gets the permit and the other an
    // empty optional.
    taken = std::exchange(permit_, std::nullopt);
  }
  if (!taken) return false;
  taken->release();
  return true;
}

bool ChunkReservation::holds() const {
  std::lock_guard lock(mu_);
  return permit_.has_value();
}

}  // namespace orv::org
