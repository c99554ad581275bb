// Delivery of a unary reply too large for one packet: one of the node's
// sender permits, fragments one after another on the session the request
// arrived on, under a transfer deadline, stopping when the caller cancels or
// its session goes; a failed transfer is reported with a short reply.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/async_semaphore.h"
#include "common/clock.h"
#include "rpc/request_gate.h"
#include "rpc/server.h"
#include "rpc/transport.h"

namespace orv::rpc {

struct FragmentSenderConfig {
  size_t permits = 8;
  std::chrono::nanoseconds transfer_cap = std::chrono::seconds(30);
  std::chrono::nanoseconds session_check = std::chrono::milliseconds(100);
  std::chrono::nanoseconds failure_wait = std::chrono::milliseconds(50);
};

inline constexpr std::string_view kSenderCapacityExhausted = "sender capacity exhausted; no fragments sent";
inline constexpr std::string_view kTransferDeadlineExhausted = "transfer deadline exhausted";
inline constexpr std::string_view kFragmentSendFailed = "fragment send failed";

// One per node: the permits every service's deliveries share.
class FragmentSenderPool {
 public:
  FragmentSenderPool(std::shared_ptr<RpcTransport> transport, std::shared_ptr<Clock> clock = Clock::system(),
                     FragmentSenderConfig config = {})
      : transport_(std::move(transport)), clock_(std::move(clock)), config_(config), permits_(config.permits) {}

  RpcTransport& transport() const { return *transport_; }
  const Clock& clock() const { return *clock_; }
  const FragmentSenderConfig& config() const { return config_; }
  const Semaphore& permits() const { return permits_; }

 private:
  std::shared_ptr<RpcTransport> transport_;
  std::shared_ptr<Clock> clock_;
  FragmentSenderConfig config_;
  Semaphore permits_;
};

struct FragmentDelivery {
  std::string service;
  uint64_t caller_node = 0;
  uint64_t session_id = 0;
  uint64_t caller_origin = 0;
  uint64_t call_id = 0;
  uint64_t deadline_ns = 0;  // Unix ns, 0 = none
  std::shared_ptr<CallState> cancel;
  RpcResponse reply;
};

enum class DeliveryEnd {
  Complete,
  Stopped,  // cancelled, session gone or replaced, shutting down, invalid reply channel: nothing more is sent
  Failed,   // the caller was sent the failure reply
};

asio::awaitable<DeliveryEnd> send_fragmented_response(const FragmentSenderPool& pool, FragmentDelivery delivery);

// The large-response sender of one served unary service. The call's route
// leaves the service's table when its delivery starts.
class FragmentSender final : public LargeResponseSender {
 public:
  FragmentSender(std::string service, std::shared_ptr<const FragmentSenderPool> pool,
                 std::shared_ptr<PendingRequestTable> routes)
      : service_(std::move(service)), pool_(std::move(pool)), routes_(std::move(routes)) {}
  asio::awaitable<void> send_large(LargeResponseJob job) override;

 private:
  std::string service_;
  std::shared_ptr<const FragmentSenderPool> pool_;
  std::shared_ptr<PendingRequestTable> routes_;
};

}  // namespace orv::rpc
