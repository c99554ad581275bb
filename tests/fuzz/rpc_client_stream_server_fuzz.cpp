// A client-streaming engine fed peer frames (each: 1-byte selector, 2-byte
// length, bytes): REQUESTs, chunks, ends, CANCELs and anything else, for a
// handler that reads its whole stream. Never crashes, and once the service
// is withdrawn every call ends with no upload left open.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <thread>

#include "common/le.h"
#include "common/runtime.h"
#include "rpc_engine_fuzz_fixture.h"
#include "rpc/client_stream_server.h"

namespace {
using namespace orv::rpc;

using fuzzing::DropSender;
using fuzzing::runtime;

constexpr uint8_t kKinds[] = {0x10, 0x12, 0x15, 0x15, 0x14, 0x16};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::Channel<GrantRequest> grants(std::numeric_limits<size_t>::max());
  auto server = ClientStreamServer::create(
      runtime(),
      [](HandlerContext&, RequestStream& stream) -> asio::awaitable<HandlerOutcome> {
        size_t n = 0;
        while (auto item = co_await stream.next()) n += item->size();
        co_return RpcResponse::make(status::kOk, std::to_string(n));
      },
      std::make_shared<DropSender>(), std::make_shared<const RequestGrantSink>(grants));
  size_t pos = 0;
  while (size - pos >= 3) {
    const uint8_t sel = data[pos];
    const size_t len = std::min<size_t>(orv::le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    std::vector<uint8_t> frame(data + pos, data + pos + len);
    pos += len;
    if (frame.size() >= 24 && (sel & 0x80)) {
      frame[0] = kKinds[(sel >> 4) % 6];
      orv::le::put64(frame.data() + 4, 0x55);
      orv::le::put64(frame.data() + 12, 1 + (sel & 3));
      // A chunk's own call id mostly agrees with its header's.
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
  if (server->in_flight() != 0 || server->routes() != 0) std::abort();
  return 0;
}
