// What the fuzz targets of the RPC engines share: a sender that drops every
// response, one small runtime for the engines' tasks, and the feeding of
// peer frames to an engine.
#pragma once

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/le.h"
#include "common/runtime.h"
#include "rpc/org_call.h"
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

// Feeds `server` the frames of data[pos..] (each: 1-byte selector, 2-byte
// length, bytes). Most frames are steered at a handful of calls, with their
// kind taken from `kinds`, so the deep paths are reached.
template <class Server>
void feed_frames(Server& server, const uint8_t* data, size_t size, size_t pos, const std::array<uint8_t, 6>& kinds) {
  while (size - pos >= 3) {
    const uint8_t sel = data[pos];
    const size_t len = std::min<size_t>(le::u16(data + pos + 1), size - pos - 3);
    pos += 3;
    std::vector<uint8_t> frame(data + pos, data + pos + len);
    pos += len;
    if (frame.size() >= 24 && (sel & 0x80)) {
      frame[0] = kinds[(sel >> 4) % 6];
      le::put64(frame.data() + 4, 0x55);
      le::put64(frame.data() + 12, 1 + (sel & 3));
      // A chunk's own call id mostly agrees with its header's.
      if (frame[0] == 0x15 && frame.size() >= 40 && !(sel & 0x08)) le::put64(frame.data() + 32, 1 + (sel & 3));
    }
    server.set_current_session((sel >> 2) & 1);
    server.on_request(9, frame);
  }
}

// Withdraws the service and waits for every call to end; false when some
// call or route stays.
template <class Server>
bool retire_and_drain(Server& server) {
  server.retire_all("fuzz over");
  // Generous: a loaded machine runs the engine's one worker slowly.
  for (int i = 0; i < 20000 && (server.in_flight() != 0 || server.routes() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return server.in_flight() == 0 && server.routes() == 0;
}

// Admitted calls alive now; never below zero (a call dropped twice aborts).
inline std::atomic<int64_t> live_admitted{0};

// An admitted call that answers as the input's `behaviour` byte says: its
// low two bits are the revalidation outcome, bit 2 refuses chunks of
// `budget` bytes or more.
class ScriptedAdmittedCall final : public AdmittedCall {
 public:
  ScriptedAdmittedCall(uint8_t behaviour, size_t budget) : behaviour_(behaviour), budget_(budget) { ++live_admitted; }
  ~ScriptedAdmittedCall() override {
    if (--live_admitted < 0) std::abort();
  }
  const OrgCaller& caller() const override { return caller_; }
  AdmissionCheck revalidate() override { return AdmissionCheck(behaviour_ & 3); }
  bool reserve_chunk(uint32_t, size_t bytes) override { return (behaviour_ & 4) == 0 || bytes < budget_; }

 private:
  uint8_t behaviour_;
  size_t budget_;
  OrgCaller caller_;
};

}  // namespace orv::rpc::fuzzing
