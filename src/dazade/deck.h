// The operator deck: binds one operator identity to one running DazaDE
// runtime. Status reads work on published snapshots and never touch the
// loop; commands and ICE commits reach the loop through its source queue.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dazade/runtime.h"
#include "identity/entity_keypair.h"

namespace orv::dazade {

struct DeckClientConfig {
  uint64_t ice_signature_threshold = 1;
  uint64_t snapshot_poll_interval_ms = 100;
};

struct ChainCommit {
  std::string event_kind;
  uint64_t commit_id = 0;
  uint64_t operator_id = 0;
  uint64_t committed_at_ms = 0;
};

// A proposal after simulation: the action, when it was proposed and the
// preview the operators sign over.
struct SimulatedIceProposal {
  IceAction action;
  uint64_t issued_at_ms = 0;
  BlastRadius blast_radius;
  BlastHash blast_hash() const { return blast_radius.blast_hash(); }
  std::vector<uint8_t> signing_payload() const {
    return ice_proposal_signing_payload(action, issued_at_ms, blast_hash());
  }
};

// The blast radius of `action` against one snapshot.
BlastRadius simulate_blast(const IceAction& action, const DazaDeSnapshot& snapshot);

struct AuditFilter {
  std::optional<uint64_t> recent;
  std::optional<uint64_t> operator_id;
  std::optional<std::pair<uint64_t, uint64_t>> window;
  bool force_only = false;
  std::optional<uint64_t> since;
  bool matches(const AdminAuditRecord& r, bool with_since) const;
};

// Newest first.
std::vector<AdminAuditRecord> collect_audit(const DazaDeSnapshot& snapshot, const AuditFilter& f);

struct LogFilter {
  std::optional<uint8_t> min_level;
  std::optional<uint64_t> daemon_id;
  std::optional<uint64_t> node_id;
  uint64_t since_seq = 0;
  bool matches(const LogRecord& r) const;
};

class DeckClient {
 public:
  // `registry` present: ICE commits check every signature locally first.
  DeckClient(std::shared_ptr<DazaDeRuntime> runtime, std::shared_ptr<const identity::EntityKeypair> identity,
             DeckClientConfig config, std::shared_ptr<const OperatorRegistry> registry = nullptr);

  uint64_t operator_id() const noexcept { return operator_id_; }
  const std::shared_ptr<const identity::EntityKeypair>& identity() const noexcept { return identity_; }
  const DeckClientConfig& config() const noexcept { return config_; }
  const std::shared_ptr<DazaDeRuntime>& runtime() const noexcept { return runtime_; }

  // Hands one ordinary admin event to the loop, waiting for room.
  Result<ChainCommit, DazaDeError> submit_admin(const AdminEvent& event, std::string_view event_kind);
  // The same without waiting: nothing (and no commit id taken) while the
  // source queue is full.
  std::optional<Result<ChainCommit, DazaDeError>> try_submit_admin(const AdminEvent& event,
                                                                   std::string_view event_kind);
  SimulatedIceProposal simulate(const IceAction& action, uint64_t issued_at_ms) const;
  Result<ChainCommit, DazaDeError> commit_ice(const SimulatedIceProposal& proposal,
                                              const std::vector<OperatorSignature>& signatures);

  std::shared_ptr<const DazaDeSnapshot> status() const { return runtime_->snapshot(); }
  StatusSummary status_summary() const { return StatusSummary::from_snapshot(*runtime_->snapshot()); }

 private:
  // The commit record of an event the queue accepted: the next commit id.
  ChainCommit handed_over(std::string_view event_kind);

  std::shared_ptr<DazaDeRuntime> runtime_;
  std::shared_ptr<const identity::EntityKeypair> identity_;
  uint64_t operator_id_;
  DeckClientConfig config_;
  std::shared_ptr<const OperatorRegistry> registry_;
  std::shared_ptr<std::atomic<uint64_t>> commit_counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace orv::dazade
