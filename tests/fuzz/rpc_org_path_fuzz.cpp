// The org request path of a served service, each call shape in turn (the
// first byte picks it), fed peer messages: requests with whatever headers
// (admission headers among them), chunks, grants and cancels, with org
// admission answering as the input says. Never crashes; every admitted call
// is dropped exactly once and nothing stays in flight.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/le.h"
#include "fuzz_target.h"
#include "rpc/client_stream_server.h"
#include "rpc/org_request_path.h"
#include "rpc/streaming_server.h"
#include "rpc/unary_serve.h"
#include "rpc_engine_fuzz_fixture.h"

namespace {
using namespace orv::rpc;

// Admits when the request's call id is odd; otherwise refuses with the
// low byte of the call id (255 among them).
class Gate final : public OrgGate {
 public:
  OrgAdmitResult admit(const DeliveredMessage&, const RpcFrameHeader& header, uint8_t, uint64_t wall_ns,
                       uint64_t) override {
    if ((header.call_id & 1) == 0) return uint8_t(header.call_id >> 8);
    OrgAdmitted a{std::make_unique<fuzzing::ScriptedAdmittedCall>(uint8_t(header.call_id >> 8), 64), {}};
    a.bounds.emplace_back(uint8_t(header.call_id >> 16), wall_ns + (header.call_id >> 24));
    return a;
  }
  void charge(uint64_t, uint64_t) override {}
};

class Caps final : public CapabilityView {
 public:
  std::vector<AnnouncementView> announcements_of(uint64_t) const override {
    return {AnnouncementView{{"orvrpc:svc"}, {}, false}};
  }
  uint64_t local_node_id() const override { return 1; }
  std::optional<uint64_t> pinned_origin(uint64_t node) const override {
    if (node == 7) return 0x77;
    return std::nullopt;
  }
};

}  // namespace

ORV_FUZZ_TARGET(rpc_org_path_fuzz, data, size) {
  if (size < 1) return 0;
  const uint8_t shape = data[0] & 3;
  auto sender = std::make_shared<fuzzing::DropSender>();
  auto metrics = std::make_shared<ServiceMetrics>();
  auto routes = std::make_shared<PendingRequestTable>(64);
  ResponseQueue responses(64);
  auto replies = std::make_shared<UnaryReplySender>("svc", 1, routes, responses, metrics);
  RpcServerOptions o;
  o.metrics = metrics;
  auto locked = std::make_shared<LockedServer>();
  auto& rt = fuzzing::runtime();
  if (shape == kShapeUnary) {
    locked->server = RpcServer::create(
        rt, [](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> { co_return RpcResponse::make(0, ctx.service); },
        sender, o);
  } else if (shape == kShapeServerStreaming) {
    locked->server = StreamingServer::create(
        rt,
        [](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
          sink.send(ctx.body);
          co_return StreamDone{};
        },
        sender, o);
  } else if (shape == kShapeClientStreaming) {
    locked->server = ClientStreamServer::create(
        rt,
        [](HandlerContext&, RequestStream& in) -> asio::awaitable<HandlerOutcome> {
          while (co_await in.next()) {
          }
          co_return RpcResponse::make(0, "");
        },
        sender, nullptr, o);
  } else {
    locked->server = StreamingServer::create_duplex(
        rt,
        [](HandlerContext&, RequestStream& in, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
          while (auto item = co_await in.next()) sink.send(std::move(*item));
          co_return StreamDone{};
        },
        sender, nullptr, o);
  }
  OrgServe org;
  org.gate = std::make_shared<Gate>();
  org.shape = shape;
  Caps caps;
  size_t pos = 1;
  while (size - pos >= 3) {
    const uint8_t sel = data[pos];
    const size_t len = std::min<size_t>(orv::le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    auto frame = std::make_shared<std::vector<uint8_t>>(data + pos, data + pos + len);
    pos += len;
    // Mostly a known caller with its own origin, so admission is reached.
    const uint64_t sender_node = (sel & 3) == 0 ? 9 : 7;
    if (frame->size() >= 24 && (sel & 0x80)) orv::le::put64(frame->data() + 4, 0x77);
    const uint64_t origin = frame->size() >= 12 ? orv::le::u64(frame->data() + 4) : 0;
    DeliveredMessage m{frame, uint64_t{(sel >> 2) & 1u}, origin, sender_node, false};
    org_request_step(m, "svc", "orvrpc:svc", org, caps, *routes, *metrics, *locked, *replies);
    while (responses.try_receive()) {
    }
  }
  locked->server->retire_all("fuzz over");
  for (int i = 0; i < 20000 && (locked->server->in_flight() != 0 || fuzzing::live_admitted.load() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (locked->server->in_flight() != 0 || fuzzing::live_admitted.load() != 0) std::abort();
  return 0;
}
