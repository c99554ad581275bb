#include "rpc/call_stream.h"

#include <algorithm>

#include "rpc/request_envelope.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::rpc {

void CallStreamQueue::push_chunk(std::vector<uint8_t> body) {
  Item item{true, RpcResponse{}};
  item.response.body = std::move(body);
  // Refused only once the call has ended.
  (void)items_.try_send(std::move(item));
}

void CallStreamQueue::push_terminal(RpcResponse terminal) {
  Item item{false, terminal};
  // Refused only once the call has ended: the end that stands is kept.
  if (!items_.try_send(std::move(item))) {
    end_local(std::move(terminal));
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!end_) end_ = std::move(terminal);
  items_.close();
}

void CallStreamQueue::end_local(RpcResponse end) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!end_) end_ = std::move(end);
  }
  items_.close();
}

CallStreamQueue::Item CallStreamQueue::settled() {
  std::lock_guard<std::mutex> lock(mu_);
  return Item{false, end_ ? *end_ : local_cancel_response()};
}

asio::awaitable<CallStreamQueue::Item> CallStreamQueue::next() {
  auto got = co_await items_.receive();
  if (!got) co_return settled();
  co_return std::move(*got);
}

std::optional<CallStreamQueue::Item> CallStreamQueue::try_next() {
  auto got = items_.try_receive();
  if (got) return std::move(*got);
  if (got.error() == TryReceiveError::Closed) return settled();
  return std::nullopt;
}

bool CallStreamQueue::answered() {
  std::lock_guard<std::mutex> lock(mu_);
  return end_ && !has_header(*end_, kLocalCancelHeader);
}

std::optional<RpcResponse> route_stream_response(CallStreamQueue& queue, RpcResponse response, bool takes_chunks) {
  if (!takes_chunks || response.status != status::kOk) {
    queue.push_terminal(response);
    return response;
  }
  // Only the server's own lower-case mark is read: "continue" keeps the
  // stream open, any other value (or none) ends it after the reply's body.
  // A server that answers in one piece (a client-streaming service taking
  // a duplex call) marks its reply not at all: read as a chunk alone, the
  // caller would wait for an end that never comes.
  const auto mark = std::find_if(response.headers.begin(), response.headers.end(),
                                 [](const Header& h) { return h.name == kStreamingHeader; });
  static constexpr std::string_view kContinue = "continue";
  if (mark != response.headers.end() &&
      std::equal(mark->value.begin(), mark->value.end(), kContinue.begin(), kContinue.end())) {
    queue.push_chunk(std::move(response.body));
    return std::nullopt;
  }
  if (!response.body.empty()) queue.push_chunk(std::move(response.body));
  RpcResponse end;
  end.status = status::kOk;
  end.headers.push_back(Header{std::string(kStreamingHeader), {'e', 'n', 'd'}});
  queue.push_terminal(end);
  return end;
}

}  // namespace orv::rpc
