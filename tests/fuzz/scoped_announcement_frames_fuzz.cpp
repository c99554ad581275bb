// Org-scoped announcement packets as peers send them: events of any length
// and content, from any sender, through the receive branch with its replay
// guard. Nothing may crash, a frame the form check passes must decode as a
// record, and a relayed copy differs from its event only in the hop count.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "fuzz_target.h"
#include "mesh/relay/scoped_relay.h"

using namespace orv::mesh;

ORV_FUZZ_TARGET(scoped_announcement_frames_fuzz, data, size) {
  static ScopedAnnouncementReplayGuard guard;
  if (size < 2) return 0;
  const uint64_t sender = data[0] % 4;
  const uint64_t now = 1'700'000'000ULL + data[1] * 300ULL;
  std::span<const uint8_t> rest(data + 2, size - 2);
  // Events: a 2-byte little-endian length, then that many bytes.
  std::vector<std::span<const uint8_t>> events;
  while (rest.size() >= 2) {
    const size_t n = std::min<size_t>(rest[0] | (rest[1] << 8), rest.size() - 2);
    events.push_back(rest.subspan(2, n));
    rest = rest.subspan(2 + n);
  }
  for (auto e : events) {
    if (auto f = read_scoped_frame(e); f && !orv::org::OrgScopedAnnouncement::decode_frame(f->record)) {
      orv::bug("a frame that passed the form check does not decode");
    }
  }
  ScopedAnnouncementHooks hooks{
      [&](const orv::org::OrgScopedAnnouncement&, uint64_t) { return (data[1] & 1) != 0; },
      [&](std::vector<uint8_t> copy, uint64_t) {
        bool matched = false;
        for (auto e : events) {
          if (e.size() == copy.size() && std::equal(e.begin() + 2, e.end(), copy.begin() + 2) && copy[1] == e[1] + 1) {
            matched = true;
          }
        }
        if (!matched || copy[0] != 1) orv::bug("a relayed copy is not its event with the hop raised");
      }};
  receive_scoped_announcements(guard, hooks, sender, events, now);
  return 0;
}
