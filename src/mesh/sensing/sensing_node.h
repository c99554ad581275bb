// Sensing on the mesh node: the 0x0C02 (registrations, withdrawals) and
// 0x0C03 (signed attestations) branches, the node's own interests, and the
// producer side that samples the node's sensor and signs what it reads.
//
// One mutex guards the node's sensing table with its continuity and pacing
// state; the org's side of sensing keeps its own (NodeOrgSensing), and the
// two are never held together. Nothing is sent while either is held. Sends are fire-and-forget peer sends: a registration is repeated
// before its lease runs out, so a lost packet costs one refresh period.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "common/clock.h"
#include "mesh/sensing/interest_schedule.h"
#include "mesh/sensing/sensing_route.h"
#include "identity/entity_id.h"
#include "sensing/attestation.h"
#include "sensing/continuity.h"
#include "sensing/control_message.h"
#include "sensing/freshness.h"
#include "sensing/host.h"
#include "sensing/registrations.h"
#include "sensing/registry.h"
#include "sensing/table.h"
#include "wire/membership_handler.h"
#include "wire/shared_bytes.h"

namespace orv::sensing {
struct AudienceProof;
}

namespace orv::mesh {

class MeshNode;
class NodeOrgSensing;

// A registration whose constraints or interest digest does not match what it
// carries counts as `rejected`, whichever kind of registration it is.
inline bool is_digest_mismatch(const sensing::SensingDecodeError& e) {
  return e.code == sensing::SensingDecodeError::kConstraintsDigestMismatch ||
         e.code == sensing::SensingDecodeError::kInterestDigestMismatch;
}

struct SensingNodeCounters {
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> out_of_order{0};
  std::atomic<uint64_t> owner_mismatches{0};
  std::atomic<uint64_t> owner_registrations_dropped{0};
  std::atomic<uint64_t> org_authority_missing{0};
  std::atomic<uint64_t> org_authority_unreadable{0};
  std::atomic<uint64_t> cert_subject_mismatch{0};
  std::atomic<uint64_t> cert_org_mismatch{0};
  std::atomic<uint64_t> cert_invalid{0};
  std::atomic<uint64_t> cert_revoked{0};
  std::atomic<uint64_t> audience_mismatch{0};
  std::atomic<uint64_t> org_registrations_applied{0};
  std::atomic<uint64_t> upsert_refusals{0};
  std::atomic<uint64_t> local_floor_refusals{0};
  std::atomic<uint64_t> local_attach_unexpected{0};
  std::atomic<uint64_t> local_attach_multi{0};
  std::atomic<uint64_t> registrations_applied{0};
  std::atomic<uint64_t> withdrawals_applied{0};
  std::atomic<uint64_t> withdrawals_sent{0};  // towards a key's producer, when its last row went
  std::atomic<uint64_t> attestations_signed{0};
  std::atomic<uint64_t> attestations_accepted{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> relayed{0};
  // Attestations held back from a subscriber inside its interval (same
  // verdict as the last it got), and held-back ones sent once it passed.
  std::atomic<uint64_t> paced{0};
  std::atomic<uint64_t> redelivered{0};
  // The same for the rows of this node's org leases: readings held back
  // from the org audience inside the row's interval, and held-back ones
  // handed to it once the interval passed.
  std::atomic<uint64_t> audience_paced{0};
  std::atomic<uint64_t> audience_redelivered{0};
  // Keys marked lost because the peer they came through failed.
  std::atomic<uint64_t> keys_lost{0};
  std::atomic<uint64_t> sign_failures{0};
  std::atomic<uint64_t> registry_full{0};  // subscribers declined: the node serves its most interests
  std::atomic<uint64_t> encode_failures{0};
  sensing::SensingDecodeCounters decode;
};

// One accepted attestation of an interest this node installed.
struct SensingReading {
  uint64_t producer = 0;
  bool continuous = true;  // the stream id's continuity bit of the last hop
  sensing::SensingAttestation attestation;
};

class NodeSensing {
 public:
  // Longest interval or lease a registration may ask for.
  static constexpr sensing::Duration kMaxSensingPeriod = sensing::Duration::from_secs(3600);
  // Shortest period the node's sensor is sampled at.
  static constexpr sensing::Duration kMinProviderPeriod = sensing::Duration::from_millis(10);
  static constexpr size_t kMaxLatest = 4096;
  static constexpr uint64_t kRowsPerTarget = 1024;
  // How many intervals a producer may stay silent before its stream counts
  // as broken.
  static constexpr uint32_t kContinuityMultiplier = 3;
  // How often a registration is repeated before its lease runs out.
  static constexpr sensing::Duration kSensingRefreshPeriod = sensing::Duration::from_secs(30);
  // The smallest gap between two registrations forwarded for one producer
  // and interest: half the refresh period, at most 100 ms.
  static uint32_t reply_gap_nanos(sensing::Duration refresh_period);

