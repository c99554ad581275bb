// Org-scoped announcements on the mesh (subprotocol 0x0C04): each event is
// a frame version byte (1), a hop count and the signed record. A receiver
// checks the form, the signature, that a hop-0 copy comes from its author,
// and the expiry; remembers what it accepted for 600 s per (signer, grant,
// discovery, version) with the lowest hop seen, bounded per sender and in
// all; relays first-seen copies and shorter-path duplicates one hop
// further; and hands new announcements to the org layer.
//
// A copy whose key is already known with an equal or lower hop, and whose
// record was applied or is being applied, is dropped before its signature
// is checked, so duplicates cost a lookup rather than a verify. A record
// the org layer refused keeps its entry, marked refused: later copies are
// applied again but relayed only when they came a shorter way, so a refused
// record does not circulate over every path again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "org/scoped_announcement.h"

namespace orv::mesh {

inline constexpr size_t kScopedFrameHead = 2;
inline constexpr size_t kScopedFrameMin = 393;  // head, record fields, signature; body excluded
inline constexpr size_t kScopedFrameMax = 6146;
inline constexpr uint8_t kScopedMaxHop = 15;

// Signer, grant id, discovery id, record version.
struct ScopedReplayKey {
  std::array<uint8_t, 32> signer{};
  std::array<uint8_t, 32> grant{};
  std::array<uint8_t, 32> discovery{};
  uint64_t version = 0;
  auto operator<=>(const ScopedReplayKey&) const = default;
};

struct ScopedFrame {
  uint8_t hop = 0;
  ScopedReplayKey key;
  uint64_t expires_at = 0;
  std::span<const uint8_t> record;  // the record and its signature, as the org layer frames it
};

// The form checks: nothing unless the frame is well formed.
std::optional<ScopedFrame> read_scoped_frame(std::span<const uint8_t> event);

class ScopedAnnouncementReplayGuard {
 public:
  static constexpr size_t kPerSender = 1024;
  static constexpr size_t kTotal = 8192;
  static constexpr uint64_t kLifetimeSecs = 600;

  struct Admission {
    bool relay = false;
    bool apply = false;
  };

  // Read-only: whether a copy can be dropped without checking it, because
  // its record was not refused and it came no shorter way.
  bool known_duplicate(const ScopedReplayKey& key, uint8_t hop, uint64_t now) const;
  // Sweeps, then records the copy; nothing when it is to be dropped.
  std::optional<Admission> admit(const ScopedReplayKey& key, uint64_t sender, uint8_t hop, uint64_t now);
  void mark_applied(const ScopedReplayKey& key);
  // The org layer refused the record: the next copy is applied again.
  void mark_refused(const ScopedReplayKey& key);

  size_t size() const;
  size_t sender_count(uint64_t sender) const;
  // What is remembered of one signer's records: key, lowest hop seen and
  // whether the org layer took the record.
  struct Seen {
    ScopedReplayKey key;
    uint8_t hop = 0;
    bool applied = false;
  };
  std::vector<Seen> seen_from(const std::array<uint8_t, 32>& signer) const;

 private:
  struct Entry {
    uint64_t expires = 0;
    uint64_t sender = 0;
    uint8_t hop = 0;
    bool applied = false;
    // Set by a refusal, cleared while a later copy is applied.
    bool refused = false;
  };
  mutable std::mutex mu_;
  std::map<ScopedReplayKey, Entry> entries_;
  std::unordered_map<uint64_t, size_t> per_sender_;
};

struct ScopedAnnouncementHooks {
  // The org layer; false when it refused the record.
  std::function<bool(const org::OrgScopedAnnouncement& record, uint64_t sender)> apply;
  // Sends the copy to every peer but the sender.
  std::function<void(std::vector<uint8_t> copy, uint64_t sender)> relay;
};

// The 0x0C04 branch for one packet, at `now` (Unix seconds).
void receive_scoped_announcements(ScopedAnnouncementReplayGuard& guard, const ScopedAnnouncementHooks& hooks,
                                  uint64_t sender, std::span<const std::span<const uint8_t>> events, uint64_t now);

}  // namespace orv::mesh
