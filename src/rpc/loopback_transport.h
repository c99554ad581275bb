// Test support: an in-process stand-in for the mesh under the RPC engine.
// Sessions are a table the test edits; every event sent or published is
// recorded and, when a router is attached, routed to it as the caller's
// reply channel would deliver it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async.h"
#include "rpc/pending_calls.h"
#include "rpc/request_gate.h"
#include "rpc/transport.h"

namespace orv::rpc::loopback {

struct SentEvent {
  uint64_t node = 0;  // 0 for a publish
  std::optional<uint64_t> required_session;
  std::vector<uint8_t> event;
  bool published = false;
};

class LoopbackTransport final : public RpcTransport {
 public:
  explicit LoopbackTransport(uint64_t origin = 0x5E5E) : origin_(origin) {}

  uint64_t local_origin() const override { return origin_; }
  bool shutting_down() const override { return shutting_down_; }
  std::optional<SessionView> session_of(uint64_t node) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(node);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<uint64_t> node_for_origin(uint64_t origin) const override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = origins_.find(origin);
    if (it == origins_.end()) return std::nullopt;
    return it->second;
  }
  asio::awaitable<Result<SendOutcome, RpcError>> send_event(uint64_t node, std::optional<uint64_t> required,
                                                            std::span<const uint8_t> event) override {
    std::optional<SessionView> s = session_of(node);
    if (!s) co_return SendOutcome::NoSession;
    if (required && (s->id != *required || s->closing)) co_return fail(RpcError::transport(kSessionRetired));
    if (fail_send && fail_send()) co_return fail(RpcError::transport("send failed"));
    // A receiver slow to grant credit.
    if (send_delay.count() > 0) co_await sleep_for(send_delay);
    deliver(SentEvent{node, required, {event.begin(), event.end()}, false}, s->id);
    if (after_send) after_send();
    co_return SendOutcome::Sent;
  }
  asio::awaitable<Result<void, RpcError>> publish_event(const wire::ChannelName&,
                                                        std::span<const uint8_t> event) override {
    deliver(SentEvent{0, std::nullopt, {event.begin(), event.end()}, true}, 0);
    co_return Result<void, RpcError>{};
  }

  void set_session(uint64_t node, uint64_t id, bool closing = false) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[node] = SessionView{id, closing};
  }
  void drop_session(uint64_t node) {
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(node);
  }
  void pin(uint64_t origin, uint64_t node) {
    std::lock_guard<std::mutex> lock(mu_);
    origins_[origin] = node;
  }
  void attach(std::shared_ptr<ReplyRouter> router, uint64_t sender_node) {
    std::lock_guard<std::mutex> lock(mu_);
    router_ = std::move(router);
    router_sender_ = sender_node;
  }
  std::vector<SentEvent> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

  bool shutting_down_ = false;
  std::function<void()> after_send;  // runs after each session send, outside the lock
  std::function<bool()> fail_send;   // true: this session send fails (the session stays)
  std::chrono::nanoseconds send_delay{0};

 private:
  void deliver(SentEvent e, uint64_t session) {
    std::shared_ptr<ReplyRouter> router;
    uint64_t sender;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(e);
      router = router_;
      sender = router_sender_;
    }
    if (router) router->on_event(ReplyEvent{e.event, session, origin_, sender});
  }

  uint64_t origin_;
  mutable std::mutex mu_;
  std::map<uint64_t, SessionView> sessions_;
  std::map<uint64_t, uint64_t> origins_;
  std::vector<SentEvent> sent_;
  std::shared_ptr<ReplyRouter> router_;
  uint64_t router_sender_ = 0;
};

// This node's own announcements and the identities it pinned.
class FixedCapabilities final : public CapabilityView {
 public:
  std::vector<AnnouncementView> announcements_of(uint64_t node) const override {
    auto it = announcements.find(node);
    return it == announcements.end() ? std::vector<AnnouncementView>{} : it->second;
  }
  uint64_t local_node_id() const override { return self; }
  std::optional<uint64_t> pinned_origin(uint64_t node) const override {
    auto it = pinned.find(node);
    if (it == pinned.end()) return std::nullopt;
    return it->second;
  }

  uint64_t self = 1;
  std::map<uint64_t, std::vector<AnnouncementView>> announcements;
  std::map<uint64_t, uint64_t> pinned;
};

}  // namespace orv::rpc::loopback