  NodeSensing(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock, uint64_t own_node_id,
              sensing::Digest32 sensing_owner_root, bool owner_root_explicit,
              sensing::Duration sensing_refresh_period = kSensingRefreshPeriod);
  // How long holders keep this node's registrations.
  sensing::Duration sensing_refresh_period() const { return sensing_refresh_period_; }
  ~NodeSensing();

  // The receive branches; `peer` is never 0 here.
  void on_control(uint64_t peer, const std::vector<wire::SharedBytes>& events);
  void on_attestations(uint64_t peer, uint32_t stream_id, const std::vector<wire::SharedBytes>& events);
  // A failed peer's rows go; keys left without rows are withdrawn upstream.
  // Keys whose producer is the failed peer, or is reached only through it,
  // are marked lost until an attestation of theirs is accepted again. Each
  // call is one change signal.
  void on_peer_lost(uint64_t peer);
  // A peer-loss notice left `producer` without the route in use, or without
  // any: its keys are marked lost until an attestation of theirs is
  // accepted again; a change signal when that marked any.
  void on_producer_unreachable(uint64_t producer);

  // ---- the node's own interests ----
  // Registers `interest` with producer `target`, asking for `interval`, and
  // keeps it registered until removed: it is routed again every half
  // sensing refresh period and each holder keeps it one refresh period.
  // An owner root other than the node's sensing owner root is never sent
  // (each attempt is refused and retried). False when the registration
  // cannot be encoded, the interval is zero or longer than the refresh
  // period, or the lease is zero.
  bool install_interest(uint64_t target, const sensing::SensingInterest& interest, sensing::Duration interval,
                        sensing::Duration lease);
  // Keeps a registration of `interest` for the org audience `audience_digest`
  // at `holder`: re-sent every half refresh period, each time proven for the
  // holder and routed; an unproven one is retried sooner. False when the
  // schedule refuses it.
  bool install_audience_registration(uint64_t holder, const sensing::SensingInterest& interest,
                                     const sensing::Digest32& audience_digest, InstallMode mode);
  // Stops keeping the org audience registration of `interest` at `holder`:
  // its schedule entry and the node's own row of it go. Whoever gave the
  // audience up tells the holder.
  void remove_audience_registration(uint64_t holder, const sensing::SensingInterest& interest);
  // Stops the interest and tells the producer; false when none was installed.
  bool remove_interest(uint64_t target, const sensing::Digest32& interest_digest);

