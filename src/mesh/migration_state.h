// The migration slot: the handler of migration messages (installed under
// its mutex, read without one) and the per-peer queues of messages waiting
// for their stream.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/atomic_shared_ptr.h"
#include "mesh/migration_slot.h"

namespace orv::mesh {

struct MigrationNodeState {
  AtomicSharedPtr<MigrationMessageHandler> migration_handler_;
  std::mutex migration_install_mu_;
  std::shared_ptr<MigrationOutbox> migration_outbox_ = std::make_shared<MigrationOutbox>();
  // Per peer, the session and the first sequence of its migration stream
  // sent after the last report of given-up messages was handled: packets
  // below it belonged to the moves that report ended.
  struct GivenUpMark {
    uint64_t session_id = 0;
    uint64_t next_sequence = 0;
  };
  std::mutex given_up_mu_;
  std::unordered_map<uint64_t, GivenUpMark> given_up_marks_;
};

}  // namespace orv::mesh
