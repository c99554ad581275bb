// A served unary service's front door fed peer frames: each message (1-byte
// selector, 2-byte length, frame bytes) goes through the capability gate and,
// when forwarded, into the engine's server, whose handler echoes. Never
// crashes, and every call ends: nothing stays in flight.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/le.h"
#include "common/runtime.h"
#include "fuzz_target.h"
#include "rpc/request_gate.h"
#include "rpc/server.h"

namespace {
using namespace orv::rpc;

class DropSender final : public ResponseSender {
 public:
  asio::awaitable<void> send_response(const CallKey&, RpcResponse) override { co_return; }
};

class Caps final : public CapabilityView {
 public:
  std::vector<AnnouncementView> announcements_of(uint64_t) const override {
    return {AnnouncementView{{"orvrpc:echo"}, {7, 9}, false}};
  }
  uint64_t local_node_id() const override { return 1; }
  std::optional<uint64_t> pinned_origin(uint64_t node) const override {
    if (node == 7) return 0x77;
    return std::nullopt;
  }
};

orv::Runtime& runtime() {
  static std::unique_ptr<orv::Runtime> rt = [] {
    orv::RuntimeOptions o;
    o.worker_threads = 1;
    return std::move(*orv::Runtime::create(o));
  }();
  return *rt;
}

}  // namespace

ORV_FUZZ_TARGET(rpc_request_loop_fuzz, data, size) {
  auto server = RpcServer::create(
      runtime(),
      [](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
        co_return RpcResponse::make(status::kOk, std::string(ctx.body.begin(), ctx.body.end()));
      },
      std::make_shared<DropSender>());
  Caps caps;
  PendingRequestTable routes(64);
  ServiceMetrics metrics;
  size_t pos = 0;
  while (size - pos >= 3) {
    uint8_t sel = data[pos];
    size_t len = std::min<size_t>(orv::le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    auto frame = std::make_shared<std::vector<uint8_t>>(data + pos, data + pos + len);
    pos += len;
    uint64_t sender = (sel & 3) == 0 ? 0 : (sel & 3) == 1 ? 7 : (sel & 3) == 2 ? 9 : 8;
    uint64_t origin = frame->size() >= 12 ? orv::le::u64(frame->data() + 4) : 0;
    if (sel & 4) origin ^= 1;
    DeliveredMessage m{frame, uint64_t{(sel >> 3) & 1u}, origin, sender, (sel & 0x10) != 0};
    GateVerdict v = capability_auth_gate(m, "echo", "orvrpc:echo", caps, routes, metrics);
    if (auto* f = std::get_if<GateForward>(&v)) {
      server->set_current_session(m.session_id);
      server->on_request(m.sender_node, *f->frame);
    }
  }
  for (int i = 0; i < 10000 && server->in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (server->in_flight() != 0) std::abort();
  if (routes.size() > 64) std::abort();
  return 0;
}
