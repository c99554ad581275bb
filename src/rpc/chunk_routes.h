// The uploads still open on one server: per call, the sending end of its
// request queue. REQUEST_CHUNKs are delivered through it without waiting; a
// chunk with the end flag, a CANCEL or the end of the call closes it, and the
// handler's stream then yields what is queued and its end. A chunk that
// finds the queue full closes the upload and marks the call overflowed:
// the handler must not take a shortened upload for a whole one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "rpc/frame.h"
#include "rpc/service_metrics.h"

namespace orv::rpc {

inline constexpr size_t kRequestQueueCapacity = 1024;

struct Upload {
  Channel<std::vector<uint8_t>> items{kRequestQueueCapacity};
  std::atomic<bool> overflowed{false};
  // The caller's end of request arrived: the upload is whole, whatever ends
  // the call after.
  std::atomic<bool> whole{false};
};

// What an org-admitted call asks of each chunk it is to queue, once the
// chunk is known to be its own and its upload open: `admit` re-checks the
// admission and charges the chunk's bytes (false: the call has been ended,
// and the chunk is not queued); `overflowed` ends the call when a chunk so
// admitted finds the queue full.
struct ChunkAdmission {
  std::function<bool(size_t bytes)> admit;
  std::function<void()> overflowed;
};

class ChunkRoutes {
 public:
  // Replaces (and closes) a route already there.
  void open(const CallKey& key, std::shared_ptr<Upload> upload);
  // Closes the key's route; with `only`, just when it is that upload's.
  void close(const CallKey& key, const Upload* only = nullptr);
  // One REQUEST_CHUNK payload (the frame from offset 32) of the call `key`;
  // `org` for a call whose admission each queued chunk must pass.
  void deliver(const CallKey& key, std::span<const uint8_t> payload, ServiceMetrics* metrics,
               const ChunkAdmission* org = nullptr);
  size_t size() const;
  // The call of `key` still takes items: its upload is neither whole nor cut.
  bool is_open(const CallKey& key) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<CallKey, std::shared_ptr<Upload>, CallKeyHash> routes_;
};

}  // namespace orv::rpc
