// What the fuzz targets of the RPC engines share: a sender that drops every
// response and one small runtime for the engines' tasks.
#pragma once

#include <memory>

#include "common/runtime.h"
#include "rpc/server.h"

namespace orv::rpc::fuzzing {

class DropSender final : public ResponseSender {
 public:
  asio::awaitable<void> send_response(const CallKey&, RpcResponse) override { co_return; }
};

inline Runtime& runtime() {
  static std::unique_ptr<Runtime> rt = [] {
    RuntimeOptions o;
    o.worker_threads = 1;
    return std::move(*Runtime::create(o));
  }();
  return *rt;
}

}  // namespace orv::rpc::fuzzing
