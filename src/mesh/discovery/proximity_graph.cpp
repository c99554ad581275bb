#include "mesh/discovery/proximity_graph.h"

#include <algorithm>
#include <deque>
#include <map>

#include <algorithm>
#include <cstring>

#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::mesh {
namespace {

const uint64_t kHashK0 = random::u64();
const uint64_t kHashK1 = random::u64();

size_t keyed(const void* data, size_t n) {
  return size_t(hash::siphash13(kHashK0, kHashK1, {static_cast<const uint8_t*>(data), n}));
}

constexpr uint64_t kSecondNs = 1'000'000'000;

}  // namespace

NodeKey node_key(uint64_t node_id) {
  NodeKey k{};
  le::put64(k.data(), node_id);
  return k;
}

uint64_t PingwaveRecord::origin_id() const { return le::u64(origin.data()); }

std::optional<PingwaveRecord> PingwaveRecord::read(std::span<const uint8_t> b) {
  if (b.size() != 72 || b[41] > 15 || b[63] >= 4) return std::nullopt;
  PingwaveRecord r;
  std::copy_n(b.data(), 32, r.origin.begin());
  r.sequence = le::u64(b.data() + 32);
  r.ttl = b[40];
  r.hops = b[41];
  r.sent_at_us = le::u64(b.data() + 42);
  r.summary_word = le::u64(b.data() + 50);
  r.epoch = le::u32(b.data() + 58);
  r.tag_a = b[62];
  r.tag_b = b[63];
  std::copy_n(b.data() + 64, 8, r.summary_packed.begin());
  return r;
}

void PingwaveRecord::write(uint8_t* p) const {
  std::copy(origin.begin(), origin.end(), p);
  le::put64(p + 32, sequence);
  p[40] = ttl;
  p[41] = hops;
  le::put64(p + 42, sent_at_us);
  le::put64(p + 50, summary_word);
  le::put32(p + 58, epoch);
  p[62] = tag_a;
  p[63] = tag_b;
  std::copy(summary_packed.begin(), summary_packed.end(), p + 64);
}

size_t ProximityGraph::KeyHash::operator()(const NodeKey& k) const noexcept { return keyed(k.data(), k.size()); }
size_t ProximityGraph::SeenHash::operator()(const SeenKey& k) const noexcept {
  uint8_t buf[40];
  std::memcpy(buf, k.origin.data(), 32);
  le::put64(buf + 32, k.sequence);
  return keyed(buf, sizeof buf);
}
size_t ProximityGraph::EdgeHash::operator()(const EdgeKey& k) const noexcept {
  uint8_t buf[64];
  std::memcpy(buf, k.from.data(), 32);
  std::memcpy(buf + 32, k.to.data(), 32);
  return keyed(buf, sizeof buf);
}

ProximityGraph::Outcome ProximityGraph::observe(PingwaveRecord& r, const NodeKey& neighbour,
                                                const wire::PeerEndpoint& endpoint, uint64_t now_ns,
                                                uint64_t now_us) {
  observations_.fetch_add(1, std::memory_order_relaxed);
  if (r.origin == own_) return Outcome::Dropped;
  const SeenKey seen_key{r.origin, r.sequence};
  if (seen_.contains(seen_key)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Outcome::Dropped;
  }
  // A quarter of the seen table stays for origins already known.
  const bool known = nodes_.contains(r.origin);
  const size_t seen_room = known ? limits_.seen : std::max<size_t>(1, limits_.seen - limits_.seen / 4);
  if (seen_count_.load(std::memory_order_relaxed) >= seen_room) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Outcome::Full;
  }
  seen_.with_entry_locked(
      seen_key,
      [&] {
        seen_count_.fetch_add(1, std::memory_order_relaxed);
        return now_ns;
      },
      [&](uint64_t& at) { at = now_ns; });
  if (!known && node_count_.load(std::memory_order_relaxed) >= limits_.nodes) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return Outcome::Full;
  }

  const uint8_t h = r.hops == 255 ? 255 : uint8_t(r.hops + 1);
  const uint64_t latency = now_us > r.sent_at_us ? now_us - r.sent_at_us : 0;
  bool created = false;
  nodes_.with_entry_locked(
      r.origin,
      [&] {
        created = true;
        ProximityNode n;
        n.last_seen_ns = now_ns;
        n.summary_packed = r.summary_packed;
        n.latency_us = latency;
        n.highest_sequence = r.sequence;
        n.summary_word = r.summary_word;
        n.best_endpoint = endpoint;
        n.epoch = r.epoch;
        n.tag_b = r.tag_b;
        n.best_hops = h;
        n.tag_a = r.tag_a;
        return n;
      },
      [&](ProximityNode& n) {
        if (created) return;
        n.highest_sequence = std::max(n.highest_sequence, r.sequence);
        if (n.best_hops >= h) {
          n.best_endpoint = endpoint;
          n.best_hops = h;
          n.latency_us = latency;
        }
        n.tag_a = r.tag_a;
        n.tag_b = r.tag_b;
        n.last_seen_ns = now_ns;
        if (r.epoch > n.epoch) {
          n.epoch = r.epoch;
          n.summary_word = r.summary_word;
          n.summary_packed = r.summary_packed;
        }
      });
  if (created) {
    node_count_.fetch_add(1, std::memory_order_relaxed);
    new_nodes_.fetch_add(1, std::memory_order_relaxed);
  }

  touch_edge(own_, neighbour, 0, now_ns, true);
  if (neighbour != r.origin) touch_edge(neighbour, r.origin, latency, now_ns, false);

  if (r.ttl == 0) return Outcome::Expired;
  r.ttl = uint8_t(r.ttl - 1);
  r.hops = h;
  forwarded_.fetch_add(1, std::memory_order_relaxed);
  return Outcome::Forward;
}

