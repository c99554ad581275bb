// The three roles of a live migration on one node, behind the single entry
// point the mesh node calls for every inbound migration message.
//
// The orchestrator keeps one record per migration it started and moves it
// through its phases; the source snapshots the daemon, keeps serving it and
// buffers what it processes after the snapshot, and at cutover hands that
// batch to the target and lets the daemon go; the target reassembles and
// restores the snapshot, replays the batches and takes over the daemon only
// once the source's cutover batch is in and the orchestrator activates it.
//
// Whoever is not part of a migration is refused: a remote orchestrator by
// default, snapshot chunks for a daemon this node does not expect or from a
// node other than the expected one, and every later message from a node
// other than the recorded peer. A peer whose session fails ends what this
// node holds with it, and the waiting caller learns of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "compute/causal.h"
#include "compute/compute_error.h"
#include "compute/migration_message.h"
#include "compute/snapshot_reassembly.h"
#include "compute/state_snapshot.h"
#include "mesh/migration_slot.h"

namespace orv::compute {

class OriginFactoryTable;

// Which remote nodes may ask this node for a daemon's snapshot.
struct OrchestratorAuthorization {
  enum class Mode : uint8_t { RefuseAll = 0, AllowList = 1, AcceptAny = 2 };
  Mode mode = Mode::RefuseAll;
  std::vector<uint64_t> allow;
  bool permits(uint64_t node) const;
};

struct MigrationOutcome {
  bool succeeded = true;
  MigrationFailureReason reason;  // when not succeeded
};

// One live migration as this node's orchestrator sees it.
struct MigrationStatus {
  uint64_t daemon_origin = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  uint64_t elapsed_ms = 0;
  uint64_t source_node = 0;
  uint64_t target_node = 0;
  uint64_t age_in_phase_ms = 0;
  std::optional<uint64_t> snapshot_bytes;
  uint32_t retries = 0;
  std::optional<uint8_t> progress_pct;
  uint32_t buffered_events = 0;
};
// The JSON array written under "in_flight_migrations".
std::string migration_status_json(const std::vector<MigrationStatus>& list);
std::string_view phase_title(MigrationPhase p) noexcept;

// Who may send a daemon's snapshot to this node: its source and, when the
// migration is driven from a third node, that orchestrator. Without a named
// source any peer may send it, but only sealed: the identity envelope then
// proves the sender holds the daemon's secret, and the sender counts as the
// source.
struct MigrationExpectation {
  std::optional<uint64_t> source_node;
  std::optional<uint64_t> orchestrator_node;
};

struct MigrationLimits {
  uint64_t max_buffered_events = kMaxBufferedEvents;
  uint64_t max_buffered_bytes = 64ULL << 20;
};

struct MigrationHooks {
  // Whether this node's runtime takes daemons now.
  std::function<bool()> ready;
  std::function<void(uint64_t origin, const MigrationOutcome&)> record_outcome;
  // Sends messages this node originates outside an inbound message.
  std::function<void(mesh::MigrationOutgoing)> send;
  // Whether this node has a session to `node` now, over which a message to
  // it can go. Without it every node counts as reachable.
  std::function<bool(uint64_t node)> reaches;
  // The X25519 static key of a node's sessions, when this node knows it.
  std::function<std::optional<identity::X25519Public>(uint64_t node)> peer_static_key;
  // Opens a snapshot's identity envelope with this node's static secret:
  // the keypair, or why it could not. Without it no identity is sealed or
  // opened here.
  std::function<Result<identity::EntityKeypair, std::string>(const StateSnapshot&)> unseal_snapshot;
  // The daemon left this node at cutover: its subscriptions are torn down.
  std::function<void(uint64_t origin)> rebind_teardown;
  // The daemon was restored here: its subscriptions are made again.
  std::function<void(uint64_t origin)> rebind_replay;
};

struct MigrationCounters {
  std::atomic<uint64_t> refused{0};  // inbound messages answered with an error and dropped
};

class MigrationSubprotocolHandler : public mesh::MigrationMessageHandler {
 public:
  MigrationSubprotocolHandler(uint64_t node_id, std::shared_ptr<DaemonRegistry> registry,
                              std::shared_ptr<OriginFactoryTable> factories,
                              std::shared_ptr<SnapshotReassembler> reassembler, OrchestratorAuthorization authorization,
                              MigrationHooks hooks, MigrationLimits limits = {});
  ~MigrationSubprotocolHandler() override;

