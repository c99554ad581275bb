// A server-streaming or duplex engine fed peer frames (each: 1-byte
// selector, 2-byte length, bytes): REQUESTs, chunks, CANCELs, grants and
// anything else, for a handler that pushes as many chunks as its body is
// long (or, duplex, echoes its upload). Never crashes, and once
// the service is withdrawn every call ends: nothing stays in flight and no
// window or upload is left behind.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/runtime.h"
#include "fuzz_target.h"
#include "rpc_engine_fuzz_fixture.h"
#include "rpc/streaming_server.h"

namespace {
using namespace orv::rpc;

using fuzzing::DropSender;
using fuzzing::runtime;

constexpr std::array<uint8_t, 6> kKinds = {0x10, 0x12, 0x14, 0x15, 0x16, 0x11};

}  // namespace

ORV_FUZZ_TARGET(rpc_streaming_server_fuzz, data, size) {
  if (size == 0) return 0;
  // The first byte picks the shape: server-streaming, or duplex echoing its upload.
  std::shared_ptr<StreamingServer> server;
  if (data[0] & 1) {
    orv::Channel<GrantRequest> grants(std::numeric_limits<size_t>::max());
    server = StreamingServer::create_duplex(
        runtime(),
        [](HandlerContext&, RequestStream& requests, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
          while (auto item = co_await requests.next()) sink.send(std::move(*item));
          co_return StreamDone{};
        },
        std::make_shared<DropSender>(), std::make_shared<const RequestGrantSink>(grants));
  } else {
    server = StreamingServer::create(
        runtime(),
        [](HandlerContext& ctx, ResponseSink& sink) -> asio::awaitable<StreamOutcome> {
          for (size_t i = 0; i < ctx.body.size() && i < 64; ++i) sink.send({ctx.body[i]});
          co_return StreamDone{};
        },
        std::make_shared<DropSender>());
  }
  fuzzing::feed_frames(*server, data, size, 1, kKinds);
  if (!fuzzing::retire_and_drain(*server) || server->windows() != 0) {
    fprintf(stderr, "LEFT in_flight=%zu windows=%zu routes=%zu\n", server->in_flight(), server->windows(), server->routes());
    std::abort();
  }
  return 0;
}
