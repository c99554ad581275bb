// The node's side of fold records on the mesh: publishing a signed record
// (kinds 3 and 4) to the node's own fold and to its peers, and the handler
// slots of the two subprotocols whose events go to an installed component
// as they are: raw frames (0x0F00) and island traffic (0x1000).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "behavior/fold.h"

namespace orv::mesh {

inline constexpr uint16_t kRawFrames = 0x0F00;
inline constexpr uint16_t kIslandMessages = 0x1000;

// Called on the receive task, one event at a time, from both receive loops
// at once: must be thread-safe and must not block.
class RawFrameHandler {
 public:
  virtual ~RawFrameHandler() = default;
  virtual void handle(uint64_t sender_node_id, std::span<const uint8_t> event) = 0;
};
class IslandMessageHandler {
 public:
  virtual ~IslandMessageHandler() = default;
  // `sender_entity`: the 32-byte entity id the sending peer has proved.
  virtual void handle(const std::array<uint8_t, 32>& sender_entity, std::span<const uint8_t> event) = 0;
};

// An optional handler behind a reader-writer lock: the receive path holds
// the read lock across the calls of one packet, so every event of a packet
// reaches the same handler.
template <class H>
class HandlerSlot {
 public:
  void install(std::shared_ptr<H> handler) {
    std::unique_lock lock(mu_);
    handler_ = std::move(handler);
  }
  template <class F>
  bool with_handler(F&& f) const {
    std::shared_lock lock(mu_);
    if (!handler_) return false;
    f(*handler_);
    return true;
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<H> handler_;
};

// The handler a node installs at creation: events go to the fold registry
// with the sender's entity; refusals are added to `refused`.
std::shared_ptr<IslandMessageHandler> make_fold_registry_handler(std::shared_ptr<behavior::NodeFolds> folds,
                                                                 std::atomic<uint64_t>* refused);

// What a publication did: the verdict of the node's own fold and how many
// peers the wire bytes were handed to (0 when nothing was sent).
struct FoldPublication {
  behavior::ApplyOutcome outcome = behavior::ApplyOutcome::Stale;
  uint64_t sent = 0;
};

struct IslandTrafficCounters {
  std::atomic<uint64_t> events{0};             // island events handed to the handler
  std::atomic<uint64_t> unproved_senders{0};   // packets dropped: the sender proved no entity
  std::atomic<uint64_t> no_handler{0};         // packets dropped: no handler installed
  std::atomic<uint64_t> refused{0};            // events the fold registry refused (decode, checks, stale)
  std::atomic<uint64_t> publications_sent{0};    // wire copies whose send succeeded
  std::atomic<uint64_t> publications_unsent{0};  // target addresses whose send failed
};

}  // namespace orv::mesh