  uint64_t node_id() const { return node_id_; }

  // ---- orchestrator ----
  // The first messages of a migration: a TakeSnapshot for a daemon hosted
  // elsewhere, the SnapshotReady chunks of one hosted here. With
  // `transport_identity` a daemon hosted here travels with its keypair
  // sealed to the target's static key; that the key or keypair is missing
  // fails the start.
  Result<std::vector<MigrationMessage>, OrchestratorError> start_migration(uint64_t origin, uint64_t source_node,
                                                                           uint64_t target_node,
                                                                           bool transport_identity = false);
  // Ends the record; the MigrationFailed for the other nodes.
  Result<MigrationFailed, OrchestratorError> abort(uint64_t origin, const MigrationFailureReason& reason);
  std::optional<MigrationPhase> phase(uint64_t origin) const;
  // Tells one migration of a daemon from a later one: the record's number,
  // unique on this node, while the record stands.
  std::optional<uint64_t> serial_of(uint64_t origin) const;
  std::optional<uint64_t> source_of(uint64_t origin) const;
  std::optional<uint64_t> target_of(uint64_t origin) const;
  std::vector<MigrationStatus> in_flight() const;
  void note_retry(uint64_t origin);

  // ---- target ----
  void expect(uint64_t origin, MigrationExpectation expectation);
  void forget_expectation(uint64_t origin);
  bool expects(uint64_t origin) const;
  bool has_target_entry(uint64_t origin) const;

  // ---- delivery (called under the daemon's host lock) ----
  // A copy not yet activated here, or a daemon handed over at cutover.
  bool refuses_delivery(uint64_t origin) const;
  // Whether this node still keeps a daemon it handed over, for want of the
  // target's word that it took it up.
  bool keeps_handed_over(uint64_t origin) const;
  // Keeps an event processed after the snapshot for the target; what to
  // send when that fails the migration.
  mesh::MigrationOutgoing on_processed(uint64_t origin, const CausalEvent& event, uint64_t processed);

  // ---- inbound ----
  Result<mesh::MigrationOutgoing, OrchestratorError> handle(std::span<const uint8_t> message, uint64_t from);
  mesh::MigrationOutgoing on_message(std::span<const uint8_t> message, uint64_t from) override;
  void on_peer_lost(uint64_t peer) override;
  // Ends the moves those messages belonged to as a lost peer would, with
  // the same notices, should the messages have arrived after all.
  void on_messages_given_up(uint64_t peer, std::span<const wire::SharedBytes> messages) override;
  // Ends every move the peer takes part in, as on losing it: which of them
  // its lost messages belonged to cannot be known here.
  void on_peer_gave_up(uint64_t peer) override;
  // This node stops taking part in migrations: what tells the orchestrator
  // of each one it is the source (before its cutover) or the target of.
  mesh::MigrationOutgoing leave(const std::string& why);

  const MigrationCounters& counters() const { return counters_; }
  SnapshotReassembler& reassembler() { return *reassembler_; }

 private:
  struct Record;
  struct SourceEntry;
  struct TargetEntry;
  // `only`: the origins whose moves end (null: every one).
  void end_moves_with(uint64_t peer, const MigrationFailureReason& lost, const std::unordered_set<uint64_t>* only);
  struct Activation {
    uint64_t principal = 0, replayed_seq = 0, source = 0;
  };
  using Out = Result<mesh::MigrationOutgoing, OrchestratorError>;

  std::shared_ptr<Record> record(uint64_t origin) const;
  std::shared_ptr<SourceEntry> source_entry(uint64_t origin) const;
  std::shared_ptr<TargetEntry> target_entry(uint64_t origin) const;
  std::optional<Activation> activation(uint64_t origin) const;

