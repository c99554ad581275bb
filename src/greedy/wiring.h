// Switching the greedy cache on and off on a Redex manager, with the mesh
// node it hangs in (the node offers it events and announces the chains it
// holds), and data gravity on top of it.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "greedy/config.h"
#include "greedy/runtime.h"
#include "redex/gravity.h"
#include "redex/manager.h"

namespace orv::mesh {
class MeshNode;
}

namespace orv::greedy {

// Checks the configuration, then installs a runtime on `redex` and its
// observer in the node's observer slot; a second enable changes nothing
// and succeeds. Error: the configuration's message, or "MeshNode has been
// shut down".
Result<void, GreedyConfigError> enable_greedy_duzarirad(const std::shared_ptr<redex::Redex>& redex,
                                                        std::shared_ptr<mesh::MeshNode> mesh, GreedyConfig config,
                                                        behavior::CapabilitySet local_view, IntentTable intents);
// Removes the runtime and empties the node's observer slot; tasks already
// running finish. A no-op without one.
void disable_greedy_duzarirad(redex::Redex& redex);
// The installed cache runtime, if any.
std::shared_ptr<GreedyRuntime> installed_greedy(const redex::Redex& redex);
// 0 / "" when greedy is not enabled.
uint64_t greedy_cached_channel_count(const redex::Redex& redex);
std::string greedy_prometheus_text(const redex::Redex& redex);

// Data gravity publishing heat through `mesh`'s announcements.
Result<void, redex::GravityConfigError> enable_gravity_for_greedy(redex::Redex& redex,
                                                                  std::shared_ptr<mesh::MeshNode> mesh,
                                                                  redex::GravityConfig config, Nanos tick_interval);

// The mesh node's side: chain tags through its announcements, and its own
// local capability set as the cache's local view.
std::shared_ptr<ChainTagSink> mesh_chain_tag_sink(std::weak_ptr<mesh::MeshNode> node);
std::shared_ptr<LocalViewSource> mesh_local_view_source(std::weak_ptr<mesh::MeshNode> node);

}  // namespace orv::greedy
