// The migration slot: the handler of migration messages (installed under
// its mutex, read without one) and the per-peer queues of messages waiting
// for their stream.
#pragma once

#include <memory>
#include <mutex>

#include "common/atomic_shared_ptr.h"
#include "mesh/migration_slot.h"

namespace orv::mesh {

struct MigrationNodeState {
  AtomicSharedPtr<MigrationMessageHandler> migration_handler_;
  std::mutex migration_install_mu_;
  std::shared_ptr<MigrationOutbox> migration_outbox_ = std::make_shared<MigrationOutbox>();
};

}  // namespace orv::mesh