  // Whether `node` is the target or orchestrator of the migration of
  // `origin` that this node is the source of now.
  bool party_to_outgoing(uint64_t origin, uint64_t node) const;
  Result<StateSnapshot, OrchestratorError> snapshot_daemon(
      uint64_t origin, uint64_t target, uint64_t orchestrator,
      std::shared_ptr<const identity::EntityKeypair>* keypair = nullptr);
  // Puts the daemon's keypair, sealed for `target`, into the snapshot. An
  // error text when it cannot; `required` also fails on an unknown target
  // key or a missing keypair, which otherwise leave the snapshot unsealed.
  std::optional<std::string> seal_identity_for(StateSnapshot& snap,
                                               const std::shared_ptr<const identity::EntityKeypair>& keypair,
                                               uint64_t origin, uint64_t target, bool required) const;
  void source_abort(uint64_t origin);
  void target_abort(uint64_t origin);
  // Only the entry `seen`, when it is still the daemon's.
  void source_abort(uint64_t origin, const SourceEntry* seen);
  // The target took the daemon handed over to it up: what this node kept
  // of it goes. False when it kept nothing for that target.
  bool release_handed_over(uint64_t origin, uint64_t target);
  // The migration failed after the handover but before the target took the
  // daemon up: the daemon runs here again. What tells the target (and a
  // third orchestrator) other than `from`.
  mesh::MigrationOutgoing take_back(const std::shared_ptr<SourceEntry>& entry, const MigrationFailureReason& why,
                                    uint64_t from);
  // Ends the record `seen`, when it is still the daemon's.
  void orchestrator_remove(uint64_t origin, const Record* seen);
  Result<void, OrchestratorError> check_first_chunk(const SnapshotReady& m);

  Out on_take_snapshot(const TakeSnapshot& m, uint64_t from);
  Out on_snapshot_ready(const SnapshotReady& m, uint64_t from);
  Out restore_snapshot(const SnapshotReady& m, uint64_t from);
  Out fail_migration(uint64_t origin, uint64_t to, MigrationFailureReason reason);
  Out fail_with_text(uint64_t origin, uint64_t to, std::string text);
  Out on_restore_complete(const RestoreComplete& m, uint64_t from);
  Out on_replay_complete(const ReplayComplete& m, uint64_t from);
  Out on_cutover_notify(const CutoverNotify& m, uint64_t from);
  Out on_cleanup_complete(const CleanupComplete& m, uint64_t from);
  Out on_activate_ack(const ActivateAck& m, uint64_t from);
  Out on_buffered_events(const BufferedEvents& m, uint64_t from);
  Out on_activate_target(const ActivateTarget& m, uint64_t from);
  Out on_failed(const MigrationFailed& m, uint64_t from);
  // Replays what continues the entry's run; under the entry's lock.
  Result<void, OrchestratorError> replay(TargetEntry& entry);
  // Ends a target entry whose cutover batch is in: the daemon is served here.
  Out activate_now(uint64_t origin, const std::shared_ptr<TargetEntry>& entry);
  // The copy could not apply what its source served after the snapshot, and
  // nothing more comes to try again with: it goes, and its principal and
  // source hear why (the source runs the daemon it handed over again).
  Out drop_unreplayable(uint64_t origin, const std::shared_ptr<TargetEntry>& entry, const OrchestratorError& why);
  void record_outcome(uint64_t origin, MigrationOutcome outcome);

  const uint64_t node_id_;
  std::shared_ptr<DaemonRegistry> registry_;
  std::shared_ptr<OriginFactoryTable> factories_;
  std::shared_ptr<SnapshotReassembler> reassembler_;
  const OrchestratorAuthorization authorization_;
  MigrationHooks hooks_;
  const MigrationLimits limits_;
  MigrationCounters counters_;

  mutable std::mutex records_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Record>> records_;
  uint64_t next_serial_ = 1;  // under records_mu_
  mutable std::mutex source_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SourceEntry>> sources_;
  // Daemons whose snapshot is being taken, with that migration's target and
  // orchestrator.
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> snapshotting_;
  mutable std::mutex target_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<TargetEntry>> targets_;
  std::unordered_map<uint64_t, Activation> activations_;
  std::unordered_map<uint64_t, MigrationExpectation> expectations_;
  std::atomic<int64_t> last_sweep_ns_{0};
  // Answers to snapshots nobody expects, per second.
  static constexpr uint32_t kRefusalAnswersPerSecond = 64;
  bool refusal_answer_allowed();
  std::mutex refusal_mu_;
  int64_t refusal_window_ns_ = 0;
  uint32_t refusals_in_window_ = 0;
};

}  // namespace orv::compute
