// Snapshot envelopes come from hosts: any bytes and resume point are split
// into counter and state or refused, and a forged state length never makes
// the decoder hold more than the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "common/error.h"
#include "fuzz_target.h"
#include "redex/snapshot.h"

ORV_FUZZ_TARGET(redex_snapshot_fuzz, data, size) {
  // The first byte picks the resume point: absent, the largest value, or
  // the next eight bytes.
  std::optional<uint64_t> last_seq;
  std::span<const uint8_t> in(data, size);
  if (!in.empty()) {
    uint8_t pick = in[0];
    in = in.subspan(1);
    if (pick % 3 == 1) {
      last_seq = std::numeric_limits<uint64_t>::max();
    } else if (pick % 3 == 2 && in.size() >= 8) {
      uint64_t v;
      std::memcpy(&v, in.data(), 8);
      last_seq = v;
      in = in.subspan(8);
    }
  }
  auto tasks = orv::redex::TasksSnapshot::decode(in, last_seq);
  auto memories = orv::redex::MemoriesSnapshot::decode(in, last_seq);
  if (tasks.has_value() != memories.has_value()) orv::bug("the two decoders disagree");
  if (tasks && tasks->state.size() > in.size()) orv::bug("state longer than the input");
  if (tasks && tasks->state != memories->state) orv::bug("the two decoders disagree on the state");
  return 0;
}
