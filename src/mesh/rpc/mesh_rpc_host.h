// The RPC engine's view of one mesh node: sends on the node's sessions
// (each channel's events on a reliable stream, so replies survive loss),
// session and identity lookups, the node's own capability entries for the
// callee gate, reply-channel subscriptions with the identity proof they
// need, and the node-wide RPC state every call and served service shares
// (pending calls, reply router, channel cache, cancel tokens, metrics,
// fragment-sender permits, the observer slot).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/async_semaphore.h"
#include "common/atomic_shared_ptr.h"
#include "mesh/mesh_node.h"
#include "rpc/call_observer.h"
#include "rpc/cancel_registry.h"
#include "rpc/fragment_sender.h"
#include "rpc/pending_calls.h"
#include "rpc/reply_subscriptions.h"
#include "rpc/service_metrics.h"
#include "rpc/service_name.h"
#include "rpc/transport.h"

namespace orv::rpc {
struct LockedServer;
}  // namespace orv::rpc

namespace orv::mesh {

struct MeshRpcSettings {
  rpc::FragmentSenderConfig fragments;
  // How often a waiting call looks at its target's session.
  std::chrono::nanoseconds session_check = std::chrono::milliseconds(100);
};

// The session id calls from this node to itself travel on.
inline constexpr uint64_t kLocalSession = 0;

class MeshRpcHost final : public rpc::RpcTransport,
                          public rpc::CapabilityView,
                          public rpc::SubscriptionTransport,
                          public std::enable_shared_from_this<MeshRpcHost> {
 public:
  MeshRpcHost(const std::shared_ptr<MeshNode>& node, MeshRpcSettings settings = {});

  // ---- RpcTransport ----
  uint64_t local_origin() const override { return origin_; }
  bool shutting_down() const override;
  std::optional<rpc::SessionView> session_of(uint64_t node_id) const override;
  std::optional<uint64_t> node_for_origin(uint64_t origin) const override;
  asio::awaitable<Result<rpc::SendOutcome, rpc::RpcError>> send_event(uint64_t node_id,
                                                                      std::optional<uint64_t> required_session,
                                                                      std::span<const uint8_t> event) override;
  // One send on the channel's stream for the whole run.
  asio::awaitable<Result<rpc::SendOutcome, rpc::RpcError>> send_events(
      uint64_t node_id, std::optional<uint64_t> required_session, std::span<const wire::SharedBytes> events) override;
  asio::awaitable<Result<void, rpc::RpcError>> publish_event(const wire::ChannelName& channel,
                                                             std::span<const uint8_t> event) override;

  // ---- CapabilityView ----
  std::vector<rpc::AnnouncementView> announcements_of(uint64_t node_id) const override;
  uint64_t local_node_id() const override { return node_id_; }
  std::optional<uint64_t> pinned_origin(uint64_t node_id) const override;

  // ---- SubscriptionTransport ----
  uint64_t session_epoch(uint64_t target) const override;
  asio::awaitable<Result<void, rpc::SubscribeFailure>> subscribe_reply_channel(
      uint64_t target, const wire::ChannelName& channel) override;
  asio::awaitable<bool> announce_to(uint64_t target, std::chrono::seconds duration) override;
  void ensure_reply_handler(const wire::ChannelName& channel) override;

  // ---- shared state ----
  std::shared_ptr<MeshNode> node() const { return node_.lock(); }
  const MeshRpcSettings& settings() const { return settings_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  rpc::PendingCalls& pending() const { return *pending_; }
  rpc::ReplyRouter& router() const { return *router_; }
  rpc::ServiceChannelCache& channel_cache() { return channels_; }
  rpc::ReplySubscriptions& subscriptions() { return *subscriptions_; }
  rpc::CancelRegistry& cancels() { return cancels_; }
  rpc::ServiceMetricsRegistry& metrics() { return metrics_; }
  const std::shared_ptr<const rpc::FragmentSenderPool>& fragment_pool() const { return fragment_pool_; }
  std::atomic<uint64_t>& pick_counter() { return pick_counter_; }
  void set_observer(std::shared_ptr<rpc::QueuedCallObserver> observer) { observer_.store(std::move(observer)); }
  std::shared_ptr<rpc::QueuedCallObserver> observer() const { return observer_.load(); }

  // The origin a delivery from `peer` carries: its pinned identity's, 0 when none.
  uint64_t stamped_origin(uint64_t peer) const;

  // Unary calls that wait with neither a deadline nor a cancel token of
  // their own register watched entries and leave the watch of their
  // target's session to one task of the host: every session_check while any
  // such call waits, it ends those whose session is gone, as each call's own
  // check would, so a wait needs no timer of its own. Starts that task on
  // `rt` unless it runs already.
  void watch_waiting_calls(Runtime& rt);

  // The peer's sender gave up events of a channel stream it sends this node
  // (its reset, or a hole it closed): the calls to `peer` whose reply could
  // have been among them end as calls whose reply cannot come, instead of
  // waiting for good.
  void on_publish_gap(uint64_t peer, uint64_t stream_id);

  // This node gave up packets it sent `peer` on a channel's publish stream.
  // An upload or duplex call whose REQUEST or chunk was among them ends here
  // at once with the lost-items end, and the server is sent its CANCEL: the
  // server cannot tell whose items a hole held, so only this side can keep
  // that call from ending as whole, and the other calls sharing the stream
  // from ending for nothing. Runs under the stream's mode lock: it never
  // waits (the CANCEL is sent by a task of its own).
  void on_request_items_given_up(uint64_t peer, std::span<const wire::SentPacketRef> packets);

  // ---- served request channels ----
  // A withdrawn service's request channel keeps a handler that refuses what
  // still arrives on it (calls sent before the caller heard of the
  // withdrawal), so nothing sent to the service waits for an answer that
  // never comes, and none of it lands in the host's shard queues. Serving
  // the name again puts its handler in that one's place. One lock orders
  // the two swaps, so a withdrawal never displaces a later serve.
  // `took_withdrawn`, when given, tells whether the handler took a
  // withdrawn service's place.
  ServiceRegistrationTable::Added serve_channel(MeshNode& node, uint64_t channel_hash,
                                                std::shared_ptr<const ChannelHandler> handler,
                                                bool* took_withdrawn = nullptr);
  void withdraw_channel(MeshNode& node, uint64_t channel_hash, uint64_t handler_id,
                        std::shared_ptr<const ChannelHandler> refusals);

  // The engines of the services served here, for the end of a caller's
  // session to reach their calls.
  void track_server(const std::shared_ptr<rpc::LockedServer>& server);
  void retire_caller_session(uint64_t peer_node, uint64_t session_id);

 private:
  std::weak_ptr<MeshNode> node_;
  uint64_t node_id_;
  uint64_t origin_;
  MeshRpcSettings settings_;
  std::shared_ptr<Clock> clock_ = Clock::system();
  // When a gap was last told for (peer, stream id), to know the holes of
  // one outage from a new one.
  static constexpr size_t kGapRunsKept = 256;
  std::mutex gaps_mu_;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> last_gap_ns_;
  std::shared_ptr<rpc::PendingCalls> pending_ = std::make_shared<rpc::PendingCalls>();
  std::shared_ptr<rpc::ReplyRouter> router_ = std::make_shared<rpc::ReplyRouter>(pending_);
  rpc::ServiceChannelCache channels_;
  std::unique_ptr<rpc::ReplySubscriptions> subscriptions_;
  rpc::CancelRegistry cancels_;
  rpc::ServiceMetricsRegistry metrics_;
  std::shared_ptr<const rpc::FragmentSenderPool> fragment_pool_;
  std::atomic<uint64_t> pick_counter_{0};
  AtomicSharedPtr<rpc::QueuedCallObserver> observer_;
  std::mutex withdrawn_mu_;
  std::unordered_map<uint64_t, uint64_t> withdrawn_;  // request channel hash -> refusing handler's id
  std::mutex servers_mu_;
  std::vector<std::weak_ptr<rpc::LockedServer>> servers_;  // guarded by servers_mu_
  // Whether the watch of waiting calls runs; set by whoever starts it, and
  // cleared by the task itself when it ends.
  std::atomic<bool> watch_running_{false};
  friend struct WaitingCallsWatch;

  // The senders refused for want of window on one stream of one peer wait
  // their turn in arrival order, and only the first of them waits for room
  // and tries again: were all of them to wait, every acknowledgement would
  // wake every one, and all but the first would be refused again. The map
  // holds each line while a sender is in it.
  std::shared_ptr<const Semaphore> send_turn(uint64_t node_id, uint64_t stream_id);
  std::mutex send_turns_mu_;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<const Semaphore>> send_turns_;  // guarded by send_turns_mu_
  size_t send_turns_sweep_at_ = 64;                                                      // guarded by send_turns_mu_
};

}  // namespace orv::mesh
