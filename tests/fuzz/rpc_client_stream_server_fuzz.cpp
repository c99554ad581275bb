// A client-streaming engine fed peer frames (each: 1-byte selector, 2-byte
// length, bytes): REQUESTs, chunks, ends, CANCELs and anything else, for a
// handler that reads its whole stream. Never crashes, and once the service
// is withdrawn every call ends with no upload left open.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/runtime.h"
#include "fuzz_target.h"
#include "rpc_engine_fuzz_fixture.h"
#include "rpc/client_stream_server.h"

namespace {
using namespace orv::rpc;

using fuzzing::DropSender;
using fuzzing::runtime;

constexpr std::array<uint8_t, 6> kKinds = {0x10, 0x12, 0x15, 0x15, 0x14, 0x16};

}  // namespace

ORV_FUZZ_TARGET(rpc_client_stream_server_fuzz, data, size) {
  orv::Channel<GrantRequest> grants(std::numeric_limits<size_t>::max());
  auto server = ClientStreamServer::create(
      runtime(),
      [](HandlerContext&, RequestStream& stream) -> asio::awaitable<HandlerOutcome> {
        size_t n = 0;
        while (auto item = co_await stream.next()) n += item->size();
        co_return RpcResponse::make(status::kOk, std::to_string(n));
      },
      std::make_shared<DropSender>(), std::make_shared<const RequestGrantSink>(grants));
  fuzzing::feed_frames(*server, data, size, 0, kKinds);
  if (!fuzzing::retire_and_drain(*server)) std::abort();
  return 0;
}
