// Capability announcements of a mesh node: building, signing and
// self-indexing the node's own announcement under the announce lock, the
// throttled broadcast of it, and the receive side of subprotocol 0x0C00
// (admission, route learning, relay with the relayed-announcement store,
// indexing into the capability fold), with the local node queries over the
// fold.
//
// Locks, in order: the announce lock (an asynchronous one-permit semaphore,
// never held across a send), then the throttle mutex. The relay store and
// the seen cache have their own mutexes, taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "behavior/announcement.h"
#include "behavior/capability_filter.h"
#include "behavior/fold.h"
#include "common/channel.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "common/atomic_shared_ptr.h"
#include "mesh/duration.h"
#include "mesh/mesh_node.h"
#include "mesh/discovery/published_tools.h"
#include "mesh/discovery/relayed_copy.h"

namespace orv::org {
struct OrgAuthoritySlots;
}

namespace orv::mesh {

enum class AnnounceOutcome : uint8_t { Broadcast = 0, Deferred = 1, Stale = 2 };

// The lock-wait error's text, with the deadline in its short form.
std::string announce_lock_timeout_text(Duration deadline);

struct AnnounceRequest {
  Duration ttl = std::chrono::seconds(300);
  std::optional<behavior::CapabilitySet> capabilities;  // replaces the stored local set when present
  const std::function<void()>* callback = nullptr;
  bool sign = true;
  bool force = false;
};

// The node's current announcement as sent.
struct CurrentAnnouncement {
  std::string json;
  std::vector<std::vector<uint8_t>> companions;
  uint64_t registry_generation = 0;
};

// When a broadcast may start: at once the first time, when forced, for a
// newer service-registry generation than any broadcast so far, or a whole
// interval after the last one; every other run folds into one delayed
// broadcast.
class BroadcastThrottle {
 public:
  struct Decision {
    bool now = false;
    // Broadcast now: the mark to put back when nothing could be sent.
    std::optional<uint64_t> previous_last;
    uint64_t count = 0;
    // Deferred and newly scheduled: the task's token and delay.
    std::optional<uint64_t> token;
    uint64_t delay_ns = 0;
  };
  Decision decide(uint64_t now_ns, uint64_t generation, bool force, uint64_t interval_ns);
  // A delayed task with `token` starts its broadcast; false when a reset or
  // a newer schedule superseded it.
  bool begin_delayed(uint64_t token, uint64_t now_ns, std::optional<uint64_t>& previous_last, uint64_t& count);
  // Nothing could be sent: the mark goes back unless another broadcast or a
  // reset came in between.
  void restore(std::optional<uint64_t> previous_last, uint64_t count);
  void sent(uint64_t generation);
  void reset();
  void clear_pending();
  bool pending() const;

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> last_broadcast_;
  uint64_t schedule_token_ = 0;
  uint64_t broadcast_count_ = 0;
  uint64_t highest_broadcast_generation_ = 0;
  bool pending_ = false;
};

// Node id -> the latest signed announcement of that node seen by the relay
// step (hop count already raised). Node ids are free to mint, so it is
// capped: past the cap the least recently refreshed entry goes, counted.
class RelayedAnnouncementStore {
 public:
  using Entry = RelayedCopy;
  explicit RelayedAnnouncementStore(size_t capacity) : capacity_(capacity) {}
  // Stores the copy unless a higher-or-equal version is held; a kept
  // entry counts as refreshed either way.
  void offer(uint64_t node_id, Entry entry);
  std::optional<Entry> get(uint64_t node_id) const;
  // Unexpired entries of nodes other than `except`, at wall time `now_ns`.
  std::vector<std::string> due(uint64_t except, uint64_t now_ns) const;
  // Drops the node's copy: a failed node that comes back restarts its
  // versions, and an old higher one held here would shadow them.
  void forget(uint64_t node_id);
  size_t size() const;
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    Entry entry;
    std::list<uint64_t>::iterator order;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Slot> entries_;
  std::list<uint64_t> order_;  // least recently refreshed first
  std::atomic<uint64_t> evictions_{0};
};

// (node id, version, direct) of admitted announcements, for duplicate
// suppression; capped like the store, and swept by age.
class AnnouncementSeenCache {
 public:
  explicit AnnouncementSeenCache(size_t capacity) : capacity_(capacity) {}
  bool contains(uint64_t node_id, uint64_t version, bool direct) const;
  void insert(uint64_t node_id, uint64_t version, bool direct, uint64_t now_ns);
  // Removes entries accepted before `cutoff_ns`; how many.
  size_t sweep(uint64_t cutoff_ns);
  // Drops every entry of the node: a failed node that restarts numbers its
  // announcements from 1 again, which must not read as duplicates.
  void forget(uint64_t node_id);
  size_t size() const;
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    uint64_t node_id, version;
    bool direct;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct Slot {
    uint64_t at_ns;
    std::list<Key>::iterator order;
  };
  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Slot, KeyHash> entries_;
  std::list<Key> order_;  // oldest first
  std::atomic<uint64_t> evictions_{0};
};

struct AnnounceCounters {
  std::atomic<uint64_t> broadcasts{0};     // broadcasts started (immediate and delayed)
  std::atomic<uint64_t> deferred{0};
  std::atomic<uint64_t> too_large{0};      // announce runs refused for size
  std::atomic<uint64_t> admitted{0};
  std::atomic<uint64_t> refused{0};        // received events dropped by admission
  std::atomic<uint64_t> relays_spawned{0};
  std::atomic<uint64_t> lock_waits{0};     // announce runs that found the lock held
};

struct AnnounceSettings {
  size_t relayed_capacity = 4096;
  size_t seen_capacity = 65'536;
  Duration lock_deadline = std::chrono::seconds(30);
  // The largest announcement JSON one packet carries.
  size_t max_json = 0;
};

// Served services in the open audience gain their "orvrpc:" tag; those
// served to an org audience lose it from the broadcast set.
void add_service_tags(behavior::CapabilitySet& set, const ServiceTable& services);
// Removes the tags `drop` picks; the metadata stays.
void erase_tags_if(behavior::CapabilitySet& set, const std::function<bool(const behavior::Tag&)>& drop);
// The node's owner certificate while emission is on and it passes the
// checks its receivers make (validity, floors) at `now_secs`.
std::optional<behavior::OwnerCertBytes> current_owner_cert(const org::OrgAuthoritySlots& slots, uint64_t now_secs);
// The announcement (0x0C00) and then each org-scoped companion (0x0C04) to
// one peer, waiting for each send; failures are not reported.
asio::awaitable<void> push_announcement(std::shared_ptr<MeshNode> node, uint64_t peer, wire::SharedBytes json,
                                        const std::vector<std::vector<uint8_t>>& companions);

// The org-scoped companions of one announcement, and what each kind was
// sealed under: the authority when the owner-audience record was built,
// the grant audiences when at least one grant record was. Only what was
// used can make the stored companions stale.
struct AnnounceCompanions {
  AnnounceCompanions() = default;
  AnnounceCompanions(std::vector<std::vector<uint8_t>> f) : frames(std::move(f)) {}  // NOLINT: plain frames
  std::vector<std::vector<uint8_t>> frames;
  std::shared_ptr<const void> authority;
  std::shared_ptr<const void> grants;
};

class AnnouncementService : public AnnouncementSource,
                            public SubprotocolHandler,
                            public std::enable_shared_from_this<AnnouncementService> {
 public:
  AnnouncementService(std::weak_ptr<MeshNode> node, AnnounceSettings settings);

  // Runs announce() up to four times while it reports Stale; later runs are
  // forced and carry no capability set.
  asio::awaitable<MeshResult<AnnounceOutcome>> announce_with_retry(AnnounceRequest request);
  asio::awaitable<MeshResult<AnnounceOutcome>> announce(AnnounceRequest request);
  // The host's call: the set becomes the node's local set; ttl 300 s.
  asio::awaitable<MeshResult<AnnounceOutcome>> announce_capabilities(behavior::CapabilitySet set);
  // Heat tag text of a gauge: "heat:" + 16 hex digits + "=" + the rate
  // clamped into [0, 1] with two decimals.
  static std::string heat_tag_text(uint64_t key, double rate);

  // Re-announces the node every reannounce_interval (zero: every second;
  // never: not at all) with a lifetime of twice the larger of that and
  // reannounce_min_interval, at least 1 s. Ticks stay on start + n x period:
  // the ticks a slow pass overran run back to back after it. Ends on
  // shutdown. Its settings are copied in when it is spawned: it touches the
  // node only per tick.
  static asio::awaitable<void> reannounce_loop(std::weak_ptr<MeshNode> node, Duration period, Duration ttl,
                                               std::shared_ptr<std::atomic<bool>> flag, CancellationToken stop);
  static Duration reannounce_ttl(Duration interval, Duration min_interval);
  // One tick of that loop: the NAT sweep first when the node's public
  // address moved since its last announcement, then the re-announcement,
  // whose failure waits for the next tick.
  static asio::awaitable<void> reannounce_pass(std::shared_ptr<MeshNode> node, Duration ttl);
  // Whether the class in the last announcement may be stale: the address it
  // carried (none counts as moved) is not the node's current one. Never
  // while an operator override fixes both address and class, nor before the
  // node announced or knows an address.
  static bool needs_reclassification(bool override_active, const behavior::CapabilityAnnouncement* last,
                                     const std::optional<SocketAddr>& current);
  // The announcement the node built last, sent or waiting for the throttle.
  std::shared_ptr<const behavior::CapabilityAnnouncement> last_announcement() const;

  // The chain every re-announcement goes through: a lifetime, an optional
  // new local set, signed or not, never forced.
  asio::awaitable<MeshResult<AnnounceOutcome>> rebroadcast_announcement(
      Duration ttl, std::optional<behavior::CapabilitySet> capabilities = std::nullopt, bool sign = true);
  // After a service started serving: 300 s, signed.
  asio::awaitable<MeshResult<AnnounceOutcome>> announce_for_rpc();
  // Why the announcement the node would make now (its stored set, what it
  // serves and bridges, signed) could not be sent: too large for a packet,
  // as "N bytes of JSON, more than the M bytes one packet carries". None
  // when it fits.
  std::optional<std::string> too_large_now();
  // A detached re-announcement (after an org authority or a grant audience
  // was installed) that holds the node only weakly until it runs, and does
  // nothing once the node is shut down or gone. Its outcome is dropped.
  static void spawn_reannounce_task(Runtime& rt, std::weak_ptr<MeshNode> node);

  // The announcement trigger: every change of what the announcement depends
  // on bumps it, and the liveness loop re-announces once per settled burst.
  void bump_trigger() { trigger_.bump(); }
  // The liveness loop's receiver, subscribed at construction so that no
  // change made before the loop starts is missed.
  Channel<uint8_t> trigger_receiver() const { return trigger_rx_; }
  // Waits for trigger changes, lets a burst settle for `debounce`, then
  // re-announces once with `ttl` and refreshes the peers' liveness. Never
  // as the debounce switches it off.
  static asio::awaitable<void> liveness_loop(std::weak_ptr<MeshNode> node, Channel<uint8_t> trigger,
                                             Duration debounce, Duration ttl,
                                             std::shared_ptr<std::atomic<bool>> flag, CancellationToken stop);
  // The lifetime the liveness loop stamps: 300 s when the re-announce
  // interval is never, else the re-announce loop's.
  static Duration liveness_ttl(Duration interval, Duration min_interval);

  // The org-scoped companions of an announcement (the owner-audience
  // record, then one per grant audience), built from its version, the Unix
  // time and its lifetime in seconds by whoever knows the node's org
  // services; none until one is installed.
  using CompanionSource =
      std::function<AnnounceCompanions(uint64_t version, uint64_t now_secs, uint64_t ttl_secs)>;
  void set_companion_source(CompanionSource source);

  // Capabilities another component of the node contributes to every
  // announcement and to the node's own index entry (the tools the node
  // bridges): merged over the stored local set each time, so a host's new
  // local set never drops them and their withdrawal needs no edit of it.
  using ExtraCapabilitySource = std::function<behavior::CapabilitySet()>;
  void set_extra_capability_source(ExtraCapabilitySource source);

  // Heat gauges: each edits the "heat:" tag of its key in a copy of the
  // local set and announces the copy. Gauge operations run one at a time,
  // so two cannot overwrite each other's edit.
  asio::awaitable<MeshResult<void>> resource_gauge_announce(uint64_t key, double rate);
  asio::awaitable<MeshResult<void>> resource_gauge_clear(uint64_t key);
  // A rate that is absent clears its key; a non-finite one is skipped. An
  // empty list announces nothing.
  asio::awaitable<MeshResult<void>> resource_gauge_announce_batch(
      std::vector<std::pair<uint64_t, std::optional<double>>> entries);

  // Chains this node holds a copy of: "causal:" + the origin hash as 16
  // hex digits + ":" + n joins the local set and is announced; withdrawing
  // drops every tag of that origin. Serialized with the heat gauges.
  static std::string chain_tag_text(uint64_t origin_hash, uint64_t n);
  asio::awaitable<MeshResult<void>> announce_chain(uint64_t origin_hash, uint64_t n);
  asio::awaitable<MeshResult<void>> withdraw_chain(uint64_t origin_hash);

  // The stored announcement as sent, while the state it was built under
  // holds: nothing once a service left or narrowed its audience, or the
  // authority or grant audience its companions were sealed under was
  // replaced. An announcement built before the node's owner certificate
  // changed (a new one, or one that expired or was revoked) is first
  // refreshed: re-stamped with a new version and the current certificate,
  // re-signed, indexed, stored without companions. At most 16 attempts; the
  // callback runs in each that reaches it.
  std::optional<CurrentAnnouncement> current_announcement(const std::function<void()>* callback);
  std::optional<OwnAnnouncement> current(uint64_t now_secs) override;

  // 0x0C00 events from a session peer.
  void on_packet(uint64_t peer, const wire::PacketHeader& header,
                 const std::vector<wire::SharedBytes>& events) override;
  // One announcement event; whether it was admitted.
  bool receive_one(uint64_t sender, std::string_view json);
  // The entity a session peer's signed announcement named (direct, checked
  // against its node id); the island branch checks records against it when
  // the peer proved no entity.
  std::optional<identity::EntityId> bound_entity(uint64_t sender);
  enum class EntityBinding : uint8_t { NewlyBound, AlreadyBound, BoundToAnother };
  // Binds a session peer to the entity of its first direct signed
  // announcement; a peer already bound, by an announcement or by an
  // identity proof, to another entity is refused. Takes the node's
  // registration lock, as the identity proof's binding does, so the two
  // cannot bind one peer to two entities.
  EntityBinding bind_peer_entity(uint64_t sender, const identity::EntityId& entity);
  // Indexes an announcement as if received and admitted, without relaying
  // it (hosts staging placement candidates).
  void index_announcement(behavior::CapabilityAnnouncement a, bool is_signed) {
    index(std::move(a), 0, is_signed);
  }

  behavior::CapabilitySet local_capability_set() const;
  // The node's own published tools: each announcement from the next on
  // lists them.
  PublishedTools& published_tools() { return published_tools_; }
  // This node's own index entry rebuilt from the stored local set plus one
  // "orvrpc:" tag per served service, whatever its audience; signed, takes
  // a version, sends nothing (served_capabilities.cpp).
  void index_served_services();
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  BroadcastThrottle& throttle() { return throttle_; }
  RelayedAnnouncementStore& relayed() { return relayed_; }
  AnnouncementSeenCache& seen() { return seen_; }
  // For a peer declared failed: forgets what was seen of it and the copy
  // held for relaying (a restarted peer numbers its announcements from 1
  // again), and keeps the newest of its announcements it withdraws. A copy
  // of that one relayed back later, as another peer's catch-up sends every
  // copy it holds, would otherwise put the dead node back into the fold for
  // the rest of its lifetime: relayed copies no newer are refused until the
  // node speaks for itself again or that lifetime runs out. Returns the
  // copy it forgot.
  std::optional<RelayedCopy> withdraw_peer(uint64_t peer);
  // The peer was heard again on the session that outlived its failure:
  // relayed copies are admitted again, and the copy withdrawn is held for
  // relaying again unless a newer one came meanwhile.
  void give_back_peer(uint64_t peer, std::optional<RelayedCopy> copy);
  const AnnounceCounters& counters() const { return counters_; }
  Semaphore& announce_lock_for_testing() { return announce_lock_; }
  void set_lock_deadline_for_testing(Duration d) { settings_.lock_deadline = d; }

  // Local queries over the capability fold; ties and order by node id.
  std::vector<uint64_t> find_nodes(const behavior::CapabilityFilter& filter) const;
  std::vector<uint64_t> find_nodes_scoped(const behavior::CapabilityFilter& filter,
                                          const behavior::ScopeFilter& scope) const;
  // None when no node scores above 0.
  std::optional<uint64_t> find_best_node(const behavior::CapabilityRequirement& requirement) const;
  std::optional<uint64_t> find_best_node_scoped(const behavior::CapabilityRequirement& requirement,
                                 const behavior::ScopeFilter& scope) const;
  // The verified-ownership projection of one node: a record per capability
  // entry the fold holds for it. A record whose owner certificate verified
  // names the announcing entity and its owner org; any other names nothing.
  struct OwnershipRecord {
    identity::EntityId entity;
    identity::OrgId owner_org;
    bool verified = false;
  };
  std::vector<OwnershipRecord> ownership_of(uint64_t node_id) const;

 private:
  asio::awaitable<std::optional<SemaphorePermit>> take_announce_lock();
  void self_index(const behavior::CapabilityAnnouncement& a);
  // The announcement of `set` with what every announcement adds to it (the
  // tools published and bridged, the services served, the NAT class).
  behavior::CapabilityAnnouncement compose(MeshNode& node, behavior::CapabilitySet set, uint64_t ttl_secs,
                                           uint64_t cert_secs, uint64_t version, bool sign);
  void index(behavior::CapabilityAnnouncement a, uint64_t sender, bool is_signed);
  void learn_and_relay(const behavior::CapabilityAnnouncement& a, uint64_t sender, bool is_signed);
  friend asio::awaitable<void> push_announcement(std::shared_ptr<MeshNode>, uint64_t, wire::SharedBytes,
                                                 const std::vector<std::vector<uint8_t>>&);
  // Every send of announcements goes through here.
  static asio::awaitable<void> send_announcement(std::shared_ptr<MeshNode> node, uint64_t peer,
                                                 uint16_t subprotocol, wire::SharedBytes payload);
  static asio::awaitable<void> push_to_all(std::shared_ptr<MeshNode> node, CurrentAnnouncement current);
  static asio::awaitable<void> relay_task(std::weak_ptr<MeshNode> node, std::string json, uint64_t announced,
                                          uint64_t sender);
  static asio::awaitable<void> delayed_broadcast(std::weak_ptr<AnnouncementService> self, uint64_t delay_ns,
                                                 uint64_t token, CancellationToken stop);
  void spawn_delayed_broadcast(uint64_t delay_ns, uint64_t token);
  // One search of the capability fold under its locks: the candidates
  // (entries the filter's index query, minimums and scope admit) and, when
  // a requirement is given, each candidate's tag set for scoring.
  struct Search {
    std::vector<uint64_t> candidates;
    std::vector<std::pair<uint64_t, std::shared_ptr<const behavior::CapabilityView>>> views;
  };
  Search search(const behavior::CapabilityFilter& filter, const behavior::ScopeFilter* scope,
                const behavior::CapabilityRequirement* requirement) const;
  std::optional<uint64_t> best_of(const Search& found, const behavior::CapabilityRequirement& requirement) const;

  struct Slot {
    behavior::CapabilityAnnouncement announcement;
    std::vector<std::vector<uint8_t>> companions;
    uint64_t registry_generation = 0;
    // The authority and grant audience the companions were sealed under
    // (compared by identity), or null.
    std::shared_ptr<const void> authority;
    std::shared_ptr<const void> grants;
  };
  // Stores a re-stamped copy of `slot` carrying `cert` (caller holds the
  // announce lock).
  void refresh_slot(MeshNode& node, const Slot& slot, const std::optional<behavior::OwnerCertBytes>& cert);

  std::weak_ptr<MeshNode> node_;
  AnnounceSettings settings_;
  Semaphore announce_lock_{1};
  std::mutex own_entry_mu_;  // see announce(); never held across a wait
  mutable std::shared_mutex local_mu_;
  std::optional<behavior::CapabilitySet> local_set_;
  std::atomic<uint64_t> version_{0};
  AtomicSharedPtr<const Slot> current_;
  BroadcastThrottle throttle_;
  PublishedTools published_tools_;
  RelayedAnnouncementStore relayed_;
  AnnouncementSeenCache seen_;
  std::mutex binding_mu_;
  std::unordered_map<uint64_t, identity::EntityId> bound_entities_;
  struct Withdrawn {
    uint64_t timestamp_ns = 0;  // of the newest announcement withdrawn
    uint64_t expires_ns = 0;    // when its lifetime runs out (wall clock)
  };
  std::mutex withdrawn_mu_;
  std::unordered_map<uint64_t, Withdrawn> withdrawn_;
  // Whether `a`, which passed its checks, may enter after a withdrawal of
  // its node; one that may ends the withdrawal.
  bool admits_after_withdrawal(const behavior::CapabilityAnnouncement& a, bool direct);
  AnnounceCounters counters_;
  asio::awaitable<MeshResult<void>> edit_chain_tag(uint64_t origin_hash, std::optional<uint64_t> n);
  asio::awaitable<MeshResult<void>> edit_heat(std::vector<std::pair<uint64_t, std::optional<double>>> entries);

  std::mutex companion_mu_;
  CompanionSource companion_source_;
  ExtraCapabilitySource extra_source_;  // under companion_mu_
  void merge_extra_capabilities(behavior::CapabilitySet& set);
  behavior::Revision trigger_;
  Channel<uint8_t> trigger_rx_ = trigger_.subscribe();
  Semaphore gauge_lock_{1};
};

}  // namespace orv::mesh
