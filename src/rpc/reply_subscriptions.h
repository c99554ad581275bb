// The caller's reply subscriptions: a target must have this node subscribed
// to "{service}.replies.{origin}" before it can answer; once done, a
// (target, service) pair is remembered with the target's session epoch, so
// a target that reconnected is subscribed again instead of trusted forever.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"
#include "common/error.h"
#include "rpc/rpc_error.h"
#include "wire/channel_name.h"

namespace orv::rpc {

// A refused subscribe: its display text, and whether the target refused it
// as Unauthorized (the one refusal worth retrying after an announcement).
struct SubscribeFailure {
  bool unauthorized = false;
  std::string text;
};

// What the subscriptions need of the mesh node.
class SubscriptionTransport {
 public:
  virtual ~SubscriptionTransport() = default;
  // The target's entry in the per-peer epoch table, or the node-wide value.
  virtual uint64_t session_epoch(uint64_t target) const = 0;
  virtual asio::awaitable<Result<void, SubscribeFailure>> subscribe_reply_channel(uint64_t target,
                                                                                  const wire::ChannelName& channel) = 0;
  // Announces this node afresh, forced past the broadcast pacing, so that
  // the target receives it; true when the announcement succeeded.
  virtual asio::awaitable<bool> announce_to(uint64_t target, std::chrono::seconds duration) = 0;
  // Installs the reply channel's handler unless one is there already.
  virtual void ensure_reply_handler(const wire::ChannelName& channel) = 0;
};

// At most 8 re-announcements per 10 s window, and one per target until its
// announcement fails. Thread-safe.
class ReannounceLimiter {
 public:
  static constexpr uint32_t kPerWindow = 8;
  static constexpr uint64_t kWindowNs = 10'000'000'000;
  explicit ReannounceLimiter(std::shared_ptr<Clock> clock = Clock::system()) : clock_(std::move(clock)) {}
  bool try_acquire(uint64_t target);
  void forget(uint64_t target);

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::unordered_set<uint64_t> targets_;
  std::optional<uint64_t> window_start_;
  uint32_t count_ = 0;
};

struct ReplySubscriptionsConfig {
  size_t capacity = 1024;
  // Waits before the second and third attempts (8 and 16 ms); tests record them.
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};

// One per node. Entries past the capacity evict the least recently used.
class ReplySubscriptions {
 public:
  ReplySubscriptions(std::shared_ptr<SubscriptionTransport> transport, std::shared_ptr<ReannounceLimiter> limiter,
                     ReplySubscriptionsConfig config = {});

  // Every failure is no_route with the target.
  asio::awaitable<Result<void, RpcError>> subscribe(uint64_t target, const std::string& service,
                                                   const wire::ChannelName& reply_channel);
  // An entry for the pair, under this service name.
  bool contains(uint64_t target, const std::string& service) const;
  size_t size() const;
  // A target that failed: its subscriptions go (the re-announcement set
  // keeps it); how many subscriptions went.
  size_t forget_target(uint64_t target);

 private:
  struct Key {
    uint64_t target, service_hash;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return k.target * 0x9E3779B97F4A7C15ULL ^ k.service_hash; }
  };
  struct Value {
    std::string service;
    uint64_t epoch;
  };
  using Order = std::list<std::pair<Key, Value>>;

  // The subscribe's first step: true for an entry recorded under the
  // target's current session epoch (made most recently used); an entry of
  // an older epoch leaves here.
  bool take_current(uint64_t target, const std::string& service);
  void insert(const Key& k, Value v);
  void erase_if_epoch(const Key& k, uint64_t epoch);

  std::shared_ptr<SubscriptionTransport> transport_;
  std::shared_ptr<ReannounceLimiter> limiter_;
  ReplySubscriptionsConfig config_;
  mutable std::mutex mu_;
  Order order_;  // front = most recently used
  std::unordered_map<Key, Order::iterator, KeyHash> map_;
};

}  // namespace orv::rpc
