// Test helper: a response sender that keeps every response the engine emits
// and lets a test thread wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rpc/server.h"

namespace orv::rpc::fixtures {

struct Sent {
  CallKey key;
  RpcResponse response;
};

class RecordingSender final : public ResponseSender {
 public:
  asio::awaitable<void> send_response(const CallKey& key, RpcResponse response) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back({key, std::move(response)});
    cv_.notify_all();
    co_return;
  }
  // Waits (generously: the machine may be loaded) until `n` responses are in.
  std::vector<Sent> wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= n; });
    return sent_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.size();
  }
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

}  // namespace orv::rpc::fixtures
