// The provider's append-only billing log: one canonical billing event per
// line, appended under the log's lock companion, owner-only, never through
// a link.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "payments/billing_event.h"
#include "payments/payment_error.h"

namespace orv::payments {

class BillingBroadcast;

// One subscriber's view of the provider's published billing events: those
// sent after it subscribed, in order. One that falls more than the
// channel's room behind loses the oldest and is told how many.
class BillingSubscription {
 public:
  struct Next {
    std::optional<BillingEvent> event;  // none: nothing waiting
    uint64_t lost = 0;                  // dropped before this one
  };
  Next try_next();

 private:
  friend class BillingBroadcast;
  std::mutex mu_;
  std::deque<BillingEvent> queue_;
  uint64_t lost_ = 0;
};

// The in-process channel every published billing event goes out on, shared
// by the provider's tasks. With no subscriber a send is no error and the
// event is kept for nobody.
class BillingBroadcast {
 public:
  static constexpr std::size_t kRoom = 1024;
  std::shared_ptr<BillingSubscription> subscribe();
  void send(const BillingEvent& event);

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<BillingSubscription>> subscribers_;
};

class BillingLog {
 public:
  explicit BillingLog(std::filesystem::path path, std::shared_ptr<BillingBroadcast> broadcast = nullptr)
      : path_(std::move(path)), broadcast_(std::move(broadcast)) {}
  const std::filesystem::path& path() const { return path_; }

  // Lock, open (create owner-only, or append to a regular file), write the
  // line, fsync, close, send the event on the broadcast channel, unlock. An event published twice is written twice;
  // reading drops the repeat.
  asio::awaitable<Result<void, PaymentError>> append(const BillingEvent& event) const;
  Result<void, PaymentError> append_blocking(std::string_view line) const;

  // Every line parsed and verified, repeats (by billing_event_id) dropped.
  static Result<std::vector<BillingEvent>, PaymentError> read_events(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
  std::shared_ptr<BillingBroadcast> broadcast_;
};

}  // namespace orv::payments
