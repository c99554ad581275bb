// The fold expiry task: every 500 ms it removes the entries whose expiry
// instant has passed, in batches of at most 1024 under the exclusive locks
// (scanning under the shared lock, so readers are not blocked), and bumps the
// fold's revision once per tick that removed anything.
//
// The task holds only a weak reference to the fold: it ends at the first
// tick after the fold is gone, and at once when its handle is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "behavior/fold.h"
#include "common/async_cancel.h"

namespace orv {
class Runtime;
}

namespace orv::behavior {

inline constexpr std::chrono::milliseconds kFoldExpiryPeriod{500};
inline constexpr size_t kFoldExpiryBatch = 1024;

struct SweepReport {
  bool fold_gone = false;
  uint64_t removed = 0;
  std::vector<uint32_t> batches;  // keys collected by each scan that found some
};

// One sweep at the fold's monotonic now. `after_scan` (tests) runs after
// each scan, before its batch is removed.
SweepReport sweep_expired(const std::weak_ptr<FoldCore>& fold, const std::function<void()>& after_scan = {});

class FoldExpiryTask {
 public:
  // First sweep one period after the start, then every period; missed
  // periods are caught up back to back.
  static FoldExpiryTask start(Runtime& runtime, const Fold& fold);

  FoldExpiryTask(FoldExpiryTask&&) = default;
  FoldExpiryTask& operator=(FoldExpiryTask&&) = default;
  // Stops the task.
  ~FoldExpiryTask();

 private:
  FoldExpiryTask() = default;
  std::unique_ptr<CancellationSource> stop_;
};

}  // namespace orv::behavior
