// Sensing control message decoding: never crashes, refuses more than 4096
// bytes, and whatever decodes encodes to bytes that decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "sensing/control_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::sensing;
  auto m = SensingControlMessage::decode(std::span<const uint8_t>(data, size));
  if (!m) {
    (void)wire_refusal_text(m.error());
    return 0;
  }
  if (size > kMaxSensingMessageBytes) std::abort();
  auto bytes = m->encode();
  if (!bytes || bytes->size() > size) std::abort();
  auto again = SensingControlMessage::decode(*bytes);
  if (!again || !(*again == *m)) std::abort();
  if (m->carries_interest()) {
    SensingDecodeCounters counters;
    (void)verified_interest(*m, counters);
    (void)verified_org_interest(*m, counters);
  }
  return 0;
}