  // ---- the interest schedule ----
  // Most registrations the schedule keeps, and the audience queue's length
  // from which stale jobs are purged.
  static constexpr size_t kScheduleCapacity = 4096;
  static constexpr size_t kAudienceQueueSoftCap = 1024;
  // Schedules the registration under `key` to be sent again. True when the
  // schedule holds an entry for the key at this generation; false when it
  // is closed, holds a newer generation, or is full. Any thread.
  bool install_sensing_interest(const sensing::SensingInterestKey& key, uint64_t generation, sensing::Duration period,
                                InstallMode mode, std::optional<sensing::Instant> expiry);
  // Node shutdown: the schedule is emptied and closed for good, the
  // interest task woken and given `grace` to end before it is aborted.
  asio::awaitable<void> close_interest_schedule(std::chrono::nanoseconds grace);
  // The final release's form: closes and wakes, waits for nothing.
  void close_interest_schedule_now();
  // Cancels the key's schedule entry of `generation` unless that is still
  // the registration's current generation.
  void sensing_audience_filter(const sensing::SensingInterestKey& key, uint64_t generation);
  // A copy of the node's registration under `key`, with its own reference
  // to the shared data.
  std::optional<sensing::SensingRegistration> sensing_registration_get(const sensing::SensingInterestKey& key) const {
    return registrations_.get(key);
  }
  // ---- the route of registrations at remote holders ----
  // Records a registration (or its withdrawal) at `holder` in the node's
  // sensing state and decides what must reach the holder; nothing is sent
  // for a refusal. A registration without an audience proof goes out from
  // here when its holder is due; an audience-bound one is left to the
  // fan-out as the outcome's primary. `proof` may be null.
  SensingRouteOutcome sensing_route_local(bool remote, uint64_t holder, const SensingRouteRequest& request,
                                          const sensing::AudienceProof* proof, bool audience_lock_held);
  // Puts a routed outcome on the wire: its primary (audience-bound, through
  // the node's send queue) and a withdrawal to each node of its notify list.
  void sensing_fanout(const SensingRouteOutcome& outcome, const sensing::AudienceProof* proof);
  // Routes the registration once more; when the route refuses it, what the
  // node keeps for the key goes (its audience index entry, its queued
  // audience jobs and, unless still current, its schedule entry).
  std::optional<SensingRouteOutcome> sensing_local_delivery(
      const sensing::SensingInterestKey& key, std::shared_ptr<const sensing::SensingRegistrationData> data,
      sensing::Duration period, const sensing::AudienceProof* proof, bool audience_lock_held);
  // The audience index: the members admitted for each registration's org
  // audience.
  void admit_audience_member(const sensing::SensingInterestKey& key, uint64_t member);
  bool audience_member_admitted(const sensing::SensingInterestKey& key, uint64_t member) const;
  // Puts an admitted org audience job on the schedule's queue, due half the
  // refresh period from now.
  sensing::AudienceQueueOutcome refresh_sensing_audience(const sensing::OrgAudienceJob& job, bool skip_purge);
  size_t queued_audience_jobs() const;
  // When the queue falls due; none while nothing set it. For tests.
  std::optional<sensing::Instant> audience_queue_due() const;
  // Entries in the schedule; for tests and diagnostics.
  size_t scheduled_interests() const;
  std::optional<ScheduledInterest> scheduled_interest(const sensing::SensingInterestKey& key) const;
  // The registration key of one of the node's own interests at `target`.
  static sensing::SensingInterestKey own_interest_key(uint64_t target, const sensing::SensingInterest& interest);
  void set_delivery(std::function<void(const SensingReading&)> deliver);
  // Sees the bytes of every attestation this node signs (from = its own id)
  // or accepts (from = the peer it came from), as they are sent or were
  // received; for diagnostics and tests. Called with no sensing lock held.
  using AttestationTap = std::function<void(uint64_t from, std::span<const uint8_t> bytes)>;
  void set_attestation_tap(AttestationTap tap);

  // ---- the producer side ----
  // The node's sensor; without one the node serves no interest of its own.
  void set_provider(std::shared_ptr<sensing::SensingProvider> provider);

  // One pass of the sensing loop: row expiry, due samplings, refreshes of
  // the node's own interests. Answers when the next pass is due.
  sensing::Instant pass();
  static asio::awaitable<void> run(std::weak_ptr<MeshNode> node);
  // The heartbeat tick's sensing pass: rows and leases that ran out go
  // (keys left without rows are withdrawn upstream or stop being served),
  // and streams of the node's own interests silent past their window turn
  // broken. Never waits.
  void heartbeat_pass();

