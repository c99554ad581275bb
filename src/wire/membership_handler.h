// Publisher-side handling of received membership messages, and the
// requester-side table of requests waiting for their Ack.
//
// The checks that need the node's channel registry, access guard, token
// verification and capability index (registry lookup, visibility, origin
// binding, token machinery, subscribe authorization) come in through
// SubscribePolicy; the ordering around them, the refusal replay cache, the
// refusal throttle, the per-peer channel limit, the roster updates and the
// Ack answers live here.
//
// Every table is a sharded concurrent map (one shard lock per operation);
// nothing here waits for I/O: the Ack goes out through AckSender, which the
// node implements with a detached send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "wire/channel_roster.h"
#include "wire/membership.h"
#include "wire/sharded_map.h"

namespace orv::wire {

// Requester side: nonce -> (publisher, one-shot completion).
class PendingAcks {
 public:
  using Completion = std::function<void(bool ack, std::optional<AckReason> reason)>;

  void insert(uint64_t nonce, uint64_t publisher, Completion done);
  void remove(uint64_t nonce);
  bool contains(uint64_t nonce) const { return pending_.contains(nonce); }
  // Completes and removes the request when `peer` is the publisher it went
  // to; an unknown nonce or another peer leaves everything in place.
  bool apply_ack(uint64_t peer, const AckMsg& ack);

 private:
  struct Pending {
    uint64_t publisher;
    std::shared_ptr<Completion> done;
  };
  ShardedMap<uint64_t, Pending> pending_;
};

struct ThrottleSettings {
  uint16_t threshold = 0xFFFF;  // 0xFFFF disables the throttle
  uint64_t window_ns = 0;
  uint64_t block_ns = 0;
};

// Counts refusals per peer; a peer that reaches the threshold within one
// window is blocked for the block duration.
class SubscribeThrottle {
 public:
  SubscribeThrottle(ThrottleSettings settings, std::shared_ptr<const Clock> clock);
  void record_refusal(uint64_t peer);
  bool is_throttled(uint64_t peer);
  void clear(uint64_t peer) { entries_.remove(peer); }
  // Failures counted in the peer's current window (for tests and diagnostics).
  uint16_t failures(uint64_t peer) const {
    auto e = entries_.get(peer);
    return e ? e->count : 0;
  }

 private:
  struct Entry {
    std::optional<uint64_t> window_start;
    std::optional<uint64_t> blocked_until;
    uint16_t count = 0;
  };
  const ThrottleSettings s_;
  std::shared_ptr<const Clock> clock_;
  ShardedMap<uint64_t, Entry> entries_;
};

// What the node decides about a Subscribe after the wire-level checks.
class SubscribePolicy {
 public:
  virtual ~SubscribePolicy() = default;
  // Registry, visibility, origin binding, token machinery and authorization,
  // in that order; nothing when the subscription is allowed.
  virtual std::optional<AckReason> authorize(uint64_t peer, const SubscribeMsg& msg) = 0;
  // Records (peer, channel) as authorized (the access guard).
  virtual void on_accepted(uint64_t peer, const SubscribeMsg& msg) = 0;
  // Revokes (peer, channel) and forgets its stored token chain.
  virtual void on_unsubscribed(uint64_t peer, const ChannelName& channel) = 0;
};

// Sends an Ack to a peer (the node encodes it and sends it from a detached
// task; no session means no Ack).
class AckSender {
 public:
  virtual ~AckSender() = default;
  virtual void send_ack(uint64_t peer, const AckMsg& ack) = 0;
};

struct MembershipSettings {
  uint64_t channel_limit = UINT64_MAX;  // channels per peer
  uint64_t replay_window_ns = 0;        // twice the membership-ack time-out
  ThrottleSettings throttle;
};

class MembershipHandler {
 public:
  static constexpr size_t kReplayCacheLimit = 4096;

  MembershipHandler(MembershipSettings settings, std::shared_ptr<ChannelRoster> roster,
                    std::shared_ptr<SubscribePolicy> policy, std::shared_ptr<AckSender> acks,
                    std::shared_ptr<PendingAcks> pending, std::shared_ptr<const Clock> clock = nullptr);

  // Decodes and applies one event of a 0x0A00 packet from `peer`; malformed
  // messages are dropped without an answer.
  void apply(uint64_t peer, std::span<const uint8_t> event);
  void apply(uint64_t peer, const MembershipMessage& msg);

  size_t replay_cache_size() const { return replay_.size(); }
  SubscribeThrottle& throttle() { return throttle_; }

 private:
  struct ReplayKey {
    uint64_t peer, nonce;
    bool operator==(const ReplayKey&) const = default;
  };
  struct ReplayKeyHash {
    size_t operator()(const ReplayKey& k) const noexcept {
      return std::hash<uint64_t>()(k.peer * 0x9E3779B97F4A7C15ULL ^ k.nonce);
    }
  };
  struct Refusal {
    uint64_t at_ns;
    AckReason reason;
  };

  void subscribe(uint64_t peer, const SubscribeMsg& msg);
  void unsubscribe(uint64_t peer, const UnsubscribeMsg& msg);
  void refuse(uint64_t peer, uint64_t nonce, AckReason reason);

  const MembershipSettings settings_;
  std::shared_ptr<ChannelRoster> roster_;
  std::shared_ptr<SubscribePolicy> policy_;
  std::shared_ptr<AckSender> acks_;
  std::shared_ptr<PendingAcks> pending_;
  std::shared_ptr<const Clock> clock_;
  SubscribeThrottle throttle_;
  ShardedMap<ReplayKey, Refusal, ReplayKeyHash> replay_;
};

}  // namespace orv::wire
