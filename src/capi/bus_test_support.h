// Bus handles over test adapters, for the C face's tests.
#pragma once

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bus/test_support.h"
#include "capi/bus_handle.h"
#include "orv/orv.h"

namespace orv::capi::testing {

// Holds every batch (and optionally flush) until opened, so rings fill up
// or a flush stays in flight for as long as a test needs.
class GatedAdapter : public bus::testing::MemoryAdapter {
 public:
  std::atomic<bool> open{false};
  bool gate_flush = false;
  // Flushes that have reached the gate: their callers are inside the bus.
  std::atomic<int> flushes_at_gate{0};

  asio::awaitable<bus::AdapterResult<void>> on_batch(std::shared_ptr<const bus::Batch> batch) override {
    co_await wait_open();
    co_return co_await MemoryAdapter::on_batch(std::move(batch));
  }
  asio::awaitable<bus::AdapterResult<void>> flush() override {
    if (gate_flush) {
      flushes_at_gate.fetch_add(1);
      co_await wait_open();
    }
    co_return bus::AdapterResult<void>{};
  }

 private:
  asio::awaitable<void> wait_open() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!open.load()) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

inline bus::EventBusConfig test_config(uint16_t shards, bus::BackpressureMode mode = bus::BackpressureMode::drop_oldest()) {
  return *bus::EventBusConfig::resolve_defaults(
      bus::EventBusConfigBuilder{}.num_shards(shards).ring_buffer_capacity(1024).backpressure_mode(mode));
}

inline OrvBusHandle* bus_over(std::shared_ptr<bus::Adapter> adapter, uint16_t shards = 2,
                              bus::BackpressureMode mode = bus::BackpressureMode::drop_oldest()) {
  return make_bus_handle(test_config(shards, mode), std::move(adapter));
}

inline const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// orv_poll into a large buffer; the status and the text.
struct PollOut {
  int32_t status;
  std::string text;
};
inline PollOut poll_text(OrvBusHandle* h, const char* request, size_t capacity = 1 << 16) {
  std::string buf(capacity, '#');
  int32_t st = orv_poll(h, request, buf.data(), capacity);
  size_t len = st >= 0 ? static_cast<size_t>(st) : buf.find('\0');
  if (len == std::string::npos) len = 0;
  return {st, buf.substr(0, len)};
}

}  // namespace orv::capi::testing
