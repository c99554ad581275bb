// Sensing control message decoding: never crashes, refuses more than 4096
// bytes, and whatever decodes encodes to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "sensing/control_message.h"

ORV_FUZZ_TARGET(sensing_control_message_fuzz, data, size) {
  using namespace orv::sensing;
  auto m = SensingControlMessage::decode(std::span<const uint8_t>(data, size));
  if (!m) {
    (void)wire_refusal_text(m.error());
    return 0;
  }
  if (size > kMaxSensingMessageBytes) std::abort();
  auto bytes = m->encode();
  // Carried nanoseconds can lengthen the seconds by a byte per duration
  // (4 here), so only an input that close to the limit may fail to encode.
  if (!bytes) {
    if (size + 4 <= kMaxSensingMessageBytes) std::abort();
    return 0;
  }
  auto again = SensingControlMessage::decode(*bytes);
  if (!again || !(*again == *m)) std::abort();
  if (m->carries_interest()) {
    SensingDecodeCounters counters;
    (void)verified_interest(*m, counters);
    (void)verified_org_interest(*m, counters);
  }
  return 0;
}
