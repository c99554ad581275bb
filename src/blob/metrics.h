// The counters and gauges of a mesh blob adapter, rendered as Prometheus
// text with every sample labelled by the adapter id.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::blob {

// Twenty cells, each updated and read atomically on its own; a rendering is
// not one instant's state.
struct BlobMetrics {
  enum Cell : size_t {
    kBlobsStored,
    kBlobsFetched,
    kBytesStored,
    kGcSwept,
    kDiskUsedBytes,
    kDiskCapacityBytes,
    kOverflowPushesAdmitted,
    kOverflowPushErrors,
    kOverflowPushedBytes,
    kOverflowNoTarget,
    kRejectedNoStorageCap,
    kRejectedNotParticipating,
    kRejectedSenderNotOverflowing,
    kRejectedUnhealthy,
    kRejectedScopeMismatch,
    kRejectedInsufficientDisk,
    kHighWaterTriggered,
    kLowWaterCleared,
    kOverflowActive,
    kDiskRatioMilli,
    kCellCount,
  };
  std::array<std::atomic<uint64_t>, kCellCount> cells{};

  void set(Cell c, uint64_t v) noexcept { cells[c].store(v, std::memory_order_relaxed); }
  void add(Cell c, uint64_t v) noexcept { cells[c].fetch_add(v, std::memory_order_relaxed); }
  uint64_t get(Cell c) const noexcept { return cells[c].load(std::memory_order_relaxed); }
};

// The sixteen metric blocks in their fixed order.
std::string prometheus_text(std::string_view adapter_id, const BlobMetrics& metrics, uint64_t gc_pending);


}  // namespace orv::blob