  const SensingNodeCounters& counters() const { return counters_; }
  // The node's org sensing: handles for org client bindings open here.
  NodeOrgSensing& org() { return *org_; }
  // Who may serve the org's adopted capabilities may have changed: the
  // org sensing settles them again (debounced). Runtime threads only.
  void refresh_org_sensing();
  // An audience row of `interest` on this node itself: its own sensor
  // serves the interest for the row, which lives `lease` unless attached
  // again. Runtime threads only.
  void attach_org_local(const sensing::SensingInterest& interest, sensing::Duration interval,
                        sensing::Duration lease);
  // The node's audience row (row kind 2) of a key served for the org:
  // filed or refreshed at `interval` (refused below the key's withdrawal
  // floor), or taken down without a message upstream (whoever gave up the
  // org's rows tells the producer). On a key of this node's own, its sensor
  // follows the key's rows. Runtime or caller threads; no other sensing
  // lock may be held.
  sensing::UpsertOutcome upsert_audience_row(const sensing::SensingRowKey& key, sensing::Duration interval,
                                             sensing::Duration lease, const sensing::Digest32& audience_root);
  // `tell_producer`: a key left without rows is withdrawn at its producer.
  // `forward_changed` false (a lost peer): a key whose smallest interval
  // changed keeps its relayed registration until its next refresh.
  void drop_audience_row(const sensing::SensingRowKey& key, bool tell_producer = false, bool forward_changed = true);
  // After a producer's withdrawal left the org rows of `key` with a new
  // smallest interval: the audience row takes it (bounded by the longest
  // period, refused below the key's floor) and, when this node is the
  // producer, its own sensor serves `interest` at the key's new smallest
  // interval; another producer is asked again, under this node's org
  // membership, at that interval. Answers whether the refresh was taken,
  // that interval and whether a registration went to the producer.
  struct AudienceRefresh {
    bool accepted = false;
    std::optional<sensing::Duration> smallest;
    bool registered = false;
  };
  AudienceRefresh refresh_audience_row(const sensing::SensingRowKey& key, sensing::Duration interval,
                                       const sensing::Digest32& audience_root,
                                       const std::optional<sensing::SensingInterest>& interest);
  // Keeps the continuity the node tracks for `key` through the heartbeat
  // pass's forgetting of keys without rows until `until` (a later hold of
  // the key extends it).
  void hold_key(const sensing::SensingRowKey& key, sensing::Instant until);
  // Sees every 0x0C02 and 0x0C03 event this node receives (from = the
  // sending peer), as received, before any check; for diagnostics and
  // tests. Called with no sensing lock held.
  // Tests only: runs `f` on the node's sensing table under its lock.
  void with_table_for_testing(const std::function<void(sensing::SensingTable&, sensing::Instant)>& f);
  using ReceiveTap =
      std::function<void(uint64_t from, uint16_t subprotocol, uint32_t stream_id, std::span<const uint8_t> bytes)>;
  void set_receive_tap(ReceiveTap tap);
  // The node's failure limiter, which the identity proof, the membership
  // codec and subnet admission share: failed certificate checks of
  // org-certified registrations count there, and a sender it blocks is not
  // heard here either.
  wire::SubscribeThrottle& limiter(MeshNode& node);
  // Live subscribers (peer rows) of a key; for tests and diagnostics.
  size_t live_peer_rows(const sensing::SensingRowKey& key) const;
  size_t served_interests() const;
  // The continuity of one of the node's own interests; none before its first
  // attestation or after it was removed.
  std::optional<sensing::ContinuityPhase> continuity_of(const sensing::SensingRowKey& key) const;
  // The continuity this node carries on for a key it relays to subscribers;
  // none before the key's first attestation. For tests and diagnostics.
  std::optional<sensing::ContinuityPhase> relayed_continuity_of(const sensing::SensingRowKey& key) const;
  uint64_t continuity_breaks() const { return continuity_breaks_.load(std::memory_order_relaxed); }
  // Whether the key is marked lost (its producer's path failed).
  bool key_lost(const sensing::SensingRowKey& key) const;
  // Bumped once per change of the node's sensing rows by a failed peer.
  uint64_t changes() const { return changes_.load(std::memory_order_relaxed); }
  // Whether a subscriber's pacing entry holds an attestation back; for
  // tests and diagnostics.
  bool pacing_pending(const sensing::SensingRowKey& key, uint64_t subscriber) const;
  // The same for the org audience of a key an org lease of this node asks for.
  bool audience_pacing_pending(const sensing::SensingRowKey& key) const;

