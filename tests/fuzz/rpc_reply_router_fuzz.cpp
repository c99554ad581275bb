// The reply router fed arbitrary events (each: 1-byte sender selector,
// 2-byte length, bytes) for a few waiting calls: never crashes, ends each
// call at most once, and leaves no budget charged once the calls are gone.
#include <cstdint>
#include <cstdlib>

#include "common/le.h"
#include "fuzz_target.h"
#include "rpc/pending_calls.h"

ORV_FUZZ_TARGET(rpc_reply_router_fuzz, data, size) {
  using namespace orv::rpc;
  auto pending = std::make_shared<PendingCalls>();
  ReplyRouter router(pending);
  std::vector<PendingReceiver> calls;
  calls.push_back(pending->register_call(1, 7, PendingKind::UnaryBound, 3));
  calls.push_back(pending->register_call(2, 0, PendingKind::Unary, 0));
  calls.push_back(pending->register_call(3, 7, PendingKind::UnaryBound, 3));
  size_t pos = 0;
  while (size - pos >= 3) {
    uint8_t sel = data[pos];
    size_t len = std::min<size_t>(orv::le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    std::vector<uint8_t> ev(data + pos, data + pos + len);
    pos += len;
    // Steer most events at the waiting calls so the deep paths are reached.
    if (ev.size() >= 20 && (sel & 0x80)) {
      ev[0] = 0x11;
      orv::le::put64(ev.data() + 12, 1 + (sel & 3) % 3);
    }
    router.on_event(ReplyEvent{ev, (sel & 0x40) ? 3u : 4u, 0, (sel & 0x20) ? 7u : 8u});
  }
  for (uint64_t id : {1, 2, 3}) pending->remove(id);
  for (auto& c : calls) {
    auto got = c.try_take();
    if (!got) std::abort();  // removed or completed: never left waiting
  }
  if (router.budget()->used() != 0 || pending->size() != 0) std::abort();
  return 0;
}
