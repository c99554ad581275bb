/*
 * Publishes sets of local tools on a mesh node and takes them down again. WrapSession::serve
 * checks the pricing, lowers the tools, enters them in the node's shared registry, announces the
 * union of the live sessions and only then serves one handler per tool; a failed step is rolled
 * back. BridgeRegistry::announce_locked rebuilds the capability set and the describe catalog from
 * the session map, and its caller must hold the announce permit. withdraw announces the removal
 * itself, while stop leaves that to the node's next announcement. The sessions share one describe
 * service, which is released once no session is left.
 */
#include "mcp/session.h"

#include <algorithm>
#include <unordered_map>

#include "common/async.h"
#include "common/json_record.h"
#include "mesh/discovery/announce.h"

// GCC 12 mistakes asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mcp {
namespace {

WrapError wrap_error(WrapErrorKind kind, std::string message) { return WrapError{kind, std::move(message)}; }

// One registry per live node, kept as long as the node lives: what it last
// announced (the bare "mcp-bridge" tag after the last withdrawal) stays in
// every later announcement of the node. An entry whose node is gone is
// dropped before a new node could reuse its address.
std::mutex g_registries_mu;
std::unordered_map<const mesh::MeshNode*, std::shared_ptr<BridgeRegistry>> g_registries;

// Used in error texts: keys a and b give ["a", "b"], and an empty list gives [].
std::string quoted_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    json::append_debug_quoted(out, keys[i]);
  }
  out += "]";
  return out;
}

}  // namespace

// The global mutex is held from lookup to insertion, so two callers asking first for the same node
// get the same registry. The map owns the registry, and an entry whose node has died stays until
// the next call here sweeps it out.
std::shared_ptr<BridgeRegistry> BridgeRegistry::for_node(const std::shared_ptr<mesh::MeshNode>& node) {
  std::lock_guard lock(g_registries_mu);
  std::erase_if(g_registries, [](const auto& kv) { return kv.second->node_.expired(); });
  if (auto it = g_registries.find(node.get()); it != g_registries.end()) return it->second;
  std::shared_ptr<BridgeRegistry> r(new BridgeRegistry(node));
  g_registries[node.get()] = r;
  std::weak_ptr<BridgeRegistry> weak = r;
  // The node's announcements pull the registry's contribution through this callback. It holds the
  // registry weakly and so does not keep it alive; once the registry is gone it adds an empty set.
  node->discovery().announcements().set_extra_capability_source([weak]() -> behavior::CapabilitySet {
    if (auto reg = weak.lock()) return reg->capability_set();
    return {};
  });
  return r;
}

BridgeRegistry::~BridgeRegistry() = default;

// Runs inside the node's announcements through the callback set in for_node, so nobody may hold
// mu_ while starting one: the mutex is not recursive.
behavior::CapabilitySet BridgeRegistry::capability_set() const {
  std::lock_guard lock(mu_);
  return contribution_;
}

size_t BridgeRegistry::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

bool BridgeRegistry::serves_describe() const {
  std::lock_guard lock(describe_mu_);
  return describe_.has_value();
}

void BridgeRegistry::release_describe_if_idle() {
  // The handle is dropped under the describe mutex: a session starting now
  // waits there and then finds the slot empty and the service gone, never a
  // stale handle it would keep or a name still served. The session map's
  // mutex is held for the check only, as stopping the service re-reads this
  // registry's contribution under it.
  std::lock_guard handle(describe_mu_);
  {
    std::lock_guard lock(mu_);
    if (!sessions_.empty()) return;
  }
  describe_.reset();
}

// With no sessions the result is the bare bridge tag. Sessions are visited in ascending id, so
// when two of them carry the same tool id the metadata of the later session overwrites that of the
// earlier one, key by key.
behavior::CapabilitySet BridgeRegistry::set_of(const std::map<uint64_t, Entry>& sessions) {
  behavior::CapabilitySet set;
  set.add_tag(std::string(kBridgeTag));
  for (const auto& [id, entry] : sessions) {
    for (const auto& tool : entry.tools) {
      const std::string& tid = tool.tool_id();
      set.add_tag(tid);
      for (const auto& [k, v] : tool.bridge_metadata) set.metadata()[k] = v;
      if (tool.descriptor.description) set.metadata()[tool_metadata_key(tid, "description")] = *tool.descriptor.description;
      if (tool.descriptor.input_schema) {
        // A schema text that does not parse just leaves the schema_hash out; the tool is still
        // tagged and described.
        if (auto schema = json::parse(*tool.descriptor.input_schema)) {
          set.metadata()[tool_metadata_key(tid, "schema_hash")] = bridged_schema_hash(*schema);
        }
      }
    }
  }
  return set;
}

