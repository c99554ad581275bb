// Fold records and islands on the node: the node's folds with their expiry
// tasks, the sequence counters of its own records, the handlers of raw
// frames and island messages, their traffic counters, and the hosts never
// matched. Every member is safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "behavior/fold.h"
#include "behavior/fold_expiry.h"
#include "common/atomic_shared_ptr.h"
#include "mesh/islands/fold_exchange.h"
#include "mesh/islands/sequence_counters.h"

namespace orv::mesh {

struct IslandNodeState {
  std::shared_ptr<behavior::NodeFolds> folds_;
  std::vector<behavior::FoldExpiryTask> fold_tasks_;
  std::shared_ptr<SequenceCounters> sequence_counters_ = std::make_shared<SequenceCounters>();
  HandlerSlot<RawFrameHandler> raw_frames_;
  HandlerSlot<IslandMessageHandler> island_messages_;
  IslandTrafficCounters island_counters_;
  AtomicSharedPtr<const std::unordered_set<uint64_t>> excluded_hosts_;
  AtomicSharedPtr<const std::string> fold_failure_;
};

}  // namespace orv::mesh
