// A reliable stream's bookkeeping driven by an arbitrary script of sends,
// receives, acknowledgements, NACKs and clock moves, with sequence numbers
// anywhere in 0..2^64-1 (small offsets around the current positions, or
// absolute values near both ends). Nothing may crash or hang, and the
// receive side's gap list stays ordered, disjoint, above the next expected
// sequence and within its bound; the send side never keeps more than its
// window of unacknowledged packets.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "fuzz_target.h"
#include "wire/reliability.h"

namespace {
using namespace orv::wire;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(u8()) << (8 * i);
    return v;
  }
  // A sequence number: near `base` most of the time, otherwise anywhere.
  uint64_t seq(uint64_t base) {
    const uint8_t how = u8();
    switch (how % 4) {
      case 0: return base + u8();
      case 1: return base - u8();
      case 2: return ~uint64_t{0} - u8();
      default: return u64();
    }
  }
};

void check(const ReliableStream& s) {
  const auto& ranges = s.received_ranges();
  if (ranges.size() > ReliableStream::kMaxRanges) std::abort();
  uint64_t floor = s.next_expected();
  for (const auto& r : ranges) {
    if (r.start >= r.end) std::abort();
    // Each gap list entry lies past the next expected sequence (itself
    // missing) and past the previous entry with a hole between them.
    if (r.start <= floor) std::abort();
    floor = r.end;
  }
  if (s.unacked_count() > std::max<uint64_t>(s.window(), 1)) std::abort();
}
}  // namespace

ORV_FUZZ_TARGET(reliability_fuzz, data, size) {
  auto clock = std::make_shared<orv::ManualClock>();
  Reader in{data, size};
  const uint64_t window = 1 + in.u8() % 200;
  ReliableStream s(window, clock);
  uint64_t next_send = in.u8() % 2 ? ~uint64_t{0} - 300 : 0;
  for (int step = 0; step < 4096 && !in.empty(); ++step) {
    switch (in.u8() % 10) {
      case 0:
      case 1:
        {
          SentPacket sent;
          sent.sequence = next_send++;
          s.on_send(std::make_shared<const SentPacket>(std::move(sent)));
        }
        break;
      case 2:
      case 3:
        (void)s.on_receive(in.seq(s.next_expected()));
        break;
      case 4: {
        const uint64_t c = in.seq(next_send);
        (void)s.on_nack(c, in.u64());
        break;
      }
      case 5:
        s.on_cumulative_ack(in.seq(next_send));
        break;
      case 6: {
        const uint64_t ack = in.seq(next_send);
        std::vector<SeqRange> ranges(in.u8() % 20);
        for (auto& r : ranges) r = SeqRange{in.seq(next_send), in.seq(next_send)};
        s.on_range_ack(ack, ranges);
        break;
      }
      case 7:
        clock->advance_ns(uint64_t(in.u8()) * 10'000'000);
        (void)s.collect_timeouts();
        break;
      case 8:
        (void)s.ack_bitmap();
        (void)s.ack_ranges(in.u8());
        break;
      default:
        if (in.u8() % 2)
          (void)s.advance_receive_to(in.seq(s.next_expected()));
        else
          s.set_receive_position(in.seq(s.next_expected()));
        break;
    }
    check(s);
  }
  return 0;
}
