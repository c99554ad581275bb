/*
 * Remembers one answer per peer in a bounded map, so that a repeated message 1 can be matched to
 * it. Lookups refresh the use time that both expiry and eviction go by.
 */
#include "mesh/handshake_answers.h"

#include <algorithm>

namespace orv::mesh {
namespace {

// The min() keeps a clock reading older than the last use from wrapping: used 100, now 90 gives 90
// - 90 = 0, not idle.
bool idle(uint64_t used_ns, uint64_t now_ns) { return now_ns - std::min(now_ns, used_ns) >= HandshakeAnswers::kIdleNs; }

}  // namespace

std::optional<HandshakeAnswers::Answer> HandshakeAnswers::find(uint64_t peer_node_id,
                                                               std::span<const uint8_t> message1,
                                                               const SocketAddr& from, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer_node_id);
  if (it == entries_.end()) return std::nullopt;
  if (idle(it->second.used_ns, now_ns)) {
    entries_.erase(it);
    return std::nullopt;
  }
  const Answer& a = it->second.answer;
  const auto kept = a.message1.span();
  // A mismatch keeps the entry but does not refresh it.
  if (!(a.from == from) || !std::equal(kept.begin(), kept.end(), message1.begin(), message1.end()))
    return std::nullopt;
  it->second.used_ns = now_ns;
  return a;
}

void HandshakeAnswers::keep(uint64_t peer_node_id, Answer answer, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  // Replacing adds no entry, so no other peer's answer is evicted for it.
  if (auto it = entries_.find(peer_node_id); it != entries_.end()) {
    it->second = Entry{std::move(answer), now_ns};
    return;
  }
  make_room(now_ns);
  entries_.emplace(peer_node_id, Entry{std::move(answer), now_ns});
}

// The caller holds mu_. Idle entries go first; a live one is evicted only if 256 still remain.
void HandshakeAnswers::make_room(uint64_t now_ns) {
  if (entries_.size() < kLimit) return;
  std::erase_if(entries_, [&](const auto& kv) { return idle(kv.second.used_ns, now_ns); });
  if (entries_.size() < kLimit) return;
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& x, const auto& y) { return x.second.used_ns < y.second.used_ns; });
  entries_.erase(oldest);
}

size_t HandshakeAnswers::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace orv::mesh
