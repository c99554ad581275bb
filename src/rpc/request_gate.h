// The front door of a served service: the header peek that drops frames not
// meant for it, the callee-side capability gate, the caller-side candidate
// filter that mirrors it, and the table that remembers on which session each
// request arrived.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "rpc/frame.h"
#include "rpc/response.h"
#include "rpc/service_metrics.h"
#include "rpc/transport.h"

namespace orv::rpc {

// One message of a request channel. `local` is set by the mesh only for a
// frame it delivered from this node itself; a remote frame always names its
// sender node.
struct DeliveredMessage {
  std::shared_ptr<const std::vector<uint8_t>> payload;
  uint64_t session_id = 0;
  uint64_t origin = 0;  // as the mesh stamped it
  uint64_t sender_node = 0;
  bool local = false;

  std::span<const uint8_t> bytes() const { return payload ? std::span<const uint8_t>(*payload) : std::span<const uint8_t>(); }
};

// Nothing for a frame too short, a REQUEST naming another service, a remote
// frame without a sender node, or an origin other than the stamped one (the
// last two counted in `metrics`).
std::optional<RpcFrameHeader> peek_frame_header(const DeliveredMessage& m, std::string_view service,
                                                ServiceMetrics& metrics);

// Whether announcements carrying `tag` let `node_id` in: the tag must be
// listed; allow-lists, when present on any announcement, admit only the nodes
// in `allowed_nodes` (subnet and group lists admit nobody).
bool tag_admits(const std::vector<AnnouncementView>& announcements, std::string_view tag, uint64_t node_id);

// One verdict per candidate, in order, from the candidates' announcements.
std::vector<bool> filter_visible_service_candidates(const CapabilityView& view, std::span<const uint64_t> candidates,
                                                    std::string_view tag);

// The node's view as a served service's request loop reads it. The
// requests still queued when the service closes were taken while the node
// listed it, so from the close on they are judged by the node's own
// listing as it stood then, not by the one the withdrawal leaves. Shared
// between the loop and the serve handle; thread-safe.
class ServedListingView final : public CapabilityView {
 public:
  explicit ServedListingView(std::shared_ptr<const CapabilityView> node) : node_(std::move(node)) {}
  std::vector<AnnouncementView> announcements_of(uint64_t node_id) const override;
  uint64_t local_node_id() const override { return node_->local_node_id(); }
  std::optional<uint64_t> pinned_origin(uint64_t node_id) const override { return node_->pinned_origin(node_id); }
  // Keeps the node's own listing of now; the close calls it before it
  // drops the service from that listing.
  void hold_own_listing();

 private:
  std::shared_ptr<const CapabilityView> node_;
  AtomicSharedPtr<const std::vector<AnnouncementView>> held_;
};

// Callers' routes: (node, origin, call_id) -> (node, session of arrival).
// Least recently used out at 4096 entries; one mutex.
class PendingRequestTable {
 public:
  static constexpr size_t kCapacity = 4096;
  struct Key {
    uint64_t node = 0, origin = 0, call_id = 0;
    bool operator==(const Key&) const = default;
  };
  struct Route {
    uint64_t node = 0, session_id = 0;
  };

  explicit PendingRequestTable(size_t capacity = kCapacity) : capacity_(capacity) { map_.reserve(capacity * 2); }
  // Records a REQUEST from an identified sender whose stamped origin is its
  // pinned identity's; anything else is not recorded.
  void record_route(const DeliveredMessage& m, const CapabilityView& view);
  void put(const Key& k, Route r);
  std::optional<Route> get(const Key& k);
  std::optional<Route> take(const Key& k);
  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  using Order = std::list<std::pair<Key, Route>>;
  size_t capacity_;
  mutable std::mutex mu_;
  Order order_;  // front = most recently used
  std::unordered_map<Key, Order::iterator, KeyHash> map_;
};

struct GateForward {
  std::shared_ptr<const std::vector<uint8_t>> frame;  // the received bytes or a rewritten request
};
struct GateIgnore {};
struct GateDenied {
  uint64_t origin = 0, call_id = 0, sender_node = 0;
};
using GateVerdict = std::variant<GateForward, GateIgnore, GateDenied>;

// The public path of one frame: peek, gate (skipped only for local frames),
// route recording, and removal of org admission headers a caller sent to a
// public service.
GateVerdict capability_auth_gate(const DeliveredMessage& m, std::string_view service, std::string_view capability_tag,
                                 const CapabilityView& view, PendingRequestTable& routes, ServiceMetrics& metrics);

// True when `m` is a REQUEST asking for a request window (and so for upload
// grants) from a remote sender whose claimed origin is not the origin of the
// entity this node holds for it; counted. Such a frame is dropped without an
// answer: the grants would go to an origin the sender never proved.
bool reject_unverified_window_request(const CapabilityView& view, ServiceMetrics& metrics, const DeliveredMessage& m);

// Status 8, "callee-side capability-auth gate denied orvrpc:{service}".
RpcResponse capability_denied_response(std::string_view service);

}  // namespace orv::rpc
