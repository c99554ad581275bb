/*
 * Gets this node subscribed to a target's reply channel and remembers the success, so that later
 * calls skip the exchange. subscribe first asks take_current for a valid entry; failing that it
 * goes to the transport, announces this node when the target answers Unauthorized and the limiter
 * agrees, and records the result. Entries live in a recency list with a map of iterators into it,
 * so both must change together under mu_. That lock is not held across a co_await.
 */
#include "rpc/reply_subscriptions.h"

#include "common/async.h"
#include "common/hash.h"

namespace orv::rpc {
namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::seconds kAnnounceDuration{300};

}  // namespace

// A target already in the set is refused before the window is looked at. The window opens with a
// grant, not at fixed clock times: after a first grant at 3 s, the count starts over with the
// first new target at 13 s or later.
bool ReannounceLimiter::try_acquire(uint64_t target) {
  std::lock_guard<std::mutex> lock(mu_);
  if (targets_.contains(target)) return false;
  uint64_t now = clock_->monotonic_ns();
  if (!window_start_ || now - *window_start_ >= kWindowNs) {
    window_start_ = now;
    count_ = 0;
  } else if (count_ >= kPerWindow) {
    return false;
  }
  ++count_;
  targets_.insert(target);
  return true;
}

// count_ is left alone, so a failed announcement still uses up one of the window's eight grants.
void ReannounceLimiter::forget(uint64_t target) {
  std::lock_guard<std::mutex> lock(mu_);
  targets_.erase(target);
}

ReplySubscriptions::ReplySubscriptions(std::shared_ptr<SubscriptionTransport> transport,
                                       std::shared_ptr<ReannounceLimiter> limiter, ReplySubscriptionsConfig config)
    : transport_(std::move(transport)), limiter_(std::move(limiter)), config_(std::move(config)) {
  if (!config_.sleep) config_.sleep = [](std::chrono::nanoseconds d) { return sleep_for(d); };
}

// The key holds only a hash of the service, so the name is compared too. The epoch is not checked
// and the recency order stays as it was.
bool ReplySubscriptions::contains(uint64_t target, const std::string& service) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(Key{target, hash::xxh3_64(hash::as_bytes(service))});
  return it != map_.end() && it->second->second.service == service;
}

bool ReplySubscriptions::take_current(uint64_t target, const std::string& service) {
  const uint64_t epoch = transport_->session_epoch(target);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(Key{target, hash::xxh3_64(hash::as_bytes(service))});
  if (it == map_.end() || it->second->second.service != service) return false;
  if (it->second->second.epoch != epoch) {
    // The target reconnected since: its new session holds no roster entry
    // for us, so the subscription is made again.
    order_.erase(it->second);
    map_.erase(it);
    return false;
  }
  // splice relinks the node without invalidating iterators, so the one stored in map_ stays good.
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

size_t ReplySubscriptions::forget_target(uint64_t target) {
  size_t removed = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (it->first.target != target) {
        ++it;
        continue;
      }
      // The key is read from the list node, so the map entry has to go before the node does.
      map_.erase(it->first);
      it = order_.erase(it);
      ++removed;
    }
  }
  return removed;
}

size_t ReplySubscriptions::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

void ReplySubscriptions::insert(const Key& k, Value v) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key can be present already when two calls subscribed the same pair at once, or when two
  // service names share a hash; the newer value wins.
  if (auto it = map_.find(k); it != map_.end()) {
    it->second->second = std::move(v);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  // The emptiness test matters for a capacity of 0, where back() would be called on an empty list.
  // Such a registry still holds one entry, replaced by each new key.
  if (map_.size() >= config_.capacity && !order_.empty()) {
    map_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(k, std::move(v));
  map_.emplace(k, order_.begin());
}

// The epoch test spares an entry that another call has meanwhile recorded under a newer session.
void ReplySubscriptions::erase_if_epoch(const Key& k, uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(k);
  if (it == map_.end() || it->second->second.epoch != epoch) return;
  order_.erase(it->second);
  map_.erase(it);
}

asio::awaitable<Result<void, RpcError>> ReplySubscriptions::subscribe(uint64_t target, const std::string& service,
                                                                     const wire::ChannelName& reply_channel) {
  if (take_current(target, service)) co_return Result<void, RpcError>{};
  const std::string who = hex_id(target);
  Key key{target, hash::xxh3_64(hash::as_bytes(service))};
  uint64_t epoch = 0;
  bool ok = false;
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Read before the exchange, so that a session replaced while it runs shows up as a different
    // epoch in the check after insert.
    epoch = transport_->session_epoch(target);
    auto r = co_await transport_->subscribe_reply_channel(target, reply_channel);
    if (r) {
      ok = true;
      break;
    }
    last_error = r.error().text;
    // The last attempt leaves here, so no announcement or wait is spent when no retry would
    // follow.
    if (!r.error().unauthorized || attempt == kAttempts - 1) break;
    // A refusal by the limiter does not end the loop: an earlier announcement may still be taking
    // effect, so the wait and the retry go ahead.
    if (limiter_->try_acquire(target)) {
      bool announced = co_await transport_->announce_to(target, kAnnounceDuration);
      if (!announced) limiter_->forget(target);
    }
    auto wait = config_.sleep(std::chrono::milliseconds(8 * (attempt + 1)));
    co_await std::move(wait);
  }
  if (!ok) {
    co_return fail(RpcError::no_route(
        target, "reply-channel subscribe rejected by " + who + " (" + last_error +
                    "). The reply channel is bound to this node's announced identity; if this persists, the target "
                    "has not pinned our EntityId (no signature-verified direct capability announcement has been "
                    "received from us)."));
  }
  // Installed before the entry is recorded, because later calls that find the entry return without
  // coming here.
  transport_->ensure_reply_handler(reply_channel);
  insert(key, Value{service, epoch});
  if (transport_->session_epoch(target) == epoch) co_return Result<void, RpcError>{};
  erase_if_epoch(key, epoch);
  co_return fail(RpcError::no_route(
      target, "session with " + who +
                  " failed while subscribing to the reply channel; the target dropped our roster entry, so the "
                  "subscribe did not survive. Retry — the next call re-subscribes."));
}

}  // namespace orv::rpc