void ProximityGraph::touch_edge(const NodeKey& from, const NodeKey& to, uint64_t sample, uint64_t now_ns,
                                bool only_if_stale) {
  const EdgeKey key{from, to};
  const bool exists = edges_.contains(key);
  if (!exists && edge_count_.load(std::memory_order_relaxed) >= limits_.edges) return;
  bool created = false;
  edges_.with_entry_locked(
      key,
      [&] {
        created = true;
        edge_count_.fetch_add(1, std::memory_order_relaxed);
        return ProximityEdge{now_ns, sample, 1.0f};
      },
      [&](ProximityEdge& e) {
        if (created) return;
        if (only_if_stale && now_ns - std::min(now_ns, e.last_seen_ns) < kSecondNs) return;
        e.last_seen_ns = now_ns;
        if (sample != 0) e.latency_us = e.latency_us + sample / 8 - e.latency_us / 8;
      });
}

void ProximityGraph::expire(uint64_t cutoff_ns) {
  seen_count_.fetch_sub(seen_.retain_not([&](const SeenKey&, const uint64_t& at) { return at < cutoff_ns; }),
                        std::memory_order_relaxed);
  node_count_.fetch_sub(
      nodes_.retain_not([&](const NodeKey&, const ProximityNode& n) { return n.last_seen_ns < cutoff_ns; }),
      std::memory_order_relaxed);
  edge_count_.fetch_sub(
      edges_.retain_not([&](const EdgeKey&, const ProximityEdge& e) { return e.last_seen_ns < cutoff_ns; }),
      std::memory_order_relaxed);
}

bool ProximityGraph::remove_edge(const NodeKey& from, const NodeKey& to) {
  if (!edges_.remove({from, to})) return false;
  edge_count_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::vector<NodeKey> ProximityGraph::shortest_path(const NodeKey& from, const NodeKey& to,
                                                   std::optional<std::pair<NodeKey, NodeKey>> ignored) const {
  if (from == to) return {from};
  // One snapshot of the links (the graph is capped, so this is bounded),
  // then a breadth-first search over it.
  std::map<NodeKey, std::vector<NodeKey>> out;
  edges_.for_each([&](const EdgeKey& k, const ProximityEdge&) {
    if (ignored && k.from == ignored->first && k.to == ignored->second) return;
    out[k.from].push_back(k.to);
  });
  for (auto& [_, next] : out) std::sort(next.begin(), next.end());
  std::map<NodeKey, NodeKey> parent;
  std::deque<NodeKey> queue{from};
  parent.emplace(from, from);
  while (!queue.empty()) {
    const NodeKey at = queue.front();
    queue.pop_front();
    auto it = out.find(at);
    if (it == out.end()) continue;
    for (const NodeKey& next : it->second) {
      if (!parent.emplace(next, at).second) continue;
      if (next == to) {
        std::vector<NodeKey> path{to};
        for (NodeKey n = at; n != from; n = parent.at(n)) path.push_back(n);
        path.push_back(from);
        std::reverse(path.begin(), path.end());
        return path;
      }
      queue.push_back(next);
    }
  }
  return {};
}

}  // namespace orv::mesh
