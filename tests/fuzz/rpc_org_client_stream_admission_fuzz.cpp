// The client-streaming server's admission of org-admitted REQUESTs fed
// arbitrary frames and time policies (deadlines, tagged bounds, clocks near
// the ends of the range), interleaved with the chunks, ends and cancels of
// the calls it let in. Never crashes; a refused call is dropped at once,
// an admitted one once its call has ended, and nothing stays in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/le.h"
#include "fuzz_target.h"
#include "rpc/client_stream_server.h"
#include "rpc_engine_fuzz_fixture.h"

namespace {
using namespace orv::rpc;

}  // namespace

ORV_FUZZ_TARGET(rpc_org_client_stream_admission_fuzz, data, size) {
  auto server = ClientStreamServer::create(
      fuzzing::runtime(),
      [](HandlerContext& ctx, RequestStream& in) -> asio::awaitable<HandlerOutcome> {
        size_t n = 0;
        while (auto item = co_await in.next()) n += item->size();
        co_return RpcResponse::make(0, std::to_string(n + ctx.headers.size()));
      },
      std::make_shared<fuzzing::DropSender>(), nullptr);
  size_t pos = 0;
  while (size - pos >= 12) {
    const uint8_t sel = data[pos];
    const uint8_t behaviour = data[pos + 1];
    const uint64_t t = orv::le::u64(data + pos + 2);
    const size_t len = std::min<size_t>(orv::le::u16(data + pos + 10), size - pos - 12);
    pos += 12;
    std::vector<uint8_t> frame(data + pos, data + pos + len);
    pos += len;
    if (frame.size() >= 24 && (sel & 0x80)) {
      orv::le::put64(frame.data() + 12, 1 + (sel & 3));
      if (frame[0] == 0x15 && frame.size() >= 40) orv::le::put64(frame.data() + 32, 1 + (sel & 3));
    }
    server->set_current_session((sel >> 2) & 1);
    if (sel & 0x40) {
      OrgHandover h{std::make_unique<fuzzing::ScriptedAdmittedCall>(behaviour, 32), OrgTimePolicy{}};
      // Clocks anywhere, near the top of the range included.
      h.policy.now_ns = (sel & 0x20) ? ~uint64_t{0} - (t & 0xFFFFFFFFFF) : t;
      h.policy.mono_ns = t;
      h.policy.bounds.emplace_back(behaviour >> 6, h.policy.now_ns + (t >> 44));
      h.policy.bounds.emplace_back(uint8_t(t), t);
      const uint8_t code = server->on_admitted_request(9, frame, std::move(h));
      (void)code;
    } else {
      server->on_request(9, frame);
    }
  }
  if (!fuzzing::retire_and_drain(*server) || fuzzing::live_admitted.load() != 0) {
    for (int i = 0; i < 20000 && fuzzing::live_admitted.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (fuzzing::live_admitted.load() != 0 || server->in_flight() != 0) std::abort();
  }
  return 0;
}
