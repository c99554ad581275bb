// The stream control records (credit grant, loss report, reset, ack ranges):
// every input decodes or is refused without a crash, and whatever decodes
// encodes back to the same bytes; accepted ranges keep their ordering rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz_target.h"
#include "mesh/stream/stream_types.h"

ORV_FUZZ_TARGET(mesh_stream_control_fuzz, data, size) {
  using namespace orv::mesh;
  const std::span<const uint8_t> in(data, size);
  auto same = [&](const orv::wire::SharedBytes& out) {
    if (out.size() != size || std::memcmp(out.data(), data, size) != 0) std::abort();
  };
  if (auto ack = decode_credit_ack(in)) same(encode_triple(ack->stream_id, ack->consumed, ack->cumulative_ack));
  if (auto nack = decode_nack(in)) same(encode_triple(nack->stream_id, nack->first_missing, nack->missing_map));
  if (auto reset = decode_reset(in)) same(encode_reset(*reset));
  if (auto r = decode_ack_ranges(in)) {
    if (r->ranges.empty() || r->ranges.size() > kMaxAckRanges) std::abort();
    for (size_t k = 0; k < r->ranges.size(); ++k) {
      const auto& g = r->ranges[k];
      if (g.start >= g.end || g.start <= r->cumulative_ack) std::abort();
      if (k > 0 && g.end >= r->ranges[k - 1].start) std::abort();
    }
    auto bytes = orv::wire::encode_range_ack(r->stream_id, r->cumulative_ack, r->ranges);
    if (bytes.size() != size || std::memcmp(bytes.data(), data, size) != 0) std::abort();
  }
  return 0;
}
