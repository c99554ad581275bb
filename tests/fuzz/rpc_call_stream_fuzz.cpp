// The reply router fed arbitrary events (each: 1-byte selector, 2-byte
// length, bytes), responses and upload grants, for a few streaming calls:
// never crashes, and hands each call its chunks and then exactly one end.
#include <cstdint>
#include <cstdlib>

#include "common/le.h"
#include "fuzz_target.h"
#include "rpc/pending_calls.h"

ORV_FUZZ_TARGET(rpc_call_stream_fuzz, data, size) {
  using namespace orv::rpc;
  auto pending = std::make_shared<PendingCalls>();
  ReplyRouter router(pending);
  std::vector<std::shared_ptr<CallStreamQueue>> queues;
  std::vector<std::shared_ptr<const bool>> tokens;
  std::optional<orv::Semaphore> credit(orv::Semaphore(1));
  for (uint64_t id : {1, 2, 3, 4}) {
    // The fourth is an upload with credit that grants add to.
    queues.push_back(std::make_shared<CallStreamQueue>());
    tokens.push_back(pending->register_stream(id, id == 2 ? 0 : 7, 3, queues.back(),
                                              id == 4 ? PendingKind::Upload : PendingKind::Stream,
                                              id == 4 ? credit : std::nullopt));
  }
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t sel = data[pos];
    const size_t len = std::min<size_t>(orv::le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    std::vector<uint8_t> ev(data + pos, data + pos + len);
    pos += len;
    if (ev.size() >= 20 && (sel & 0x80)) {
      ev[0] = (sel & 0x10) ? 0x16 : 0x11;
      orv::le::put64(ev.data() + 12, 1 + (sel & 3));
      if (ev.size() >= 40) orv::le::put64(ev.data() + 32, 1 + (sel & 3));
    }
    router.on_event(ReplyEvent{ev, (sel & 0x40) ? 3u : 4u, 0, (sel & 0x20) ? 7u : 8u});
  }
  for (uint64_t id : {1, 2, 3, 4}) pending->remove(id);
  if (pending->size() != 0) std::abort();
  for (auto& q : queues) {
    for (;;) {
      auto item = q->try_next();
      if (!item) std::abort();  // ended calls never leave a reader waiting
      if (!item->chunk) break;
    }
    auto again = q->try_next();
    if (!again || again->chunk) std::abort();  // the end stays the end
  }
  return 0;
}
