// The objects a streaming Python handler gets: ResponseSinkSend, its way
// out for response chunks, and RequestStreamRecv, the caller's upload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/module_builder.h"
#include "core/ref.h"
#include "core/runtime_guard.h"
#include "rpc/streaming_server.h"

namespace orv::py::mesh {

// What RequestStreamRecv tells about its call.
struct RequestInfo {
  std::shared_ptr<const std::vector<rpc::Header>> headers;
  uint64_t caller_origin = 0;
  uint64_t call_id = 0;
  uint64_t deadline_ns = 0;
};

// The call's request stream while the call lasts. Readers share it (each
// item goes to one of them); once the call has ended it is gone, so a handler
// that kept its object reads the end and holds nothing of the call. Once the
// caller has cancelled, items still queued are not handed out.
class RequestSlot {
 public:
  RequestSlot(rpc::RequestStream s, std::shared_ptr<const rpc::CallState> state)
      : stream_(std::make_shared<rpc::RequestStream>(std::move(s))), state_(std::move(state)) {}
  std::shared_ptr<rpc::RequestStream> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ && state_->is_cancelled()) return nullptr;
    return stream_;
  }
  bool cancelled() const { return state_ && state_->is_cancelled(); }
  void end() {
    std::shared_ptr<rpc::RequestStream> drop;
    std::lock_guard<std::mutex> lock(mu_);
    drop = std::move(stream_);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<rpc::RequestStream> stream_;
  std::shared_ptr<const rpc::CallState> state_;
};

Ref make_response_sink(std::shared_ptr<rpc::ResponseSink> sink);
Ref make_request_stream(std::shared_ptr<RequestSlot> slot, std::shared_ptr<RuntimeGuard> guard, RequestInfo info);
void register_stream_serve_classes(ModuleBuilder& m);

}  // namespace orv::py::mesh
