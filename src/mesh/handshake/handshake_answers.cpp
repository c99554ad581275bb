/*
 * Matches a repeated message 1 by source address and exact bytes, and hands back a copy of the
 * reply given before, which callers use after the lock is released. A hit refreshes the stamp of
 * the answer and of its peer. Ages are measured against the time the caller passes in.
 */
#include "mesh/handshake/handshake_answers.h"

#include <algorithm>

namespace orv::mesh {
namespace {

// The min turns a use stamped later than `now_ns` into age 0 instead of an unsigned wrap: used
// 500, now 300 gives 300 - 300 = 0.
bool idle(uint64_t used_ns, uint64_t now_ns) { return now_ns - std::min(now_ns, used_ns) >= HandshakeAnswers::kIdleNs; }

bool answers(const HandshakeAnswers::Answer& a, std::span<const uint8_t> message1, const SocketAddr& from) {
  const auto m = a.message1.span();
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  return a.from == from && std::equal(m.begin(), m.end(), message1.begin(), message1.end());
}

}  // namespace

std::optional<HandshakeAnswers::Answer> HandshakeAnswers::find(uint64_t peer_node_id,
                                                               std::span<const uint8_t> message1,
                                                               const SocketAddr& from, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer_node_id);
  if (it == entries_.end()) return std::nullopt;
  auto& kept = it->second.answers;
  std::erase_if(kept, [&](const Kept& k) { return idle(k.used_ns, now_ns); });
  if (kept.empty()) {
    entries_.erase(it);
    return std::nullopt;
  }
  for (Kept& k : kept) {
    if (!answers(k.answer, message1, from)) continue;
    k.used_ns = now_ns;
    it->second.used_ns = now_ns;
    return k.answer;
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, HandshakeAnswers::Answer>> HandshakeAnswers::find_from(
    std::span<const uint8_t> message1, const SocketAddr& from, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  for (auto& [peer, entry] : entries_) {
    for (Kept& k : entry.answers) {
      // Idle answers are skipped, not erased, since erasing here would invalidate the loops'
      // iterators.
      if (idle(k.used_ns, now_ns) || !answers(k.answer, message1, from)) continue;
      k.used_ns = now_ns;
      entry.used_ns = now_ns;
      return std::pair{peer, k.answer};
    }
  }
  return std::nullopt;
}

void HandshakeAnswers::keep(uint64_t peer_node_id, Answer answer, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(peer_node_id);
  if (it == entries_.end()) {
    // Runs before the insertion so that the new, still unstamped entry cannot be picked as the
    // oldest.
    make_room(now_ns);
    it = entries_.emplace(peer_node_id, Entry{}).first;
  }
  auto& kept = it->second.answers;
  kept.push_back(Kept{std::move(answer), now_ns});
  if (kept.size() > kPerPeer) kept.pop_front();
  it->second.used_ns = now_ns;
}

// The caller holds `mu_`, which is not recursive. Evicting a peer drops its answers together.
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
