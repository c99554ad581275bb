// The audience registry's change channel: the last published registry
// generation with a version that readers compare, plus the publish lock
// every writer holds (before the registry's own mutex) while it changes the
// registry and publishes, so published generations follow the changes in
// order. The version moves by two; its lowest bit marks the channel closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "org/wake_hub.h"

namespace orv::org {

class AudienceChanges {
 public:
  explicit AudienceChanges(std::shared_ptr<WakeHub> hub) : hub_(std::move(hub)) {}

  std::mutex& publish_lock() { return publish_mu_; }
  WakeHub& hub() const { return *hub_; }

  uint64_t value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_ & ~uint64_t{1};
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return (version_ & 1) != 0;
  }
  void publish(uint64_t value) {
    {
      std::lock_guard lock(mu_);
      value_ = value;
      version_ += 2;
    }
    hub_->notify();
  }
  // No producer is left: every receiver sees the channel closed.
  void close() {
    {
      std::lock_guard lock(mu_);
      version_ |= 1;
    }
    hub_->notify();
  }

 private:
  std::shared_ptr<WakeHub> hub_;
  std::mutex publish_mu_;
  mutable std::mutex mu_;
  uint64_t value_ = 0;
  uint64_t version_ = 0;
};

// One reader's view of the channel: which version it has seen.
class AudienceChangesReceiver {
 public:
  explicit AudienceChangesReceiver(std::shared_ptr<AudienceChanges> channel)
      : channel_(std::move(channel)), seen_(channel_->version()) {}
  void mark_seen() { seen_ = channel_->version(); }
  bool changed() const { return channel_->version() != seen_; }
  bool closed() const { return channel_->closed(); }
  AudienceChanges& channel() const { return *channel_; }

 private:
  std::shared_ptr<AudienceChanges> channel_;
  uint64_t seen_;
};

// Publishes `now` when it differs from `before`. Callers read the
// generation before and after their change under the registry mutex and
// call this after releasing it, still holding the publish lock.
inline void publish_if_changed(AudienceChanges& channel, uint64_t before, uint64_t now) {
  if (before != now) channel.publish(now);
}

}  // namespace orv::org
