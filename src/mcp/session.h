// Wrap sessions: a host publishes one set of local tools on the mesh. Each
// node has one BridgeRegistry shared by its live sessions: it announces the
// union of their tools with the node's capabilities, answers
// "mcp.bridge.describe" from its catalog, and each session serves one
// unary service per tool whose handler forwards calls to its invoker.
//
// Locks: the announce lock (asynchronous, one permit) orders session start,
// withdrawal, stop and every announcement they make; the session-map mutex
// and the describe-handle mutex guard short sections only and are never
// held across a wait.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "behavior/capability_set.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "common/error.h"
#include "mcp/describe.h"
#include "mcp/invoke.h"
#include "mcp/lowering.h"
#include "mesh/rpc/mesh_rpc.h"

namespace orv::mcp {

inline constexpr std::string_view kBridgeTag = "mcp-bridge";

enum class WrapErrorKind {
  WrappedServer,
  CredentialClassification,
  Announce,
  Serving,
  Catalog,
  PricedWithoutGate,
  UnmatchedPricing,
  PricingConflict,
  RollbackFailed,
};
using WrapError = AreaError<WrapErrorKind>;

struct WrapConfig {
  std::map<std::string, std::string> pricing;  // MCP name -> pricing-terms JSON text
  std::shared_ptr<McpPaymentGate> payment_admission;
  // Empty and not open: only the publishing node itself.
  AdmissionScope scope;
  std::shared_ptr<McpToolInvoker> invoker;
  std::shared_ptr<InvocationHook> hook;
  std::shared_ptr<identity::InvokeDelegationVerifier> delegation;
};

class BridgeRegistry : public std::enable_shared_from_this<BridgeRegistry> {
 public:
  // The node's registry, made on first use; it lives as long as the node.
  static std::shared_ptr<BridgeRegistry> for_node(const std::shared_ptr<mesh::MeshNode>& node);
  ~BridgeRegistry();

  // What the registry adds to the node's announcement now.
  behavior::CapabilitySet capability_set() const;
  const std::shared_ptr<WrapCatalog>& catalog() const { return catalog_; }
  size_t session_count() const;
  bool serves_describe() const;

 private:
  friend class WrapSession;
  struct Entry {
    std::vector<LoweredTool> tools;
    AdmissionScope scope;
  };
  explicit BridgeRegistry(std::weak_ptr<mesh::MeshNode> node) : node_(std::move(node)) {}

  // The capability set the live sessions add to the node's announcements.
  static behavior::CapabilitySet set_of(const std::map<uint64_t, Entry>& sessions);
  // Caller holds the announce lock. Announces every live session's tools and
  // swaps the catalog in. On failure the catalog stays as it was;
  // `after_removal` says a session has just left the registry: its tools are
  // then gone from what the node adds to later announcements all the same.
  asio::awaitable<Result<void, WrapError>> announce_locked(bool after_removal = false);
  // Caller holds the announce lock.
  asio::awaitable<Result<void, WrapError>> reannounce_after_removal(uint64_t session_id);
  void release_describe_if_idle();

  std::weak_ptr<mesh::MeshNode> node_;
  Semaphore announce_lock_{1};
  std::atomic<uint64_t> next_session_id_{1};
  mutable std::mutex mu_;  // sessions_ and contribution_
  std::map<uint64_t, Entry> sessions_;
  behavior::CapabilitySet contribution_;
  std::shared_ptr<WrapCatalog> catalog_ = std::make_shared<WrapCatalog>();
  mutable std::mutex describe_mu_;
  std::optional<mesh::ServeHandle> describe_;
};

class WrapSession {
 public:
  static asio::awaitable<Result<WrapSession, WrapError>> serve(std::shared_ptr<mesh::MeshNode> node,
                                                               std::vector<McpTool> tools, LoweringContext context,
                                                               WrapConfig config, Runtime* runtime = nullptr);
  WrapSession(WrapSession&&) noexcept = default;
  WrapSession& operator=(WrapSession&&) noexcept;
  // Dropping a serving session stops it.
  ~WrapSession() { stop(); }

  // Removes the session, re-announces the rest and releases its services;
  // the announcement's outcome. Afterwards the session is stopped.
  asio::awaitable<Result<void, WrapError>> withdraw();
  // Releases the services and the registry entry at once without an
  // announcement of its own: the node's next announcement (the withdrawal
  // of the services is a change that makes one) leaves the tools out.
  // Later calls do nothing.
  void stop();

  uint64_t session_id() const { return session_id_; }
  const std::vector<std::string>& tools() const { return tools_; }
  const std::vector<std::string>& skipped_tools() const { return skipped_; }
  bool is_serving() const { return registry_ != nullptr; }

 private:
  WrapSession() = default;
  uint64_t session_id_ = 0;
  std::map<std::string, mesh::ServeHandle> services_;
  std::vector<std::string> tools_;
  std::vector<std::string> skipped_;
  std::shared_ptr<BridgeRegistry> registry_;
  Runtime* runtime_ = nullptr;
  // Cancelled when the session ends: the calls its handlers still run are
  // dropped and answered, as their callers could no longer cancel them.
  CancellationSource ended_;
};

}  // namespace orv::mcp
