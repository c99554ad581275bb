#include "org/org_gate.h"

#include <deque>
#include <mutex>

#include "org/revocation_state_file.h"

namespace orv::org {
namespace {

// The chunks a call has queued for its handler, oldest first: taking one
// gives its bytes back. Shared with the handler's request stream, which may
// outlive the call (the registry has given every byte back by then).
class QueuedChunks {
 public:
  // Runs under the registry lock: takes only this object's own lock.
  void push(std::shared_ptr<ChunkReservation> r) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
  }
  void take_one() {
    std::shared_ptr<ChunkReservation> r;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      r = std::move(queue_.front());
      queue_.pop_front();
    }
    r->release();  // the budget's lock, taken outside this one
  }
  // The newest reservation, whose chunk was not queued after all.
  void take_newest() {
    std::shared_ptr<ChunkReservation> r;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      r = std::move(queue_.back());
      queue_.pop_back();
    }
    r->release();
  }

 private:
  std::mutex mu_;
  std::deque<std::shared_ptr<ChunkReservation>> queue_;
};

// An admitted call as the engine holds it: the registry's attached call
// (dropping it gives the counts and any queued bytes back), the verified
// caller, and the queue of chunk reservations.
class OrgAdmittedCall final : public rpc::AdmittedCall {
 public:
  OrgAdmittedCall(const OrgAttribution& a, AttachedCall attached, std::shared_ptr<rpc::CallState> state,
                  std::shared_ptr<CallEndCell> end)
      : attached_(std::move(attached)), state_(std::move(state)), end_(std::move(end)) {
    caller_.entity = a.entity.bytes;
    caller_.acting_org = a.acting_org.bytes;
    caller_.provider_org = a.provider_org.bytes;
    caller_.provider = a.provider.bytes;
    caller_.capability = a.capability;
    caller_.same_org = a.is_same_org;
  }

  const rpc::OrgCaller& caller() const override { return caller_; }
  std::shared_ptr<rpc::CallState> call_state() override { return state_; }
  std::optional<uint8_t> end_class() const override {
    const auto end = end_->get();
    return end ? refusal_class_of(*end) : std::nullopt;
  }
  bool session_replaced() const override { return end_->get() == CallEnd::SessionReplaced; }

  rpc::AdmissionCheck revalidate() override {
    using C = rpc::AdmissionCheck;
    const Revalidation r = attached_.revalidate();
    switch (r.kind) {
      case RevalidationKind::Unchanged: return C::Unchanged;
      case RevalidationKind::Refreshed: return C::Refreshed;
      case RevalidationKind::Gone: return C::AdmissionInvalid;
      case RevalidationKind::Ended: break;
    }
    return r.end == CallEnd::GrantRevoked ? C::GrantRevoked : C::AdmissionInvalid;
  }

  // Charges the node's byte budget (per chunk, call and lane, caller, node)
  // and lists the reservation on the call; a refusal ends the call in the
  // registry, which gives back every byte the call still holds.
  bool reserve_chunk(uint32_t lane, size_t bytes) override {
    const Lane l = lane == 0 ? Lane::Inbound : Lane::Outbound;
    auto queued = lane == 0 ? queued_ : responses_;
    const bool ok = attached_.enqueue_chunk(l, bytes, [&queued](std::shared_ptr<ChunkReservation> r) {
      queued->push(std::move(r));
      return true;
    });
    if (!ok) attached_.fail(CallEnd::OverBudget);
    return ok;
  }

  std::function<void()> chunk_taken_hook() override {
    return [queued = queued_] { queued->take_one(); };
  }

  void response_chunk_not_queued() override { responses_->take_newest(); }
  std::function<void()> response_taken_hook() override {
    return [queued = responses_] { queued->take_one(); };
  }

 private:
  AttachedCall attached_;
  std::shared_ptr<rpc::CallState> state_;  // cancelled by the registry when it ends the call
  std::shared_ptr<CallEndCell> end_;       // why it did
  rpc::OrgCaller caller_;
  std::shared_ptr<QueuedChunks> queued_ = std::make_shared<QueuedChunks>();     // lane 0
  std::shared_ptr<QueuedChunks> responses_ = std::make_shared<QueuedChunks>();  // lane 1
};

}  // namespace

rpc::OrgAdmitResult OrgServiceGate::admit(const rpc::DeliveredMessage& message, const rpc::RpcFrameHeader& header,
                                          uint8_t shape, uint64_t wall_ns, uint64_t mono_ns) {
  const OrgGateNode& n = *node_;
  CallerSession session;
  session.current = false;
  if (n.session_of) {
    if (auto s = n.session_of(message.sender_node, message.session_id)) session = *s;
  }
  // Penalties are kept per sending node: a throttled caller cannot get
  // round them by claiming another origin.
  session.origin_hash = message.sender_node;
  OrgAdmissionNode node;
  node.entity = n.entity;
  node.slots = n.slots.get();
  node.registry = n.registry;
  node.rate_limiter = n.penalties.get();
  node.replay_guard = n.replay_guard.get();
  node.exports = n.exports.get();
  node.clock = n.clock.get();
  AdmissionRequest request;
  request.envelope = message.bytes().subspan(rpc::kFramePayloadOffset);
  request.call_id = header.call_id;
  request.expected_shape = shape;
  AdmissionOutcome outcome = OrgAdmission::verify_request(node, registration_, request, session, wall_ns, mono_ns);
  if (std::holds_alternative<RateLimited>(outcome)) return uint8_t{rpc::org_code::kRateLimited};
  if (auto* refusal = std::get_if<OrgAdmissionRefusal>(&outcome)) return static_cast<uint8_t>(*refusal);
  auto& a = std::get<OrgAttribution>(outcome);
  // The serving side takes the call over from admission; a call the
  // registry no longer holds admitted (ended by an authority change since)
  // is refused, its registration released with `a`.
  // The registry ends a running call through these two: the call's state,
  // which the engine's handler and call task watch, and the cell that says
  // why.
  auto state = rpc::CallState::create();
  auto end = CallEndCell::create();
  auto attached = n.registry->attach_session(a.registration, end, state);
  if (!attached) return static_cast<uint8_t>(attached.error());
  rpc::OrgAdmitted admitted;
  for (const auto& bound : {a.membership_not_after_ns, a.dispatcher_not_after_ns, a.grant_not_after_ns,
                            a.provider_cert_not_after_ns}) {
    if (bound) admitted.bounds.emplace_back(rpc::kBoundTagAbsolute, *bound);
  }
  admitted.call = std::make_unique<OrgAdmittedCall>(a, std::move(*attached), std::move(state), std::move(end));
  return admitted;
}

void OrgServiceGate::charge(uint64_t sender_node, uint64_t mono_ns) {
  if (node_->penalties) node_->penalties->charge(sender_node, mono_ns);
}

}  // namespace orv::org
