/*
 * Connects a greedy cache runtime to one mesh node and to the Redex manager that owns it. Enabling
 * builds the runtime from a config, puts it in the node's observer slot and wraps it in a handle
 * whose attachment undoes the hook on release. Traffic the other way (chain tags, capability view,
 * heat) goes through small adapters that hold the node weakly and lock it per call, so of these
 * objects the attachment alone is written to keep the node alive. The remaining functions read the
 * installed handle and tolerate its absence.
 */
#include "greedy/wiring.h"

#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"

namespace orv::greedy {

namespace {

class MeshChainTags final : public ChainTagSink {
 public:
  explicit MeshChainTags(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}
  asio::awaitable<void> announce_chain(uint64_t origin_hash, uint64_t n) override {
    // The locked pointer lives in the coroutine frame, so the node cannot be destroyed while the
    // awaited announcement is pending. A node that is gone or shut down makes this a silent no-op,
    // and the announcement's own result is dropped.
    auto node = node_.lock();
    if (!node || node->is_shut_down()) co_return;
    (void)co_await node->discovery().announcements().announce_chain(origin_hash, n);
  }
  asio::awaitable<void> withdraw_chain(uint64_t origin_hash) override {
    auto node = node_.lock();
    if (!node || node->is_shut_down()) co_return;
    (void)co_await node->discovery().announcements().withdraw_chain(origin_hash);
  }

 private:
  std::weak_ptr<mesh::MeshNode> node_;
};

class MeshLocalView final : public LocalViewSource {
 public:
  explicit MeshLocalView(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}
  // Reads 0 once the node is gone, matching the empty set from view(). Each call locks anew, so
  // the node may vanish between the two.
  uint64_t version() const override {
    auto node = node_.lock();
    return node ? node->discovery().announcements().version() : 0;
  }
  behavior::CapabilitySet view() const override {
    auto node = node_.lock();
    return node ? node->discovery().announcements().local_capability_set() : behavior::CapabilitySet{};
  }

 private:
  std::weak_ptr<mesh::MeshNode> node_;
};

class MeshHeat final : public redex::HeatEmitter {
 public:
  explicit MeshHeat(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}
  // Turns the items into key and heat pairs, in the same order, and sends them as one batch.
  // Unlike the chain tags, a vanished node and a failed announcement both come back to the caller
  // as error text.
  asio::awaitable<Result<void, std::string>> announce_heat(std::vector<redex::HeatItem> items) override {
    using R = Result<void, std::string>;
    auto node = node_.lock();
    if (!node) co_return R(fail(std::string("mesh node is gone")));
    std::vector<std::pair<uint64_t, std::optional<double>>> entries;
    entries.reserve(items.size());
    for (const auto& i : items) entries.emplace_back(i.key, i.heat);
    auto r = co_await node->discovery().announcements().resource_gauge_announce_batch(std::move(entries));
    if (!r) co_return R(fail(r.error().to_string()));
    co_return R{};
  }

 private:
  std::weak_ptr<mesh::MeshNode> node_;
};

// Held by the manager's handle: releasing it unhooks the observer from the
// node (unless another cache replaced it there) and lets the node go.
struct MeshAttachment {
  std::shared_ptr<mesh::MeshNode> node;
  // Not owned and not dereferenced here; the destructor passes it on to say which observer to
  // remove.
  const mesh::EventObserver* observer = nullptr;
  ~MeshAttachment() {
    if (node) node->receive().remove_event_observer(observer);
  }
};

}  // namespace

std::shared_ptr<ChainTagSink> mesh_chain_tag_sink(std::weak_ptr<mesh::MeshNode> node) {
  return std::make_shared<MeshChainTags>(std::move(node));
}

std::shared_ptr<LocalViewSource> mesh_local_view_source(std::weak_ptr<mesh::MeshNode> node) {
  return std::make_shared<MeshLocalView>(std::move(node));
}

Result<void, GreedyConfigError> enable_greedy_duzarirad(const std::shared_ptr<redex::Redex>& redex,
                                                        std::shared_ptr<mesh::MeshNode> mesh, GreedyConfig config,
                                                        behavior::CapabilitySet local_view, IntentTable intents) {
  // A cap of 0 becomes 1 before validation, so validate() sees the raised value.
  config.observer_inflight_cap = std::max<uint64_t>(config.observer_inflight_cap, 1);
  if (auto v = config.validate(); !v) return v;
  if (!mesh) return fail(GreedyConfigError{"no mesh node"});
  // The lambda captures by reference and moves config, local_view and intents out, so it is good
  // for one call, made before this function returns.
  redex->install_greedy_with([&]() -> std::shared_ptr<redex::GreedyRuntimeHandle> {
    GreedyRuntime::Parts parts;
    parts.config = std::move(config);
    parts.redex = redex;
    parts.chains = mesh_chain_tag_sink(mesh);
    parts.local_view = std::move(local_view);
    parts.view_source = mesh_local_view_source(mesh);
    parts.intents = std::move(intents);
    auto runtime = std::make_shared<GreedyRuntime>(std::move(parts));
    mesh->receive().set_event_observer(runtime);
    auto handle = std::make_shared<redex::GreedyRuntimeHandle>(runtime);
    auto attachment = std::make_shared<MeshAttachment>();
    attachment->node = mesh;
    attachment->observer = runtime.get();
    handle->attachment = std::move(attachment);
    return handle;
  });
  return {};
}

void disable_greedy_duzarirad(redex::Redex& redex) { redex.remove_greedy(); }

std::shared_ptr<GreedyRuntime> installed_greedy(const redex::Redex& redex) {
  auto handle = redex.greedy();
  if (!handle) return nullptr;
  // Null also when the installed runtime is some other implementation than GreedyRuntime.
  return std::dynamic_pointer_cast<GreedyRuntime>(handle->runtime);
}

uint64_t greedy_cached_channel_count(const redex::Redex& redex) {
  auto handle = redex.greedy();
  return handle ? handle->runtime->cached_channel_count() : 0;
}

std::string greedy_prometheus_text(const redex::Redex& redex) {
  auto handle = redex.greedy();
  return handle ? handle->runtime->prometheus_text() : std::string();
}

Result<void, redex::GravityConfigError> enable_gravity_for_greedy(redex::Redex& redex,
                                                                  std::shared_ptr<mesh::MeshNode> mesh,
                                                                  redex::GravityConfig config, Nanos tick_interval) {
  // The emitter keeps a weak reference, so gravity does not hold the node through it; with the
  // node gone, or a null `mesh`, announce_heat returns an error.
  return redex.enable_gravity_for_greedy(std::make_shared<MeshHeat>(mesh), config, tick_interval);
}

}  // namespace orv::greedy
