// Telling interested parties that revocation floors rose. A subscriber's
// callback runs behind a gate: cancelling the subscription closes the gate
// and waits until no call through it is running, except on a thread that is
// itself inside such a call, where waiting would never end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "org/revocation_store.h"

namespace orv::org {

class CallbackGate {
 public:
  // False when the gate is closed (skip the call); true otherwise, and then
  // exit() must follow on the same thread.
  bool enter();
  void exit();
  // Closes the gate for good and, unless the calling thread is inside a call
  // through it, waits for the calls in flight to leave.
  void close_and_drain();
  uint64_t in_flight() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable drained_;
  uint64_t in_flight_ = 0;
  bool closed_ = false;
};

// A subscription to one core's floor notifications. Dropping it cancels it.
class FloorSubscription {
 public:
  FloorSubscription() = default;
  FloorSubscription(std::weak_ptr<RevocationStoreCore> core, std::shared_ptr<CallbackGate> gate, uint64_t id)
      : core_(std::move(core)), gate_(std::move(gate)), id_(id) {}
  FloorSubscription(FloorSubscription&& o) noexcept = default;
  FloorSubscription& operator=(FloorSubscription&& o) noexcept;
  ~FloorSubscription() { cancel(); }

  // Closes the gate, waits for running calls as described above, and
  // removes the subscription's entries from the core if it still exists.
  void cancel();
  uint64_t id() const { return id_; }

 private:
  std::weak_ptr<RevocationStoreCore> core_;
  std::shared_ptr<CallbackGate> gate_;
  uint64_t id_ = 0;
};

// Subscribes `callback` to `core`; each call is bracketed by the new gate.
FloorSubscription subscribe(const std::shared_ptr<RevocationStoreCore>& core, FloorObserver callback);

// The sensing controller's rows as the floor observer reads and marks them.
// The controller owns the table; `mu` is its state lock.
struct SensingRowKey {
  std::array<uint8_t, 32> id{};
  uint64_t a = 0;
  uint64_t b = 0;
  friend auto operator<=>(const SensingRowKey&, const SensingRowKey&) = default;
};

enum class MarkReason : uint8_t { BelowFloor, FloorsReset };

struct SensingRow {
  SensingRowKey key;
  uint8_t state = 0;  // rows in state 3 are never marked
  struct OrgBinding {
    OrgId org;
    EntityId member;
  };
  std::optional<OrgBinding> binding;
  uint32_t generation = 0;
};

struct SensingControllerState {
  std::mutex mu;
  // The installed authority, compared by identity only.
  std::shared_ptr<const void> installed_authority;
  uint64_t revocation_epoch = 0;
  std::vector<SensingRow> rows;
  std::map<SensingRowKey, MarkReason> marked;
};

// The sensing floor observer for an authority installed into the controller:
// marks rows admitted under a generation now below its floor (or every row
// for an empty list), unless the controller has installed another authority
// since or is gone.
FloorObserver sensing_floor_observer(std::weak_ptr<SensingControllerState> controller,
                                     std::shared_ptr<const void> installed_authority);

}  // namespace orv::org
