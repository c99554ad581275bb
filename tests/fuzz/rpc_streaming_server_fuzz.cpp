// A server-streaming or duplex engine fed peer frames (each: 1-byte
// selector, 2-byte length, bytes): REQUESTs, chunks, CANCELs, grants and
// anything else, for a handler that pushes as many chunks as its body is
// long (or, duplex, echoes its upload). Never crashes, and once
// the service is withdrawn every call ends: nothing stays in flight and no
// window or upload is left behind.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/le.h"
#include "common/runtime.h"
#include "rpc_engine_fuzz_fixture.h"
#include "rpc/streaming_server.h"

namespace {
using namespace orv::rpc;

using fuzzing::DropSender;
using fuzzing::runtime;

constexpr uint8_t kKinds[] = {0x10, 0x12, 0x14, 0x15, 0x16, 0x11};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  size_t pos = 1;
  while (size - pos >= 3) {
    const uint8_t sel = data[pos];
    const size_t len = std::min<size_t>(orv::le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    std::vector<uint8_t> frame(data + pos, data + pos + len);
    pos += len;
    // Steer most frames at a handful of calls so the deep paths are reached.
    if (frame.size() >= 24 && (sel & 0x80)) {
      frame[0] = kKinds[(sel >> 4) % 6];
      orv::le::put64(frame.data() + 4, 0x55);
      orv::le::put64(frame.data() + 12, 1 + (sel & 3));
      if (frame[0] == 0x15 && frame.size() >= 40 && !(sel & 0x08)) orv::le::put64(frame.data() + 32, 1 + (sel & 3));
    }
    server->set_current_session((sel >> 2) & 1);
    server->on_request(9, frame);
  }
  server->retire_all("fuzz over");
  // Generous: a loaded machine runs the engine's one worker slowly.
  for (int i = 0; i < 20000 && (server->in_flight() != 0 || server->routes() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (server->in_flight() != 0 || server->windows() != 0 || server->routes() != 0) {
    fprintf(stderr, "LEFT in_flight=%zu windows=%zu routes=%zu\n", server->in_flight(), server->windows(), server->routes());
    std::abort();
  }
  return 0;
}
