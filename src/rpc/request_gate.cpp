#include "rpc/request_gate.h"

#include <algorithm>

#include "common/codec.h"

namespace orv::rpc {

std::optional<RpcFrameHeader> peek_frame_header(const DeliveredMessage& m, std::string_view service,
                                                ServiceMetrics& metrics) {
  auto bytes = m.bytes();
  auto header = RpcFrameHeader::peek(bytes);
  if (!header) return std::nullopt;
  if (header->is(FrameKind::Request) && bytes.size() >= kFramePayloadOffset + 1) {
    size_t len = bytes[kFramePayloadOffset];
    size_t after = bytes.size() - (kFramePayloadOffset + 1);
    auto name = bytes.subspan(kFramePayloadOffset + 1, std::min(len, after));
    if (len != 0 && after >= len && codec::valid_utf8(name) &&
        std::string_view(reinterpret_cast<const char*>(name.data()), name.size()) != service) {
      return std::nullopt;
    }
  }
  if (!m.local) {
    // A remote frame without a sender node cannot be attributed: never take
    // it for a local one, which would skip the gate and this check.
    if (m.sender_node == 0) {
      metrics.unattributed_frames_total.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (header->origin != m.origin) {
      metrics.origin_mismatch_total.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
  }
  return header;
}

bool tag_admits(const std::vector<AnnouncementView>& announcements, std::string_view tag, uint64_t node_id) {
  bool found = false, restricted = false;
  bool listed = false;
  for (const AnnouncementView& a : announcements) {
    if (!found) found = std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end();
    if (!a.allowed_nodes.empty() || a.has_subnet_or_group_lists) restricted = true;
    if (!listed) listed = std::find(a.allowed_nodes.begin(), a.allowed_nodes.end(), node_id) != a.allowed_nodes.end();
  }
  if (!found) return false;
  return !restricted || listed;
}

std::vector<bool> filter_visible_service_candidates(const CapabilityView& view, std::span<const uint64_t> candidates,
                                                    std::string_view tag) {
  std::vector<bool> out;
  out.reserve(candidates.size());
  uint64_t self = view.local_node_id();
  for (uint64_t c : candidates) out.push_back(tag_admits(view.announcements_of(c), tag, self));
  return out;
}

std::vector<AnnouncementView> ServedListingView::announcements_of(uint64_t node_id) const {
  if (node_id != node_->local_node_id()) return node_->announcements_of(node_id);
  if (auto held = held_.load()) return *held;
  std::vector<AnnouncementView> live = node_->announcements_of(node_id);
  // A close meanwhile may have dropped the service from what was just
  // read; its hold, made before that, is seen here.
  if (auto held = held_.load()) return *held;
  return live;
}

void ServedListingView::hold_own_listing() {
  held_.store(std::make_shared<const std::vector<AnnouncementView>>(node_->announcements_of(node_->local_node_id())));
}

size_t PendingRequestTable::KeyHash::operator()(const Key& k) const noexcept {
  return CallKeyHash{}(CallKey{k.node, 0, k.origin, k.call_id});
}

void PendingRequestTable::record_route(const DeliveredMessage& m, const CapabilityView& view) {
  auto header = RpcFrameHeader::peek(m.bytes());
  if (!header || !header->is(FrameKind::Request) || m.sender_node == 0) return;
  auto pinned = view.pinned_origin(m.sender_node);
  if (!pinned || *pinned != m.origin) return;
  put(Key{m.sender_node, m.origin, header->call_id}, Route{m.sender_node, m.session_id});
}

void PendingRequestTable::put(const Key& k, Route r) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = map_.find(k); it != map_.end()) {
    it->second->second = r;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (map_.size() >= capacity_) {
    // Reuse the least recently used node rather than allocate a new one.
    auto last = std::prev(order_.end());
    map_.erase(last->first);
    *last = {k, r};
    order_.splice(order_.begin(), order_, last);
  } else {
    order_.emplace_front(k, r);
  }
  map_.emplace(k, order_.begin());
}

std::optional<PendingRequestTable::Route> PendingRequestTable::get(const Key& k) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

std::optional<PendingRequestTable::Route> PendingRequestTable::take(const Key& k) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = map_.find(k);
  if (it == map_.end()) return std::nullopt;
  Route r = it->second->second;
  order_.erase(it->second);
  map_.erase(it);
  return r;
}

size_t PendingRequestTable::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

GateVerdict capability_auth_gate(const DeliveredMessage& m, std::string_view service, std::string_view capability_tag,
                                 const CapabilityView& view, PendingRequestTable& routes, ServiceMetrics& metrics) {
  auto header = peek_frame_header(m, service, metrics);
  if (!header) return GateIgnore{};
  if (!m.local && !tag_admits(view.announcements_of(view.local_node_id()), capability_tag, m.sender_node)) {
    return GateDenied{m.origin, header->call_id, m.sender_node};
  }
  routes.record_route(m, view);
  auto bytes = m.bytes();
  if (header->is(FrameKind::Request) && bytes.size() >= kFramePayloadOffset &&
      std::search(bytes.begin(), bytes.end(), kOrgAdmissionHeader.begin(), kOrgAdmissionHeader.end()) != bytes.end()) {
    auto env = decode_request_envelope(bytes.subspan(kFramePayloadOffset));
    if (env && std::erase_if(env->headers, [](const Header& h) { return h.name == kOrgAdmissionHeader; }) > 0) {
      auto frame = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.begin() + kFramePayloadOffset);
      env->encode(*frame);
      return GateForward{std::move(frame)};
    }
  }
  return GateForward{m.payload};
}

bool reject_unverified_window_request(const CapabilityView& view, ServiceMetrics& metrics, const DeliveredMessage& m) {
  auto bytes = m.bytes();
  auto header = RpcFrameHeader::peek(bytes);
  if (!header || !header->is(FrameKind::Request) || bytes.size() < kFramePayloadOffset) return false;
  auto env = decode_request_envelope(bytes.subspan(kFramePayloadOffset));
  if (!env || !find_request_window_header(env->headers) || m.sender_node == 0) return false;
  if (auto pinned = view.pinned_origin(m.sender_node); pinned && *pinned == header->origin) return false;
  metrics.window_requests_refused_total.fetch_add(1, std::memory_order_relaxed);
  return true;
}

RpcResponse capability_denied_response(std::string_view service) {
  return RpcResponse::make(status::kCapabilityDenied,
                           "callee-side capability-auth gate denied orvrpc:" + std::string(service));
}

}  // namespace orv::rpc