asio::awaitable<Result<void, WrapError>> BridgeRegistry::announce_locked(bool after_removal) {
  using R = Result<void, WrapError>;
  // Works on a copy, so the set and the catalog are built without holding mu_ and both come from
  // the same state of the sessions.
  std::map<uint64_t, Entry> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = sessions_;
  }
  behavior::CapabilitySet set = set_of(snapshot);
  auto next_catalog = std::make_shared<CatalogSnapshot>();
  for (const auto& [id, entry] : snapshot) {
    CatalogEntry catalog_entry;
    catalog_entry.scope = entry.scope;
    for (const auto& tool : entry.tools) {
      auto info = BridgedToolInfo::from_lowered(tool);
      // Returns before the contribution, the announcement or the catalog has been touched.
      if (!info) co_return R(fail(wrap_error(WrapErrorKind::Catalog, "describe catalog build failed: " + info.error())));
      catalog_entry.tools.push_back(std::move(*info));
    }
    next_catalog->push_back(std::move(catalog_entry));
  }
  // A node that is already gone has nothing to announce, which counts as success; the contribution
  // and the catalog then stay as they were.
  auto node = node_.lock();
  if (!node) co_return R{};
  behavior::CapabilitySet previous;
  {
    std::lock_guard lock(mu_);
    // The new set has to be in place before the announcement starts, because the node reads it
    // back through capability_set(). The old one is kept so that a failed start can restore it.
    // The lock ends with this block, as that callback takes it again.
    previous = std::exchange(contribution_, std::move(set));
  }
  mesh::AnnounceRequest request;
  request.force = true;
  auto announced = co_await node->discovery().announcements().announce_with_retry(std::move(request));
  if (!announced) {
    // What the node adds to its later announcements follows the live
    // sessions: a session that has just left is not in it again, one whose
    // start failed was never in it. The catalog stays as announced before.
    if (!after_removal) {
      std::lock_guard lock(mu_);
      contribution_ = std::move(previous);
    }
    co_return R(fail(wrap_error(WrapErrorKind::Announce, "capability announce failed: " + announced.error().to_string())));
  }
  // Swapped only after a successful announcement, so describe does not list tools whose
  // announcement failed.
  catalog_->replace(std::move(next_catalog));
  co_return R{};
}

asio::awaitable<Result<void, WrapError>> BridgeRegistry::reannounce_after_removal(uint64_t session_id) {
  {
    std::lock_guard lock(mu_);
    sessions_.erase(session_id);
  }
  co_return co_await announce_locked(true);
}

// The session being overwritten is stopped first; otherwise its registry entry would stay behind
// with no owner to remove it. Moving registry_ out leaves the source null, so the source's
// destructor does not stop the session that now lives here.
WrapSession& WrapSession::operator=(WrapSession&& other) noexcept {
  if (this != &other) {
    stop();
    session_id_ = other.session_id_;
    services_ = std::move(other.services_);
    tools_ = std::move(other.tools_);
    skipped_ = std::move(other.skipped_);
    registry_ = std::move(other.registry_);
    runtime_ = other.runtime_;
    ended_ = other.ended_;
  }
  return *this;
}

