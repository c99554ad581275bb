/*
 * Takes each event from a peer through the form check, duplicate lookup, decoding, signature,
 * author and expiry checks, then admission, relay and apply. The guard's entries and per-sender
 * counts share one mutex that its methods take for themselves, so the hooks run with no lock held.
 * Between admission and the end of apply, the stored entry alone keeps a second receive task from
 * applying the same record. Once apply returns, its result must go back to the guard, as it
 * decides how later copies are treated.
 */
#include "mesh/relay/scoped_relay.h"

#include <cstring>

#include "common/le.h"
#include "identity/entity_keypair.h"

namespace orv::mesh {
namespace {

constexpr size_t kGraceSecs = 300;

std::array<uint8_t, 32> at32(const uint8_t* p) {
  std::array<uint8_t, 32> a;
  std::memcpy(a.data(), p, 32);
  return a;
}

}  // namespace

std::optional<ScopedFrame> read_scoped_frame(std::span<const uint8_t> event) {
  // Comes first because the fixed offsets below, up to byte 328, are read without further checks.
  if (event.size() < kScopedFrameMin || event.size() > kScopedFrameMax) return std::nullopt;
  const uint8_t* p = event.data();
  if (p[0] != 1 || p[2] != 1) return std::nullopt;
  const size_t body = le::u16(p + 327);
  // The length field must account for the exact event size: a 409-byte event has to say 16.
  if (body != event.size() - kScopedFrameMin || body < org::kMinCiphertext) return std::nullopt;
  ScopedFrame f;
  f.hop = p[1];
  f.key.signer = at32(p + 3);
  f.key.grant = at32(p + 255);
  f.key.discovery = at32(p + 223);
  f.key.version = le::u64(p + 287);
  f.expires_at = le::u64(p + 295);
  // A view into the event, not a copy, so the event's bytes must outlive the frame.
  f.record = event.subspan(kScopedFrameHead);
  return f;
}

bool ScopedAnnouncementReplayGuard::known_duplicate(const ScopedReplayKey& key, uint8_t hop, uint64_t now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // A lapsed entry may still be stored, since only admit sweeps, so expiry is tested here too.
  return it != entries_.end() && it->second.expires > now && !it->second.refused && hop >= it->second.hop;
}

std::optional<ScopedAnnouncementReplayGuard::Admission> ScopedAnnouncementReplayGuard::admit(
    const ScopedReplayKey& key, uint64_t sender, uint8_t hop, uint64_t now) {
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    // The count belongs to the sender that first brought the key, not to the one being admitted
    // now.
    auto s = per_sender_.find(it->second.sender);
    if (s != per_sender_.end() && --s->second == 0) per_sender_.erase(s);
    it = entries_.erase(it);
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    Entry& e = it->second;
    const bool shorter = hop < e.hop;
    // Only the hop changes; the expiry and the charged sender stay those of the first copy.
    if (shorter) e.hop = hop;
    // Applied, or being applied for an earlier copy: only a shorter way is
    // worth a relay, and nothing is applied twice.
    if (!e.refused) {
      if (!shorter) return std::nullopt;
      return Admission{true, false};
    }
    // Cleared before apply runs, so copies arriving meanwhile count as duplicates. After a refusal
    // at hop 3, hop 5 is applied only, hop 2 also relayed.
    e.refused = false;
    return Admission{shorter, true};
  }
  auto s = per_sender_.find(sender);
  // Limits concern new keys only; the sweep above has already freed lapsed room.
  if ((s != per_sender_.end() && s->second >= kPerSender) || entries_.size() >= kTotal) return std::nullopt;
  entries_.emplace(key, Entry{now > UINT64_MAX - kLifetimeSecs ? UINT64_MAX : now + kLifetimeSecs, sender, hop, false});
  ++per_sender_[sender];
  return Admission{true, true};
}

void ScopedAnnouncementReplayGuard::mark_applied(const ScopedReplayKey& key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.applied = true;
    it->second.refused = false;
  }
}

void ScopedAnnouncementReplayGuard::mark_refused(const ScopedReplayKey& key) {
  std::lock_guard lock(mu_);
  // Applied is final: a late refusal cannot reopen the record.
  if (auto it = entries_.find(key); it != entries_.end() && !it->second.applied) it->second.refused = true;
}

std::vector<ScopedAnnouncementReplayGuard::Seen> ScopedAnnouncementReplayGuard::seen_from(
    const std::array<uint8_t, 32>& signer) const {
  std::lock_guard lock(mu_);
  std::vector<Seen> out;
  // May include lapsed entries that no admit has swept yet.
  for (const auto& [key, e] : entries_) {
    if (key.signer == signer) out.push_back(Seen{key, e.hop, e.applied});
  }
  return out;
}

size_t ScopedAnnouncementReplayGuard::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

size_t ScopedAnnouncementReplayGuard::sender_count(uint64_t sender) const {
  std::lock_guard lock(mu_);
  auto it = per_sender_.find(sender);
  return it == per_sender_.end() ? 0 : it->second;
}

void receive_scoped_announcements(ScopedAnnouncementReplayGuard& guard, const ScopedAnnouncementHooks& hooks,
                                  uint64_t sender, std::span<const std::span<const uint8_t>> events, uint64_t now) {
  if (sender == 0) return;
  for (const auto event : events) {
    auto frame = read_scoped_frame(event);
    if (!frame) continue;
    if (guard.known_duplicate(frame->key, frame->hop, now)) continue;
    auto record = org::OrgScopedAnnouncement::decode_frame(frame->record);
    if (!record || !record->signature_valid()) continue;
    if (frame->hop == 0 && identity::derive_node_id(record->signer) != sender) continue;
    // Saturates instead of wrapping. An expiry of 1000 is accepted through 1299.
    const uint64_t until = frame->expires_at > UINT64_MAX - kGraceSecs ? UINT64_MAX : frame->expires_at + kGraceSecs;
    if (now >= until) continue;
    auto admission = guard.admit(frame->key, sender, frame->hop, now);
    if (!admission) continue;
    // Relay precedes apply, so even a record refused afterwards has gone out once.
    if (admission->relay && frame->hop < kScopedMaxHop && hooks.relay) {
      std::vector<uint8_t> copy(event.begin(), event.end());
      copy[0] = 1;
      // The hop byte lies outside the record, so the signature still holds.
      copy[1] = uint8_t(frame->hop + 1);
      hooks.relay(std::move(copy), sender);
    }
    if (admission->apply && hooks.apply) {
      if (hooks.apply(*record, sender)) {
        guard.mark_applied(frame->key);
      } else {
        guard.mark_refused(frame->key);
      }
    }
  }
}

}  // namespace orv::mesh
