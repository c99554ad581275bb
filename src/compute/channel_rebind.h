// A migrated daemon's channel subscriptions follow it: the node it leaves
// unsubscribes them, the node that now serves it subscribes them again.
// Both run as tasks on the node's runtime, one subscription at a time in
// ledger order; a failure costs one line on standard error and the task
// goes on with the next subscription.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "compute/causal.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::compute {

// Unsubscribes each entry at its publisher.
void spawn_rebind_teardown(const std::shared_ptr<mesh::MeshNode>& node, std::vector<SubscriptionBinding> entries);

// Subscribes the daemon's ledger again from this node; an entry with a
// stored permission token presents it, after this node proved its identity
// to the publisher. Ends quietly when the daemon is gone or replaced.
void spawn_rebind_replay(const std::shared_ptr<mesh::MeshNode>& node, std::shared_ptr<DaemonRegistry> registry,
                         uint64_t origin);

}  // namespace orv::compute