asio::awaitable<Result<WrapSession, WrapError>> WrapSession::serve(std::shared_ptr<mesh::MeshNode> node,
                                                                   std::vector<McpTool> tools,
                                                                   LoweringContext context, WrapConfig config,
                                                                   Runtime* runtime) {
  using R = Result<WrapSession, WrapError>;
  // Configuration first: nothing is touched when it is wrong.
  if (!config.pricing.empty()) {
    // Prices given on one side only are used as they are; given on both sides, the two maps must
    // be equal. From here on context.pricing is the single source.
    if (context.pricing.empty()) {
      context.pricing = config.pricing;
    } else if (context.pricing != config.pricing) {
      co_return R(fail(wrap_error(WrapErrorKind::PricingConflict,
                                  "pricing maps disagree between LoweringContext.pricing and WrapConfig.pricing — "
                                  "supply one source of truth (or identical maps)")));
    }
  }
  // Checked after the merge, so prices from either source require the gate.
  if (!context.pricing.empty() && !config.payment_admission) {
    co_return R(fail(wrap_error(WrapErrorKind::PricedWithoutGate,
                                "config prices " + std::to_string(context.pricing.size()) +
                                    " tool(s) but has no payment_admission gate — a priced tool cannot serve "
                                    "without payment verification")));
  }
  WrapSession session;
  std::vector<LoweredTool> lowered;
  for (const auto& tool : tools) {
    if (is_blank_tool_name(tool.name)) {
      // A tool with a blank name does not fail the session; it is left out and reported through
      // skipped_tools().
      session.skipped_.push_back(tool.name);
      continue;
    }
    lowered.push_back(lower_tool_descriptor(tool, context));
  }
  if (!context.pricing.empty()) {
    std::vector<std::string> unmatched;
    for (const auto& [name, terms] : context.pricing) {
      // Compared with the MCP name of the lowered tools, so a price for a tool skipped above for
      // its blank name is unmatched too.
      const bool found = std::any_of(lowered.begin(), lowered.end(), [&](const LoweredTool& t) { return t.mcp_name == name; });
      if (!found) unmatched.push_back(name);
    }
    if (!unmatched.empty()) {
      co_return R(fail(wrap_error(WrapErrorKind::UnmatchedPricing,
                                  "pricing keys matched no discovered tool: " + quoted_list(unmatched) +
                                      " — price a tool by its wrapped name (not its sanitized channel id), and "
                                      "check for typos/renames")));
    }
  }
  if (config.scope.origins.empty() && !config.scope.open) config.scope.origins.insert(node->identity().origin_hash());

  auto registry = BridgeRegistry::for_node(node);
  // Only uniqueness matters, hence the relaxed order. Ids start at 1, and a start that fails later
  // does not give its id back.
  const uint64_t session_id = registry->next_session_id_.fetch_add(1, std::memory_order_relaxed);
  auto permit = co_await registry->announce_lock_.acquire();
  if (!permit) co_return R(fail(wrap_error(WrapErrorKind::Announce, "capability announce failed: registry closed")));
  {
    std::lock_guard lock(registry->mu_);
    // Entered before announcing, since announce_locked builds everything from the session map.
    registry->sessions_[session_id] = BridgeRegistry::Entry{lowered, config.scope};
  }
  // On failure announce_locked has already put the old contribution back, so only the entry has to
  // go. Nothing is served yet.
  if (auto a = co_await registry->announce_locked(); !a) {
    std::lock_guard lock(registry->mu_);
    registry->sessions_.erase(session_id);
    co_return R(fail(std::move(a.error())));
  }

  // After the announcement, any failure takes the session out again and
  // re-announces the rest, so the mesh never advertises what nobody serves.
  auto rollback = [&](WrapError first) -> asio::awaitable<R> {
    // The captures refer to this coroutine's frame, so the rollback must be awaited before serve
    // returns. The entry is erased before release_describe_if_idle, which keeps the describe
    // service as long as it finds a session in the map.
    session.services_.clear();
    session.ended_.cancel();
    {
      std::lock_guard lock(registry->mu_);
      registry->sessions_.erase(session_id);
    }
    registry->release_describe_if_idle();
    auto again = co_await registry->announce_locked(true);
    // Both messages are joined, so the caller learns the first cause as well as the failed
    // cleanup. The contribution already lacks this session, even though announcing that failed.
    if (!again) {
      co_return R(fail(wrap_error(WrapErrorKind::RollbackFailed,
                                  first.message +
                                      "; ALSO failed to roll back the announcement (the mesh may still advertise "
                                      "stale tools): " +
                                      again.error().message)));
    }
    co_return R(fail(std::move(first)));
  };

  const mesh::MeshRpc rpc(node);
  // Failures below are only noted here and handled after the describe lock is released: the
  // rollback takes that same mutex and also waits, which must not happen under it.
  std::optional<WrapError> failure;
  {
    std::lock_guard lock(registry->describe_mu_);
    // The first session on the node serves describe, and later ones find the handle and share it.
    // The handler holds the catalog object, whose content announce_locked replaces in place, so it
    // need not be served again when sessions change.
    if (!registry->describe_) {
      auto catalog = registry->catalog_;
      rpc::RpcHandler handler = [catalog](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
        co_return catalog->describe(ctx.body, ctx.caller_origin);
      };
      auto served = rpc.serve(std::string(kDescribeService), std::move(handler), runtime);
      if (served) registry->describe_ = std::move(*served);
      else failure = wrap_error(WrapErrorKind::Serving, "serving tool " + std::string(kDescribeService) +
                                                            " failed: " + served.error().message);
    }
  }
  if (!failure) {
    for (const auto& tool : lowered) {
      auto state = std::make_shared<WrapInvokeState>();
      state->local_name = tool.mcp_name;
      state->tool = tool.tool_id();
      state->scope = config.scope;
      state->invoker = config.invoker;
      state->delegation = config.delegation;
      state->hook = config.hook;
      state->payment = config.payment_admission;
      state->priced = tool.descriptor.pricing_terms.has_value();
      state->ended = session.ended_.token();
      // The handler shares ownership of this state and does not refer to the session, which is
      // moved out to the caller below.
      std::shared_ptr<const WrapInvokeState> shared = std::move(state);
      rpc::RpcHandler handler = [shared](rpc::HandlerContext& ctx) { return handle_wrap_invoke(shared, ctx); };
      auto served = rpc.serve(tool.tool_id(), std::move(handler), runtime);
      if (!served) {
        failure = wrap_error(WrapErrorKind::Serving,
                             "serving tool " + tool.tool_id() + " failed: " + served.error().message);
        // The first failure ends the loop; the rollback clears the services that were already
        // started.
        break;
      }
      session.services_.emplace(tool.tool_id(), std::move(*served));
    }
  }
  if (failure) {
    auto out = co_await rollback(std::move(*failure));
    co_return out;
  }
  permit->release();
  for (const auto& [id, handle] : session.services_) session.tools_.push_back(id);
  std::sort(session.tools_.begin(), session.tools_.end());
  session.session_id_ = session_id;
  // Set last on purpose: while registry_ is null the session's destructor does nothing, so the
  // early returns above leave the cleanup to their own code.
  session.registry_ = std::move(registry);
  session.runtime_ = runtime ? runtime : Runtime::current();
  co_return R(std::move(session));
}

