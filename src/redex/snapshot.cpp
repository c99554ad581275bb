/*
 * Splits a snapshot buffer into its counter and state bytes for both models. The two public
 * methods differ only in the error prefix they hand to the shared decode, which refuses an
 * unusable last_seq, then reads two varints through one advancing position and copies the state
 * that follows. last_seq is only checked and is not part of the result.
 */
#include "redex/snapshot.h"

#include <algorithm>
#include <limits>
#include <string>

namespace orv::redex {
namespace {

constexpr const char* kEndOfBuffer = "Hit the end of buffer, expected more data";
constexpr const char* kBadVarint = "Found a varint that didn't terminate. Is the usize too big for this platform?";
constexpr size_t kReserveCap = 1 << 20;

// Reads one varint: up to ten groups, the tenth carrying bit 63 only;
// longer-than-needed encodings are accepted.
Result<uint64_t, const char*> read_varint(std::span<const uint8_t> in, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return fail(kEndOfBuffer);
    uint8_t b = in[pos++];
    // Nine groups fill bits 0 to 62, so the tenth has room for one bit; a larger value would
    // overflow or carry a continuation bit.
    if (i == 9) {
      if (b > 1) return fail(kBadVarint);
      return v | (uint64_t(b) << 63);
    }
    // Low group first: 0x85 0x80 0x00 gives 5, then two groups of zero.
    v |= uint64_t(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return fail(kBadVarint);
}

Result<SnapshotParts, RedexError> decode(std::span<const uint8_t> in, std::optional<uint64_t> last_seq,
                                         const char* prefix) {
  if (last_seq == std::numeric_limits<uint64_t>::max()) {
    return fail(RedexError::decode("snapshot last_seq at u64::MAX; cannot resume"));
  }
  auto unwrap = [&](const char* why) { return RedexError::decode(std::string(prefix) + why); };
  size_t pos = 0;
  auto counter = read_varint(in, pos);
  if (!counter) return fail(unwrap(counter.error()));
  auto len = read_varint(in, pos);
  if (!len) return fail(unwrap(len.error()));
  SnapshotParts out;
  out.counter = *counter;
  size_t left = in.size() - pos;
  // Compared with what is left, not as pos + *len, which could wrap for a length near 2^64.
  if (*len > left) return fail(unwrap(kEndOfBuffer));
  // A forged length never reserves more than the input can fill.
  out.state.reserve(std::min<size_t>(static_cast<size_t>(*len), kReserveCap));
  out.state.insert(out.state.end(), in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + *len));
  return out;
}

}  // namespace

Result<SnapshotParts, RedexError> TasksSnapshot::decode(std::span<const uint8_t> bytes,
                                                        std::optional<uint64_t> last_seq) {
  // Qualified because a plain decode would find this member instead of the namespace's function.
  return redex::decode(bytes, last_seq, "tasks snapshot unwrap: ");
}

Result<SnapshotParts, RedexError> MemoriesSnapshot::decode(std::span<const uint8_t> bytes,
                                                           std::optional<uint64_t> last_seq) {
  return redex::decode(bytes, last_seq, "memories snapshot unwrap: ");
}

}  // namespace orv::redex