 private:
  struct Send {
    uint64_t peer = 0;
    uint16_t subprotocol = 0;
    uint32_t stream_id = 0;
    std::vector<uint8_t> payload;
    // Through the node's send queue rather than a send of its own.
    bool pooled = false;
  };
  struct LocalInterest {
    uint64_t target = 0;
    sensing::SensingInterest interest;
    sensing::Duration interval;
    sensing::Duration lease;
  };
  struct OriginMark {
    uint64_t epoch = 0;
    uint64_t counter = 0;
  };
  // The latest asserted attestation of a key, as received or signed.
  struct Latest {
    std::vector<uint8_t> bytes;
    uint64_t epoch = 0;
    uint64_t sequence = 0;
    uint8_t verdict = 255;
    bool continuous = true;
  };
  // One subscriber's pacing of one key: nothing more of the same verdict
  // before `next_due`; `pending` says something was held back.
  struct Pace {
    sensing::Instant next_due;
    uint8_t last_verdict = 255;  // none delivered yet
    bool pending = false;
    bool delivered = false;
    uint64_t epoch = 0;
    uint64_t sequence = 0;
    // Audience entries only: the org commitment the lease's row is filed
    // under, which names the row in the org's route table.
    sensing::Digest32 audience_root{};
  };
  // An asserted attestation the org audience is to be served, with its
  // bytes and the continuity bit of the stream it came on.
  struct AudienceServe {
    sensing::SensingAttestation attestation;
    std::vector<uint8_t> bytes;
    bool continuous = true;
  };
  using PaceKey = std::pair<sensing::SensingRowKey, sensing::SensingTarget>;

