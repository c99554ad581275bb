/*
 * Keeps one opening per endpoint, along with candidate answers that arrive while no connect is
 * reading. A connect calls `find`, falls back to `keep` with a fresh opening, drains
 * `take_answers` in its attempts, and calls `forget` once it has keys. One mutex guards the map,
 * but it is released between these calls.
 */
#include "mesh/handshake/handshake_openings.h"

#include <algorithm>

namespace orv::mesh {

// Key and prologue must both match, because the stored handshake state was built from them. An age
// of exactly `kIdleNs` is already too old.
bool HandshakeOpenings::usable(const Entry& e, const crypto::Key32& peer_key, const Prologue& prologue,
                               uint64_t now_ns) {
  return e.peer_key == peer_key && e.prologue == prologue && now_ns - std::min(now_ns, e.used_ns) < kIdleNs;
}

std::optional<HandshakeOpenings::Opening> HandshakeOpenings::find(const wire::PeerEndpoint& endpoint,
                                                                  const crypto::Key32& peer_key,
                                                                  const Prologue& prologue, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  if (it == entries_.end()) return std::nullopt;
  if (!usable(it->second, peer_key, prologue, now_ns)) {
    // Held answers go with the entry, as they could only belong to the discarded opening.
    entries_.erase(it);
    return std::nullopt;
  }
  it->second.used_ns = now_ns;
  return it->second.opening;
}

HandshakeOpenings::Opening HandshakeOpenings::keep(const wire::PeerEndpoint& endpoint, const crypto::Key32& peer_key,
                                                   const Prologue& prologue, Opening built, uint64_t now_ns) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(endpoint); it != entries_.end()) {
    // Another connect may have stored an opening since this caller's `find`. The first one wins
    // and `built` is dropped, so callers must speak with the returned opening, not their own.
    if (usable(it->second, peer_key, prologue, now_ns)) {
      it->second.used_ns = now_ns;
      return it->second.opening;
    }
    entries_.erase(it);
  }
  make_room(now_ns);
  auto& e = entries_.try_emplace(endpoint, Entry{peer_key, prologue, std::move(built), now_ns, {}}).first->second;
  return e.opening;
}

// The caller holds `mu_`. Removing one entry is enough because a single insertion follows.
void HandshakeOpenings::make_room(uint64_t now_ns) {
  if (entries_.size() < kLimit) return;
  std::erase_if(entries_, [&](const auto& kv) { return now_ns - std::min(now_ns, kv.second.used_ns) >= kIdleNs; });
  if (entries_.size() < kLimit) return;
  auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                 [](const auto& x, const auto& y) { return x.second.used_ns < y.second.used_ns; });
  entries_.erase(oldest);
}

void HandshakeOpenings::hold_answer(const wire::PeerEndpoint& endpoint, wire::SharedBytes message,
                                    uint64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  // Without a live opening there is nothing the message could answer. `used_ns` stays untouched,
  // so incoming datagrams cannot prolong an opening's life.
  if (it == entries_.end() || now_ns - std::min(now_ns, it->second.used_ns) >= kIdleNs) return;
  auto& held = it->second.answers;
  held.push_back(std::move(message));
  // A ninth message pushes out the oldest.
  if (held.size() > 8) held.pop_front();
}

std::vector<wire::SharedBytes> HandshakeOpenings::take_answers(const wire::PeerEndpoint& endpoint) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  if (it == entries_.end()) return {};
  std::vector<wire::SharedBytes> out(std::make_move_iterator(it->second.answers.begin()),
                                     std::make_move_iterator(it->second.answers.end()));
  // The elements were moved from, so they must go; each held answer is thus handed out once.
  it->second.answers.clear();
  return out;
}

void HandshakeOpenings::forget_peer(const Prologue& prologue) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.prologue == prologue; });
}

void HandshakeOpenings::forget(const wire::PeerEndpoint& endpoint, const wire::SharedBytes& datagram) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(endpoint);
  // The datagram check keeps a connect that finishes late from erasing a different opening stored
  // since for the same endpoint.
  if (it != entries_.end() && it->second.opening.datagram == datagram) entries_.erase(it);
}

size_t HandshakeOpenings::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace orv::mesh
