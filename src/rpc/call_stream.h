// The caller's queue of one streaming call's responses: the reply router
// pushes each chunk and the terminal, the call's stream reads them in order.
// The queue is bounded in items and in bytes: a consumer that falls behind a
// call without a window ends the call locally instead of growing without
// limit. A local end (session lost, cancel, overflow) is read after the
// chunks already queued.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "common/channel.h"
#include "rpc/response.h"

namespace orv::rpc {

// A call's queue holds what its server sent until the caller reads it: a
// caller that wants its server paced gives the call a window.
class CallStreamQueue {
 public:
  CallStreamQueue() : items_(std::numeric_limits<size_t>::max()) {}

  // What a read gives: a chunk, or the response that ends the call.
  struct Item {
    bool chunk = false;
    RpcResponse response;  // a chunk's body, or the terminal
  };

  // Router side; the reply router serialises the pushes of one call.
  void push_chunk(std::vector<uint8_t> body);
  void push_terminal(RpcResponse terminal);
  // Ends the call here without the server: the first end wins.
  void end_local(RpcResponse end);

  // The next item; after the end, the end again.
  asio::awaitable<Item> next();
  // Without waiting; nothing when no item is ready.
  std::optional<Item> try_next();
  // The server has ended the call (its end is queued or was read), as
  // against an end made here.
  bool answered();

 private:
  Item settled();

  Channel<Item> items_;
  std::mutex mu_;
  std::optional<RpcResponse> end_;
};

// The router's step for one response of a streaming call: the terminal when
// the response ends the call (it is queued too), nothing for a chunk. A
// status other than Ok is the terminal; an Ok reply marked "orvrpc-streaming"
// = "continue" is a chunk; any other Ok reply is its body (when not empty)
// and then the end. A call that takes no chunks ends with any response.
std::optional<RpcResponse> route_stream_response(CallStreamQueue& queue, RpcResponse response, bool takes_chunks);

}  // namespace orv::rpc