  sensing::Instant now() const;
  void flush(std::vector<Send>& sends);
  // Starts proving this node's entity to `peer` unless it is proven or a
  // proof is under way; true when it is proven already. Runtime threads only.
  bool ensure_proven(MeshNode& node, uint64_t peer);
  void handle_routed(uint64_t peer, const sensing::SensingControlMessage& message, const sensing::Digest32& owner,
                     sensing::Instant now, std::vector<Send>& sends);
  // Checks an org-certified registration's certificate against the
  // installed org and files the sender's row under the org's audience.
  void handle_org_routed(MeshNode& node, uint64_t peer, const sensing::SensingControlMessage& message,
                         const identity::EntityId& sender, sensing::Instant now, std::vector<Send>& sends);
  // Files the sender's row and moves the registration one hop on; `org`
  // names the verified org of an org-certified registration.
  void apply_routed(uint64_t peer, const sensing::SensingControlMessage& message,
                    const sensing::SensingInterest& interest, const sensing::Digest32& row_owner,
                    const identity::OrgId* org, sensing::Instant now, std::vector<Send>& sends);
  bool org_still_installed(const identity::OrgId& org);
  // A member's org-certified registration for another producer: filed as a
  // row of the org's audience, served through this node's audience row,
  // and registered at the producer under this node's own membership. Passed
  // on as a plain registration it would claim the org's commitment without
  // a certificate, which the producer refuses.
  void apply_org_relay(uint64_t peer, const sensing::SensingControlMessage& message,
                       const sensing::SensingInterest& interest, const identity::OrgId& org,
                       const sensing::SensingRowKey& key, sensing::Duration lease, sensing::Instant now,
                       std::vector<Send>& sends);
  void tap_received(uint64_t peer, uint16_t subprotocol, uint32_t stream_id, const std::vector<wire::SharedBytes>& events);
  void handle_withdraw(uint64_t peer, const sensing::SensingControlMessage& message, sensing::Instant now,
                       std::vector<Send>& sends);
  using Tapped = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
  // A producer's withdrawal that the org's rows must follow, applied once
  // the sensing lock is released; `gone`: the key was left without live
  // rows, so its producer is told once the org had its say.
  struct OrgFloor {
    sensing::SensingRowKey key;
    sensing::Duration period;
    std::vector<uint8_t> bytes;
    bool gone = false;
  };
  // `audience` gathers the asserted attestations an org lease of this node
  // asked for, served to the org audience once the lock is released.
  void handle_attestation(uint64_t peer, bool continuous, const wire::SharedBytes& event,
                          std::vector<Send>& sends, std::vector<SensingReading>& readings, Tapped& tapped,
                          std::vector<OrgFloor>& org_floors, std::vector<AudienceServe>& audience);
  // Hands what pacing let through to the org audience; no sensing lock held.
  void serve_audience(const std::vector<AudienceServe>& audience);
  void tap(const Tapped& tapped);
  // With mu_ held: whether `subscriber` gets attestation `a` now; records it
  // as delivered or held back.
  bool pace_locked(const sensing::SensingRowKey& key, uint64_t subscriber, const sensing::SensingAttestation& a,
                   sensing::Instant now);
  // With mu_ held: whether the org audience of an org lease's row, which
  // asks for `interval`, gets `a` now; records it as delivered or held back.
  bool pace_audience_locked(const sensing::SensingRowKey& key, sensing::Duration interval,
                            const sensing::SensingAttestation& a, sensing::Instant now);
  bool pace_entry_locked(const PaceKey& id, sensing::Duration interval, const sensing::SensingAttestation& a,
                         sensing::Instant now, std::atomic<uint64_t>& paced);
  // With mu_ held: held-back attestations whose subscriber's interval has
  // passed go out (to the org audience through `audience`); entries whose
  // row is gone are dropped.
  // With mu_ held: the latest attestation of a key goes once to each target
  // that something was held back from and whose interval has passed (to the
  // org audience through `audience`).
  void redeliver_locked(sensing::Instant now, std::vector<Send>& sends, std::vector<AudienceServe>& audience);
  // Whether producer `x` is the failed peer or is reached only through it.
  // No sensing lock held.
  bool cut_off_by(MeshNode& node, uint64_t x, uint64_t failed) const;
  // Marks lost the keys of the producers in `origins` (ascending); with mu_
  // held.
  void mark_lost_locked(const std::vector<uint64_t>& origins, sensing::Instant now);
  // With mu_ held: `peer`, refused for its interval on a key of this
  // node's own, hears where the key stands: its latest reading, or, before
  // the key has one, the first the sensor gives for it (the node's own
  // interest in the key is registered at `floor` for that when nothing
  // samples it yet).
  void report_state_locked(const sensing::SensingRowKey& key, const sensing::SensingInterest& interest,
                           uint64_t peer, sensing::Duration floor, sensing::Instant now, std::vector<Send>& sends);
  // With mu_ held: whether the key has a reading to report; when not, its
  // first one is on its way (false when nothing can sample it).
  bool first_reading_locked(const sensing::SensingRowKey& key, const sensing::SensingInterest& interest,
                            sensing::Duration floor, sensing::Instant now);
  // The org's rows of keys of this node's own that the sensor's shortest
  // period took the node's audience row from: handed to the org with the
  // key's reading once there is one. No sensing lock held; runtime only.
  void settle_local_org_floors();
  // With mu_ held: the node's own registry follows the key's live rows.
  // `filed` names the row just filed for the key, the one declined when the
  // registry has no room for the key.
  void serve_locked(const sensing::SensingRowKey& key, const sensing::SensingInterest* interest,
                    sensing::Instant now, std::vector<Send>& sends,
                    std::optional<sensing::SensingTarget> filed = std::nullopt);
  // With mu_ held: what a change in the rows means for each key. With
  // `forward_changed` false (a lost peer's rows) a changed interval moves
  // only the key's own schedule; nothing goes upstream until the next
  // registration of the key.
  void settle_changes_locked(const sensing::RowChanges& changes, sensing::Instant now, std::vector<Send>& sends,
                             bool forward_changed = true);
  // A key whose smallest interval changed has its relayed continuity
  // window follow at once.
  void follow_interval_locked(const sensing::SensingRowKey& key, const sensing::IntervalChange& change);
  // `pooled`: the withdrawal goes through the node's send queue.
  void cancel_upstream_locked(const sensing::SensingRowKey& key, std::vector<Send>& sends, bool pooled = false);
  // Starts the interest task on the node's runtime unless it runs; with
  // sched_mu_ held. Before the node is started nothing is spawned: the
  // sensing loop starts it then.
  void ensure_sensing_interest_task_locked();
  void start_interest_task_if_needed();
  void notify_interest_task();
  static asio::awaitable<void> sensing_interest_task(std::weak_ptr<MeshNode> node, std::shared_ptr<Semaphore> wake);
  // The re-send of an audience-restricted registration: proven for its
  // holder's org audience, then routed and fanned out under the audience
  // and route locks.
  ResendOutcome resend_audience_registration(MeshNode& node, const sensing::SensingInterestKey& key,
                                             uint64_t generation, const sensing::SensingRegistration& reg);
  // One drained audience job installed again: the job to queue again, or
  // none when its registration moved on or its member is no longer admitted.
  std::optional<sensing::OrgAudienceJob> install_audience(const sensing::OrgAudienceJob& job);
  // One re-send of the registration under `key`; the task's only caller.
  asio::awaitable<ResendOutcome> resend_sensing_interest(MeshNode& node, sensing::SensingInterestKey key,
                                                         uint64_t generation);
  std::optional<std::vector<uint8_t>> registration_bytes(uint64_t target, const sensing::SensingInterest& interest,
                                                         sensing::Duration interval, sensing::Duration lease) const;