asio::awaitable<Result<void, WrapError>> WrapSession::withdraw() {
  using R = Result<void, WrapError>;
  // Taking the pointer out marks the session as stopped at once, so a second withdraw, a stop or
  // the destructor returns early, even while this one is still waiting.
  auto registry = std::move(registry_);
  if (!registry) co_return R{};
  auto permit = co_await registry->announce_lock_.acquire();
  auto outcome = co_await registry->reannounce_after_removal(session_id_);
  registry->release_describe_if_idle();
  if (permit) permit->release();
  // Released whatever the announcement's outcome was, which is still handed to the caller.
  services_.clear();
  ended_.cancel();
  co_return outcome;
}

void WrapSession::stop() {
  auto registry = std::move(registry_);
  if (!registry) return;
  // No announcement of its own: what the node adds to its next one (the
  // withdrawal of the services below is such a change) leaves the tools out.
  {
    std::lock_guard lock(registry->mu_);
    registry->sessions_.erase(session_id_);
    // Recomputed under the same lock as the erase, so an announcement reading the contribution
    // afterwards sees the remaining sessions only.
    registry->contribution_ = BridgeRegistry::set_of(registry->sessions_);
  }
  // Called after the block above has let go of mu_, because it takes describe_mu_ first and then
  // mu_. Keep that order wherever both are needed.
  registry->release_describe_if_idle();
  services_.clear();
  ended_.cancel();
}

}  // namespace orv::mcp