  // With mu_ held: what a key's continuity keeps follows its table period
  // (re-timed, or forgotten once the key has none).
  void retime_key_locked(const sensing::SensingRowKey& key, sensing::Instant now);
  // With mu_ held: what the node keeps for a key left without rows.
  void forget_key_locked(const sensing::SensingRowKey& key);
  // With mu_ held: the key's latest attestation goes, and so does one its
  // sensor is being read for.
  void drop_latest_locked(const sensing::SensingRowKey& key);

  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<const Clock> clock_;
  uint64_t self_;
  sensing::Digest32 owner_root_;
  bool owner_root_explicit_;
  sensing::Duration sensing_refresh_period_;
  SensingNodeCounters counters_;

  mutable std::mutex mu_;
  sensing::SensingTable table_{kRowsPerTarget};
  sensing::ContinuityRegistry registry_;
  sensing::AttestationFreshnessTable freshness_;
  sensing::AttestationEpoch epoch_;
  // Interests served by this node, with the row key they came under.
  std::unordered_map<sensing::Digest32, std::pair<sensing::SensingRowKey, sensing::SensingInterest>, sensing::KeyedHash>
      served_;
  // Interests of other producers relayed here: what to forward upstream.
  std::unordered_map<sensing::SensingRowKey, sensing::SensingControlMessage, sensing::KeyedHash> relayed_;
  // Admits one forwarded registration per (producer, interest) per gap.
  sensing::ReplyThrottle reply_throttle_;
  // The latest asserted attestation per key, as received, for new subscribers.
  std::unordered_map<sensing::SensingRowKey, Latest, sensing::KeyedHash> latest_;
  // The key of this node's own whose sensor the loop is reading, and whether
  // the key was forgotten meanwhile (its last row went): what the sensor
  // answers then was asked for by rows that are gone.
  struct Reading {
    sensing::SensingRowKey key;
    bool forgotten = false;
  };
  std::optional<Reading> reading_;
  std::unordered_map<PaceKey, Pace, sensing::KeyedHash> paces_;
  // Subscribers of keys of this node's own waiting for the key's first
  // reading (report_state_locked); sent with it by the next pass.
  std::unordered_map<sensing::SensingRowKey, std::vector<uint64_t>, sensing::KeyedHash> reports_;
  // Keys of this node's own whose audience row went below the sensor's
  // shortest period, with that period (settle_local_org_floors).
  std::unordered_map<sensing::SensingRowKey, sensing::Duration, sensing::KeyedHash> local_org_floors_;
  std::unordered_map<sensing::SensingRowKey, sensing::Instant, sensing::KeyedHash> lost_;
  // Keys whose tracked continuity outlives their rows, until the instant.
  std::unordered_map<sensing::SensingRowKey, sensing::Instant, sensing::KeyedHash> holds_;
  std::atomic<uint64_t> changes_{0};
  std::unordered_map<uint64_t, OriginMark> origin_marks_;
  // The node's own interests, one per producer they are registered with.
  std::unordered_map<sensing::SensingRowKey, LocalInterest, sensing::KeyedHash> local_;
  // The registrations this node keeps at remote holders, and when each is
  // next sent again. The schedule's mutex is never held with mu_.
  sensing::SensingRegistrationTable registrations_;
  std::atomic<uint64_t> next_generation_{0};
  // Keeps two routes of the node from interleaving; taken after the
  // audience lock and released before it.
  std::mutex sensing_route_lock_;
  std::mutex sensing_audience_lock_;
  mutable std::mutex audience_index_mu_;  // taken inside sched_mu_, never around it
  std::map<sensing::SensingInterestKey, std::set<uint64_t>> audience_index_;
  mutable std::mutex sched_mu_;
  SensingInterestSchedule schedule_{kScheduleCapacity, kAudienceQueueSoftCap};
  std::shared_ptr<Semaphore> interest_wake_ = std::make_shared<Semaphore>(0);
  JoinHandle interest_task_;
  std::shared_ptr<CancellationSource> interest_abort_ = std::make_shared<CancellationSource>();
  bool interest_task_stopped_ = false;
  std::shared_ptr<sensing::SensingProvider> provider_;
  // The consumer's view of each own interest's stream.
  sensing::ContinuityTracker tracker_;
  // The tracked continuity of each key with rows here: the stream id relays
  // carry on and the flag the org audience gets follow it, not the bit of
  // the stream one attestation happened to arrive on.
  sensing::ContinuityTracker row_tracker_;
  std::atomic<uint64_t> continuity_breaks_{0};
  // Sends asked for off the node's runtime, made by the next pass.
  std::vector<Send> outbox_;
  // Peers this node is proving its entity to, so they can check its
  // registrations and attestations.
  std::unordered_map<uint64_t, bool> proving_;
  std::function<void(const SensingReading&)> deliver_;
  std::shared_ptr<NodeOrgSensing> org_;
  AttestationTap tap_;
  ReceiveTap receive_tap_;
  // Set once a tap is installed: the receive path looks no further without one.
  std::atomic<bool> tapped_{false};
};

// The neighbour a sensing message for `target` goes to: the target itself
// when it is a direct peer, else the next hop of the node's best route to
// it, so that every node on the way files its rows and relays attestations
// back; the target when no route names a neighbour.
uint64_t sensing_next_hop(MeshNode& node, uint64_t target);

}  // namespace orv::mesh
