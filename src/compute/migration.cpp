#include "compute/migration.h"

#include <algorithm>
#include <cstring>

#include "common/hash.h"
#include "compute/daemon_runtime.h"

namespace orv::compute {

namespace {

using SteadyClock = std::chrono::steady_clock;
using K = OrchestratorError::Kind;

OrchestratorError err(K kind, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
  OrchestratorError e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  e.c = c;
  return e;
}
OrchestratorError state_failed(std::string text) {
  OrchestratorError e;
  e.kind = K::StateFailed;
  e.text = std::move(text);
  return e;
}
OrchestratorError wrong_peer(uint64_t origin, uint64_t from, uint64_t expected) {
  return err(K::WrongPeer, origin, from, expected);
}
MigrationFailureReason reason_state(std::string text) {
  MigrationFailureReason r;
  r.kind = MigrationFailureReason::Kind::StateFailed;
  r.text = std::move(text);
  return r;
}

// Appends one encoded message for `to`; false (with the error kept) when it
// does not encode.
bool put(mesh::MigrationOutgoing& out, uint64_t to, const MigrationMessage& m, OrchestratorError* error) {
  auto bytes = encode_migration_message(m);
  if (!bytes) {
    if (error) *error = bytes.error();
    return false;
  }
  out.emplace_back(to, std::move(*bytes));
  return true;
}

Result<mesh::MigrationOutgoing, OrchestratorError> one(uint64_t to, const MigrationMessage& m) {
  mesh::MigrationOutgoing out;
  OrchestratorError e;
  if (!put(out, to, m, &e)) return std::unexpected(e);
  return out;
}

uint64_t ms_since(SteadyClock::time_point t) {
  auto d = SteadyClock::now() - t;
  return d.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What one buffered event costs inside a BufferedEvents message.
constexpr size_t kEventOverhead = 44;
constexpr size_t kBufferedHeader = 13;
// A BufferedEvents message stays within one stream event.
constexpr size_t kMaxBatchBytes = 8000;
constexpr int64_t kSweepEveryNs = 10'000'000'000;

}  // namespace

bool OrchestratorAuthorization::permits(uint64_t node) const {
  switch (mode) {
    case Mode::RefuseAll: return false;
    case Mode::AcceptAny: return true;
    case Mode::AllowList: return std::find(allow.begin(), allow.end(), node) != allow.end();
  }
  return false;
}

std::string_view phase_title(MigrationPhase p) noexcept {
  switch (p) {
    case MigrationPhase::Snapshot: return "Snapshot";
    case MigrationPhase::Transfer: return "Transfer";
    case MigrationPhase::Restore: return "Restore";
    case MigrationPhase::Replay: return "Replay";
    case MigrationPhase::Cutover: return "Cutover";
    case MigrationPhase::Complete: return "Complete";
  }
  return "Snapshot";
}

std::string migration_status_json(const std::vector<MigrationStatus>& list) {
  auto opt = [](const auto& v) { return v ? std::to_string(uint64_t(*v)) : std::string("null"); };
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    if (i) out += ",";
    out += "{\"daemon_origin\":" + std::to_string(s.daemon_origin) + ",\"phase\":\"" +
           std::string(phase_title(s.phase)) + "\",\"elapsed_ms\":" + std::to_string(s.elapsed_ms) +
           ",\"source_node\":" + std::to_string(s.source_node) + ",\"target_node\":" +
           std::to_string(s.target_node) + ",\"age_in_phase_ms\":" + std::to_string(s.age_in_phase_ms) +
           ",\"snapshot_bytes\":" + opt(s.snapshot_bytes) + ",\"retries\":" + std::to_string(s.retries) +
           ",\"progress_pct\":" + opt(s.progress_pct) + ",\"buffered_events\":" +
           std::to_string(s.buffered_events) + "}";
  }
  return out + "]";
}

struct MigrationSubprotocolHandler::Record {
  std::mutex mu;
  uint64_t origin = 0, source = 0, target = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  SteadyClock::time_point started, entered;
  CausalLink source_head, target_head;
  uint64_t target_head_seq = 0;
  std::optional<uint64_t> snapshot_bytes;
  bool first_chunk = false;
  uint32_t chunks_seen = 0, total_chunks = 0;
  uint32_t retries = 0;
  uint64_t serial = 0;
  void enter(MigrationPhase p) {
    phase = p;
    entered = SteadyClock::now();
  }
};

struct MigrationSubprotocolHandler::SourceEntry {
  std::mutex mu;
  uint64_t origin = 0, target = 0, orchestrator = 0, through_seq = 0;
  uint64_t processed_at_snapshot = 0;
  std::vector<std::pair<uint64_t, CausalEvent>> buffer;  // (processed count, event)
  uint64_t buffered_bytes = 0;
  MigrationPhase phase = MigrationPhase::Snapshot;
  SteadyClock::time_point created = SteadyClock::now();
  // From the cutover until the target says it took the daemon up: the
  // daemon as it left this node, to run here again should the target go
  // before that.
  std::shared_ptr<DaemonRegistry::Cell> handed_over;
};

struct MigrationSubprotocolHandler::TargetEntry {
  std::mutex mu;
  uint64_t origin = 0, source = 0, principal = 0, last_replayed = 0;
  // The snapshot this copy was restored from: only that one, sent again,
  // finds the restore done.
  uint64_t snapshot_seq = 0;
  std::array<uint8_t, 32> snapshot_digest{};
  std::map<uint64_t, CausalEvent> buffer;
  uint64_t buffered_bytes = 0;
  MigrationPhase phase = MigrationPhase::Restore;
  // The source's cutover batch is in: nothing more comes from it.
  bool cutover_batch = false;
  // ActivateTarget came before that batch.
  bool activation_pending = false;
  SteadyClock::time_point created = SteadyClock::now();
};

MigrationSubprotocolHandler::MigrationSubprotocolHandler(uint64_t node_id, std::shared_ptr<DaemonRegistry> registry,
                                                         std::shared_ptr<OriginFactoryTable> factories,
                                                         std::shared_ptr<SnapshotReassembler> reassembler,
                                                         OrchestratorAuthorization authorization, MigrationHooks hooks,
                                                         MigrationLimits limits)
    : node_id_(node_id),
      registry_(std::move(registry)),
      factories_(std::move(factories)),
      reassembler_(std::move(reassembler)),
      authorization_(std::move(authorization)),
      hooks_(std::move(hooks)),
      limits_(limits) {}

MigrationSubprotocolHandler::~MigrationSubprotocolHandler() = default;

std::shared_ptr<MigrationSubprotocolHandler::Record> MigrationSubprotocolHandler::record(uint64_t origin) const {
  std::lock_guard lock(records_mu_);
  auto it = records_.find(origin);
  return it == records_.end() ? nullptr : it->second;
}
std::shared_ptr<MigrationSubprotocolHandler::SourceEntry> MigrationSubprotocolHandler::source_entry(
    uint64_t origin) const {
  std::lock_guard lock(source_mu_);
  auto it = sources_.find(origin);
  return it == sources_.end() ? nullptr : it->second;
}
std::shared_ptr<MigrationSubprotocolHandler::TargetEntry> MigrationSubprotocolHandler::target_entry(
    uint64_t origin) const {
  std::lock_guard lock(target_mu_);
  auto it = targets_.find(origin);
  return it == targets_.end() ? nullptr : it->second;
}
std::optional<MigrationSubprotocolHandler::Activation> MigrationSubprotocolHandler::activation(uint64_t origin) const {
  std::lock_guard lock(target_mu_);
  auto it = activations_.find(origin);
  if (it == activations_.end()) return std::nullopt;
  return it->second;
}

void MigrationSubprotocolHandler::record_outcome(uint64_t origin, MigrationOutcome outcome) {
  if (hooks_.record_outcome) hooks_.record_outcome(origin, outcome);
}

// ---------------------------------------------------------------- source

bool MigrationSubprotocolHandler::party_to_outgoing(uint64_t origin, uint64_t node) const {
  std::shared_ptr<SourceEntry> entry;
  {
    std::lock_guard lock(source_mu_);
    if (auto it = snapshotting_.find(origin); it != snapshotting_.end()) {
      if (it->second.first == node || it->second.second == node) return true;
    }
    if (auto it = sources_.find(origin); it != sources_.end()) entry = it->second;
  }
  return entry && (entry->target == node || entry->orchestrator == node);
}

Result<StateSnapshot, OrchestratorError> MigrationSubprotocolHandler::snapshot_daemon(
    uint64_t origin, uint64_t target, uint64_t orchestrator, std::shared_ptr<const identity::EntityKeypair>* keypair) {
  if (!registry_->get(origin)) return std::unexpected(err(K::DaemonNotFound, origin));
  {
    std::lock_guard lock(source_mu_);
    if (sources_.count(origin) || snapshotting_.count(origin)) return std::unexpected(err(K::AlreadyMigrating, origin));
    snapshotting_.emplace(origin, std::make_pair(target, orchestrator));
  }
  {
    // Moving on from here, the daemon is this node's to hand over: the
    // node it once came from has no say in it any more.
    std::lock_guard lock(target_mu_);
    activations_.erase(origin);
  }
  struct Leave {
    MigrationSubprotocolHandler* h;
    uint64_t o;
    ~Leave() {
      std::lock_guard lock(h->source_mu_);
      h->snapshotting_.erase(o);
    }
  } leave{this, origin};
  // The entry is made under the daemon's lock, together with the snapshot:
  // every event processed later is one the snapshot does not hold.
  auto snap = take_snapshot(*registry_, origin, [&](const DaemonHost& host, const StateSnapshot& s) {
    auto entry = std::make_shared<SourceEntry>();
    entry->origin = origin;
    entry->target = target;
    entry->orchestrator = orchestrator;
    entry->through_seq = s.through_seq;
    entry->processed_at_snapshot = host.processed;
    if (keypair) *keypair = host.keypair;
    std::lock_guard lock(source_mu_);
    sources_[origin] = std::move(entry);
  });
  if (!snap) return std::unexpected(state_failed(snap.error().display()));
  if (!*snap) return std::unexpected(state_failed("daemon is stateless or snapshot failed"));
  return std::move(**snap);
}

std::optional<std::string> MigrationSubprotocolHandler::seal_identity_for(
    StateSnapshot& snap, const std::shared_ptr<const identity::EntityKeypair>& keypair, uint64_t origin,
    uint64_t target, bool required) const {
  if (snap.envelope) return std::nullopt;
  auto target_key = hooks_.peer_static_key ? hooks_.peer_static_key(target) : std::nullopt;
  if (!target_key) {
    if (!required) return std::nullopt;
    return "identity transport requested but peer X25519 static for " + hex_u64(target) +
           " is unknown (e.g. NKpsk0-responder side) \xE2\x80\x94 cannot seal envelope; use `transport_identity: "
           "false` to proceed unsealed";
  }
  if (!keypair) {
    if (!required) return std::nullopt;
    return "identity transport requested but daemon " + hex_u64(origin) + " has no local keypair to seal with";
  }
  // The envelope attests the chain position it travels with.
  auto sealed = identity::seal_identity(*keypair, *target_key, snap.head_link.bytes());
  if (!sealed) {
    return "identity envelope seal failed for daemon " + hex_u64(origin) + ": " + sealed.error().to_string();
  }
  snap.envelope = std::move(*sealed);
  return std::nullopt;
}

void MigrationSubprotocolHandler::source_abort(uint64_t origin) {
  std::shared_ptr<SourceEntry> entry;
  {
    std::lock_guard lock(source_mu_);
    auto it = sources_.find(origin);
    if (it == sources_.end()) return;
    entry = it->second;
  }
  {
    // A daemon handed over ends only with the target's word or its loss.
    std::lock_guard lock(entry->mu);
    if (entry->phase == MigrationPhase::Cutover) return;
  }
  source_abort(origin, entry.get());
}

bool MigrationSubprotocolHandler::release_handed_over(uint64_t origin, uint64_t target) {
  auto entry = source_entry(origin);
  if (!entry || entry->target != target) return false;
  {
    std::lock_guard lock(entry->mu);
    if (entry->phase != MigrationPhase::Cutover) return false;
  }
  source_abort(origin, entry.get());
  factories_->remove(origin);
  return true;
}

mesh::MigrationOutgoing MigrationSubprotocolHandler::take_back(const std::shared_ptr<SourceEntry>& entry,
                                                               const MigrationFailureReason& why, uint64_t from) {
  std::shared_ptr<DaemonRegistry::Cell> cell;
  {
    std::lock_guard lock(entry->mu);
    if (entry->phase != MigrationPhase::Cutover) return {};
    cell = std::move(entry->handed_over);
  }
  {
    std::lock_guard lock(source_mu_);
    auto it = sources_.find(entry->origin);
    if (it == sources_.end() || it->second != entry) return {};
    sources_.erase(it);
  }
  // The daemon serves here again with everything it had served, and its
  // subscriptions are made again. (One spawned here meanwhile stays.)
  if (cell && registry_->reinstate(cell) && hooks_.rebind_replay) hooks_.rebind_replay(entry->origin);
  // The target drops its copy, taken up or not, when it hears of it: the
  // source decides where the daemon runs.
  mesh::MigrationOutgoing out;
  const MigrationFailed failed{entry->origin, why};
  if (entry->target != from && entry->target != node_id_) put(out, entry->target, failed, nullptr);
  if (entry->orchestrator != entry->target && entry->orchestrator != from && entry->orchestrator != node_id_) {
    put(out, entry->orchestrator, failed, nullptr);
  }
  return out;
}

void MigrationSubprotocolHandler::source_abort(uint64_t origin, const SourceEntry* seen) {
  std::lock_guard lock(source_mu_);
  if (auto it = sources_.find(origin); it != sources_.end() && it->second.get() == seen) sources_.erase(it);
}

bool MigrationSubprotocolHandler::keeps_handed_over(uint64_t origin) const {
  auto entry = source_entry(origin);
  if (!entry) return false;
  std::lock_guard lock(entry->mu);
  return entry->phase == MigrationPhase::Cutover;
}

bool MigrationSubprotocolHandler::refuses_delivery(uint64_t origin) const {
  if (has_target_entry(origin)) return true;
  auto entry = source_entry(origin);
  if (!entry) return false;
  std::lock_guard lock(entry->mu);
  return entry->phase == MigrationPhase::Cutover;
}

mesh::MigrationOutgoing MigrationSubprotocolHandler::on_processed(uint64_t origin, const CausalEvent& event,
                                                                  uint64_t processed) {
  auto entry = source_entry(origin);
  if (!entry) return {};
  std::string why;
  uint64_t orchestrator = 0, target = 0;
  {
    std::lock_guard lock(entry->mu);
    if (entry->phase != MigrationPhase::Snapshot || processed <= entry->processed_at_snapshot) return {};
    const uint64_t bytes = entry->buffered_bytes + event.payload.size();
    if (event.payload.size() > kMaxBufferedEventPayload) {
      why = "buffered event payload " + std::to_string(event.payload.size()) + " exceeds per-event cap " +
            std::to_string(kMaxBufferedEventPayload);
    } else if (entry->buffer.size() >= limits_.max_buffered_events || bytes > limits_.max_buffered_bytes) {
      why = "source " + err(K::BufferFull, entry->buffer.size(), entry->buffered_bytes).display();
    } else {
      entry->buffer.emplace_back(processed, event);
      entry->buffered_bytes = bytes;
      return {};
    }
    orchestrator = entry->orchestrator;
    target = entry->target;
  }
  // The event itself was served here; the migration cannot carry it, so the
  // migration ends and the daemon stays.
  source_abort(origin);
  mesh::MigrationOutgoing out;
  MigrationFailed failed{origin, reason_state(why)};
  put(out, orchestrator, failed, nullptr);
  if (target != orchestrator) put(out, target, failed, nullptr);
  return out;
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_take_snapshot(const TakeSnapshot& m, uint64_t from) {
  if (from != node_id_ && !authorization_.permits(from)) {
    return one(from, MigrationFailed{m.daemon_origin, reason_state("migration refused: node " + hex_u64(from) +
                                                                   " is not an authorized orchestrator for this node")});
  }
  std::shared_ptr<const identity::EntityKeypair> keypair;
  auto snap = snapshot_daemon(m.daemon_origin, m.target_node, from, &keypair);
  // The asking orchestrator hears of every refusal: it would wait otherwise.
  // But not of a daemon already migrating when it takes part in that
  // migration (its target, say): a failure names only the daemon, so it
  // would end its role in the migration under way, and the daemon, handed
  // to a target that dropped it, would be lost.
  if (!snap) {
    if (snap.error().kind == K::AlreadyMigrating && party_to_outgoing(m.daemon_origin, from)) return mesh::MigrationOutgoing{};
    return one(from, MigrationFailed{m.daemon_origin, reason_state(snap.error().display())});
  }
  // With identity transport on this node the daemon's keypair goes sealed
  // to a target whose static key is known, and unsealed otherwise.
  if (hooks_.unseal_snapshot) {
    if (auto bad = seal_identity_for(*snap, keypair, m.daemon_origin, m.target_node, false)) {
      source_abort(m.daemon_origin);
      return one(from, MigrationFailed{m.daemon_origin,
                                       reason_state("identity envelope seal failed: " + state_failed(*bad).display())});
    }
  }
  auto bytes = snap->try_to_bytes();
  if (!bytes) {
    source_abort(m.daemon_origin);
    return one(from, MigrationFailed{m.daemon_origin, reason_state("snapshot serialization failed: " +
                                                                   bytes.error().display())});
  }
  auto chunks = chunk_snapshot_bytes(*bytes, m.daemon_origin, snap->through_seq);
  if (!chunks) {
    source_abort(m.daemon_origin);
    return one(from, MigrationFailed{m.daemon_origin, reason_state(chunks.error().display())});
  }
  mesh::MigrationOutgoing out;
  OrchestratorError e;
  for (auto& c : *chunks)
    if (!put(out, from, c, &e)) return std::unexpected(e);
  return out;
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_cutover_notify(const CutoverNotify& m,
                                                                                uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  auto entry = source_entry(origin);
  if (!entry) {
    mesh::MigrationOutgoing out;
    if (registry_->get(origin)) {
      // The migration ended here (it failed, or the orchestrator was lost
      // while the snapshot travelled) and the daemon serves on: a cutover
      // now would take it up on the target from the snapshot alone, beside
      // this copy, so the migration fails instead.
      const MigrationFailed failed{origin, reason_state("cutover refused: the migration ended at the source, "
                                                        "which serves the daemon on")};
      put(out, from, failed, nullptr);
      if (m.target_node != from && m.target_node != node_id_) put(out, m.target_node, failed, nullptr);
      return out;
    }
    // Nothing held: the orchestrator still learns the cutover is done.
    put(out, m.target_node, BufferedEvents{origin, {}}, nullptr);
    put(out, from, CleanupComplete{origin}, nullptr);
    return out;
  }
  if (entry->orchestrator != from) return std::unexpected(wrong_peer(origin, from, entry->orchestrator));
  // The cutover batch goes straight to the target, and the target takes the
  // daemon up only once it is in. Without a session to the target it could
  // not go: the daemon, let go of here, would run on neither node. The move
  // fails instead, and the daemon serves on here.
  if (m.target_node != node_id_ && hooks_.reaches && !hooks_.reaches(m.target_node)) {
    bool before_handover;
    {
      std::lock_guard lock(entry->mu);
      before_handover = entry->phase != MigrationPhase::Cutover;
    }
    if (before_handover) {
      source_abort(origin, entry.get());
      mesh::MigrationOutgoing out;
      put(out, from,
          MigrationFailed{origin, reason_state("cutover refused: the source has no session to the target " +
                                               hex_u64(m.target_node))},
          nullptr);
      return out;
    }
  }
  std::vector<std::pair<uint64_t, CausalEvent>> taken;
  uint64_t through = 0, processed_at = 0;
  {
    // Under the daemon's lock no event is between being processed and
    // being buffered; from here on the source refuses the daemon's events.
    auto cell = registry_->get(origin);
    std::unique_lock<std::mutex> host_lock;
    if (cell) host_lock = std::unique_lock<std::mutex>(cell->mu);
    std::lock_guard lock(entry->mu);
    entry->phase = MigrationPhase::Cutover;
    taken.swap(entry->buffer);
    entry->buffered_bytes = 0;
    through = entry->through_seq;
    processed_at = entry->processed_at_snapshot;
  }
  // The batch, numbered on from the snapshot's sequence so the target
  // applies each event once and in order, then an empty message that marks
  // its end (alone when nothing was buffered).
  mesh::MigrationOutgoing out;
  OrchestratorError e;
  BufferedEvents batch{origin, {}};
  size_t batch_bytes = kBufferedHeader;
  for (auto& [processed, event] : taken) {
    CausalEvent copy = std::move(event);
    copy.link.sequence = through + (processed - processed_at);
    const size_t cost = kEventOverhead + copy.payload.size();
    if (!batch.events.empty() && batch_bytes + cost > kMaxBatchBytes) {
      if (!put(out, m.target_node, batch, &e)) return std::unexpected(e);
      batch.events.clear();
      batch_bytes = kBufferedHeader;
    }
    batch.events.push_back(std::move(copy));
    batch_bytes += cost;
  }
  if (!batch.events.empty() && !put(out, m.target_node, batch, &e)) return std::unexpected(e);
  put(out, m.target_node, BufferedEvents{origin, {}}, nullptr);
  if (auto r = record(origin)) {
    std::lock_guard lock(r->mu);
    if (r->phase == MigrationPhase::Cutover) r->enter(MigrationPhase::Complete);
  }
  // The daemon leaves this node, and with it its subscriptions. Until the
  // target says it took it up, the entry keeps it as it left.
  if (hooks_.rebind_teardown) hooks_.rebind_teardown(origin);
  auto cell = registry_->take(origin);
  {
    std::lock_guard lock(entry->mu);
    entry->handed_over = std::move(cell);
  }
  put(out, entry->orchestrator, CleanupComplete{origin}, nullptr);
  return out;
}

// ---------------------------------------------------------------- orchestrator

Result<std::vector<MigrationMessage>, OrchestratorError> MigrationSubprotocolHandler::start_migration(
    uint64_t origin, uint64_t source, uint64_t target, bool transport_identity) {
  std::unique_lock lock(records_mu_);
  if (records_.count(origin)) return std::unexpected(err(K::AlreadyMigrating, origin));
  auto rec = std::make_shared<Record>();
  rec->origin = origin;
  rec->source = source;
  rec->target = target;
  rec->started = rec->entered = SteadyClock::now();
  rec->serial = next_serial_++;
  rec->source_head.origin_hash = origin;
  rec->target_head = rec->source_head;
  std::vector<MigrationMessage> out;
  if (source != node_id_) {
    records_[origin] = rec;
    out.emplace_back(TakeSnapshot{origin, target});
    return out;
  }
  std::shared_ptr<const identity::EntityKeypair> keypair;
  auto snap = snapshot_daemon(origin, target, node_id_, &keypair);
  if (!snap) return std::unexpected(snap.error());
  if (transport_identity) {
    if (auto bad = seal_identity_for(*snap, keypair, origin, target, true)) {
      source_abort(origin);
      return std::unexpected(state_failed(*bad));
    }
  }
  auto bytes = snap->try_to_bytes();
  if (!bytes) {
    source_abort(origin);
    return std::unexpected(state_failed(bytes.error().display()));
  }
  auto chunks = chunk_snapshot_bytes(*bytes, origin, snap->through_seq);
  if (!chunks) {
    source_abort(origin);
    return std::unexpected(chunks.error());
  }
  rec->snapshot_bytes = bytes->size();
  rec->total_chunks = uint32_t(chunks->size());
  rec->source_head = rec->target_head = snap->head_link;
  rec->target_head_seq = snap->head_link.sequence;
  rec->enter(MigrationPhase::Transfer);
  out.reserve(chunks->size());
  for (auto& c : *chunks) out.emplace_back(std::move(c));
  records_[origin] = rec;
  return out;
}

Result<MigrationFailed, OrchestratorError> MigrationSubprotocolHandler::abort(uint64_t origin,
                                                                              const MigrationFailureReason& reason) {
  {
    std::lock_guard lock(records_mu_);
    if (!records_.count(origin)) return std::unexpected(err(K::DaemonNotFound, origin));
  }
  // Recorded while the record still stands, so no waiter finds neither.
  record_outcome(origin, MigrationOutcome{false, reason});
  {
    std::lock_guard lock(records_mu_);
    if (!records_.erase(origin)) return std::unexpected(err(K::DaemonNotFound, origin));
  }
  source_abort(origin);
  return MigrationFailed{origin, reason};
}

void MigrationSubprotocolHandler::orchestrator_remove(uint64_t origin, const Record* seen) {
  std::lock_guard lock(records_mu_);
  // A migration of the daemon started since `seen` was read is not the one
  // that ended: its record stays, or its waiter would report a success.
  if (auto it = records_.find(origin); it != records_.end() && it->second.get() == seen) records_.erase(it);
}

std::optional<MigrationPhase> MigrationSubprotocolHandler::phase(uint64_t origin) const {
  auto r = record(origin);
  if (!r) return std::nullopt;
  std::lock_guard lock(r->mu);
  return r->phase;
}
std::optional<uint64_t> MigrationSubprotocolHandler::serial_of(uint64_t origin) const {
  auto r = record(origin);
  if (!r) return std::nullopt;
  return r->serial;
}
std::optional<uint64_t> MigrationSubprotocolHandler::source_of(uint64_t origin) const {
  auto r = record(origin);
  if (!r) return std::nullopt;
  return r->source;
}
std::optional<uint64_t> MigrationSubprotocolHandler::target_of(uint64_t origin) const {
  auto r = record(origin);
  if (!r) return std::nullopt;
  return r->target;
}
void MigrationSubprotocolHandler::note_retry(uint64_t origin) {
  if (auto r = record(origin)) {
    std::lock_guard lock(r->mu);
    ++r->retries;
  }
}

std::vector<MigrationStatus> MigrationSubprotocolHandler::in_flight() const {
  std::vector<std::shared_ptr<Record>> all;
  {
    std::lock_guard lock(records_mu_);
    for (const auto& [o, r] : records_) all.push_back(r);
  }
  std::vector<MigrationStatus> out;
  for (const auto& r : all) {
    MigrationStatus s;
    {
      std::lock_guard lock(r->mu);
      s.daemon_origin = r->origin;
      s.phase = r->phase;
      s.elapsed_ms = ms_since(r->started);
      s.source_node = r->source;
      s.target_node = r->target;
      s.age_in_phase_ms = ms_since(r->entered);
      s.snapshot_bytes = r->snapshot_bytes;
      s.retries = r->retries;
      if (r->total_chunks > 0 && r->phase <= MigrationPhase::Transfer) {
        s.progress_pct = uint8_t(std::min<uint64_t>(100, uint64_t(r->chunks_seen) * 100 / r->total_chunks));
      }
    }
    if (auto e = source_entry(s.daemon_origin)) {
      std::lock_guard lock(e->mu);
      s.buffered_events = uint32_t(std::min<size_t>(e->buffer.size(), UINT32_MAX));
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.daemon_origin < b.daemon_origin; });
  return out;
}

Result<void, OrchestratorError> MigrationSubprotocolHandler::check_first_chunk(const SnapshotReady& m) {
  auto r = record(m.daemon_origin);
  if (!r) return std::unexpected(err(K::DaemonNotFound, m.daemon_origin));
  std::lock_guard lock(r->mu);
  ++r->chunks_seen;
  r->total_chunks = m.total_chunks;
  if (m.chunk_index != 0) return {};
  const auto& c = m.snapshot_bytes;
  if (c.size() <= 36) {
    return std::unexpected(state_failed("SnapshotReady chunk 0 is " + std::to_string(c.size()) +
                                        " bytes \xE2\x80\x94 too short for snapshot envelope (need >= 37)"));
  }
  if (std::memcmp(c.data(), "CDS1", 4) != 0) {
    return std::unexpected(state_failed("SnapshotReady chunk 0 has wrong magic bytes: [" + std::to_string(c[0]) +
                                        ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
                                        std::to_string(c[3]) + "]"));
  }
  if (c[4] != kSnapshotVersion && c[4] != kSnapshotVersionWithHeadPayload) {
    return std::unexpected(state_failed("SnapshotReady chunk 0 carries snapshot version " + std::to_string(c[4]) +
                                        " (expected " + std::to_string(kSnapshotVersion) + ")"));
  }
  identity::EntityId id;
  std::memcpy(id.bytes.data(), c.data() + 5, 32);
  const uint64_t derived = identity::derive_origin_hash(id);
  if (derived != m.daemon_origin) {
    return std::unexpected(state_failed("SnapshotReady chunk 0 entity_id origin " + hex_u64(derived) +
                                        " does not match daemon_origin " + hex_u64(m.daemon_origin)));
  }
  if (m.total_chunks == 1) {
    auto snap = StateSnapshot::from_bytes(c);
    if (!snap) return std::unexpected(state_failed("failed to parse snapshot bytes"));
    if (snap->through_seq != m.seq_through) {
      return std::unexpected(state_failed("SnapshotReady: wire seq_through " + std::to_string(m.seq_through) +
                                          " disagrees with snapshot.through_seq " +
                                          std::to_string(snap->through_seq)));
    }
    if (r->phase == MigrationPhase::Snapshot) {
      r->snapshot_bytes = c.size();
      r->source_head = r->target_head = snap->head_link;
      r->target_head_seq = snap->head_link.sequence;
    }
  } else if (!r->snapshot_bytes) {
    r->snapshot_bytes = uint64_t(m.total_chunks) * kMaxSnapshotChunkSize;  // at most
  }
  if (r->phase == MigrationPhase::Snapshot) r->enter(MigrationPhase::Transfer);
  r->first_chunk = true;
  return {};
}

namespace {

// A first chunk that begins a snapshot of the daemon it names.
bool names_its_origin(const SnapshotReady& m) {
  const auto& c = m.snapshot_bytes;
  if (c.size() < 37 || std::memcmp(c.data(), "CDS1", 4) != 0) return false;
  identity::EntityId id;
  std::memcpy(id.bytes.data(), c.data() + 5, 32);
  return identity::derive_origin_hash(id) == m.daemon_origin;
}

}  // namespace

bool MigrationSubprotocolHandler::refusal_answer_allowed() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
  std::lock_guard lock(refusal_mu_);
  if (now - refusal_window_ns_ >= 1'000'000'000) {
    refusal_window_ns_ = now;
    refusals_in_window_ = 0;
  }
  return ++refusals_in_window_ <= kRefusalAnswersPerSecond;
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_snapshot_ready(const SnapshotReady& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  auto r = record(origin);
  std::optional<uint64_t> expected;
  std::optional<MigrationExpectation> expectation;
  if (r) {
    expected = r->source;
  } else if (auto t = target_entry(origin)) {
    expected = t->principal;
  } else if (auto a = activation(origin)) {
    expected = a->principal;
  } else {
    std::lock_guard lock(target_mu_);
    if (auto it = expectations_.find(origin); it != expectations_.end()) expectation = it->second;
  }
  if (expected && *expected != from) return std::unexpected(wrong_peer(origin, from, *expected));
  if (!r && !expected) {
    // Chunks are taken only for a daemon this node expects, and only from
    // its source or the orchestrator named with it: nothing is held for
    // anyone else.
    if (!expectation) {
      SnapshotReassemblyError re;
      re.kind = SnapshotReassemblyError::Kind::UnexpectedOrigin;
      re.a = origin;
      const std::string why = "snapshot reassembly failed: " + re.debug();
      // The first chunk of a real snapshot is answered, so its orchestrator
      // stops waiting at once; at a bounded rate, so a flood of them costs
      // this node little. Everything else is dropped like any refusal.
      if (m.chunk_index == 0 && names_its_origin(m) && refusal_answer_allowed()) {
        counters_.refused.fetch_add(1, std::memory_order_relaxed);
        return one(from, MigrationFailed{origin, reason_state(why)});
      }
      return std::unexpected(state_failed(why));
    }
    if (expectation->source_node && from != *expectation->source_node &&
        from != expectation->orchestrator_node.value_or(*expectation->source_node)) {
      return std::unexpected(wrong_peer(origin, from, *expectation->source_node));
    }
  }
  if (r && r->target != node_id_) {
    if (auto c = check_first_chunk(m); !c) return std::unexpected(c.error());
    return one(r->target, m);
  }
  if (r) (void)check_first_chunk(m);
  return restore_snapshot(m, from);
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::fail_migration(uint64_t origin, uint64_t to,
                                                                             MigrationFailureReason reason) {
  reassembler_->remove(origin);
  target_abort(origin);
  return one(to, MigrationFailed{origin, std::move(reason)});
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::fail_with_text(uint64_t origin, uint64_t to,
                                                                             std::string text) {
  return fail_migration(origin, to, reason_state(std::move(text)));
}

void MigrationSubprotocolHandler::target_abort(uint64_t origin) {
  std::shared_ptr<TargetEntry> entry;
  {
    std::lock_guard lock(target_mu_);
    if (auto it = targets_.find(origin); it != targets_.end()) {
      entry = std::move(it->second);
      targets_.erase(it);
    }
    activations_.erase(origin);
  }
  if (entry) (void)registry_->unregister(origin);
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::restore_snapshot(const SnapshotReady& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
  if (now - last_sweep_ns_.load(std::memory_order_relaxed) > kSweepEveryNs) {
    last_sweep_ns_.store(now, std::memory_order_relaxed);
    reassembler_->sweep();
  }
  auto complete = reassembler_->add(SnapshotChunk{origin, m.seq_through, m.chunk_index, m.total_chunks,
                                                  std::span<const uint8_t>(m.snapshot_bytes)});
  if (!complete) {
    const std::string why = "snapshot reassembly failed: " + complete.error().debug();
    // A snapshot past the bounds can never be taken whole here: the
    // migration ends now, or its orchestrator would wait in transfer for
    // good while the source held the daemon as migrating.
    using K = SnapshotReassemblyError::Kind;
    if (complete.error().kind == K::TooManyPendingBytes || complete.error().kind == K::TooManyPendingBytesTotal) {
      return fail_with_text(origin, record(origin) ? node_id_ : from, why);
    }
    return std::unexpected(state_failed(why));
  }
  if (!*complete) return mesh::MigrationOutgoing{};
  reassembler_->remove(origin);
  // With the orchestrator's record here, this node answers it (itself);
  // otherwise the node that sent the snapshot.
  auto r = record(origin);
  const uint64_t principal = r ? node_id_ : from;
  auto snap = StateSnapshot::from_bytes(**complete);
  if (!snap) return fail_with_text(origin, principal, "failed to parse snapshot bytes on target");
  // The source's cutover batch comes straight from it, whoever relayed the
  // snapshot.
  uint64_t source = from;
  bool source_named = true;
  if (r) {
    source = r->source;
  } else {
    std::lock_guard lock(target_mu_);
    if (auto it = expectations_.find(origin); it != expectations_.end()) {
      source = it->second.source_node.value_or(from);
      source_named = it->second.source_node.has_value();
    }
  }
  const auto digest = hash::blake3(**complete);
  if (auto existing = target_entry(origin)) {
    bool same, handed_over;
    {
      std::lock_guard lock(existing->mu);
      same = existing->snapshot_seq == m.seq_through && existing->snapshot_digest == digest;
      handed_over = existing->cutover_batch;
    }
    // The same snapshot again: its restore is done.
    if (same) return one(existing->principal, RestoreComplete{origin, m.seq_through});
    // The copy holds everything its source served: it is the daemon now.
    if (handed_over) return std::unexpected(err(K::AlreadyMigrating, origin));
    // A copy left by a migration that ended without this node hearing of
    // it: answering for it would hand over a stale daemon and lose every
    // event its source served since. The new snapshot replaces it.
    target_abort(origin);
  }
  if (hooks_.ready && !hooks_.ready()) {
    MigrationFailureReason reason;
    reason.kind = MigrationFailureReason::Kind::NotReady;
    return fail_migration(origin, principal, reason);
  }
  auto factory = factories_->get(origin);
  if (!factory || !factory->factory) {
    MigrationFailureReason reason;
    reason.kind = MigrationFailureReason::Kind::FactoryNotFound;
    return fail_migration(origin, principal, reason);
  }
  // From a sender nobody named, only the sealed identity vouches for the
  // snapshot.
  if (!source_named && !snap->envelope) {
    return fail_with_text(origin, principal,
                          "snapshot from " + hex_u64(from) +
                              " refused: no source was named for this daemon and the snapshot carries no identity "
                              "envelope");
  }
  // A sealed identity decides who the daemon is; the keypair registered
  // here serves only snapshots that carry none.
  std::shared_ptr<const identity::EntityKeypair> keypair;
  if (snap->envelope && hooks_.unseal_snapshot) {
    auto opened = hooks_.unseal_snapshot(*snap);
    if (!opened) return fail_with_text(origin, principal, "identity envelope open failed: " + opened.error());
    keypair = std::make_shared<const identity::EntityKeypair>(std::move(*opened));
  } else if (factory->identity) {
    keypair = factory->identity;
  } else {
    return fail_with_text(origin, principal,
                          "identity envelope open failed: placeholder factory registered but snapshot has no identity "
                          "envelope (and no local fallback keypair available)");
  }
  auto bindings = decode_bindings(snap->bindings_bytes);
  if (!bindings) {
    return fail_with_text(origin, principal,
                          "restore_snapshot failed: " + state_failed(std::string(kBindingsDecodeFailed)).debug());
  }
  if (keypair->origin_hash() != origin || keypair->entity_id() != snap->entity_id) {
    return fail_with_text(origin, principal,
                          "restore_snapshot failed: " +
                              state_failed("snapshot origin " + hex_u64(identity::derive_origin_hash(snap->entity_id)) +
                                           " does not match daemon " + hex_u64(keypair->origin_hash()))
                                  .debug());
  }
  auto daemon = (*factory->factory)();
  if (!daemon) return fail_with_text(origin, principal, "restore_snapshot failed: factory built no daemon");
  if (auto restored = daemon->restore(*snap->state); !restored) {
    return fail_with_text(origin, principal,
                          "restore_snapshot failed: " + state_failed("restore failed: " + restored.error()).debug());
  }
  // The entry comes first: until activation the copy refuses every event.
  auto entry = std::make_shared<TargetEntry>();
  entry->origin = origin;
  entry->source = source;
  entry->principal = principal;
  entry->last_replayed = snap->through_seq;
  entry->snapshot_seq = m.seq_through;
  entry->snapshot_digest = digest;
  {
    std::lock_guard lock(target_mu_);
    if (!targets_.emplace(origin, entry).second) {
      return fail_with_text(origin, principal,
                            "restore_snapshot failed: " + err(K::AlreadyMigrating, origin).debug());
    }
    activations_.erase(origin);
  }
  DaemonHost host(std::move(daemon), keypair, factory->config);
  host.head = snap->head_link;
  host.head_payload = std::move(snap->head_payload);
  host.bindings = std::move(*bindings);
  if (auto reg = registry_->register_new(std::move(host)); !reg) {
    {
      std::lock_guard lock(target_mu_);
      targets_.erase(origin);
    }
    return fail_with_text(origin, principal, "restore_snapshot failed: " + state_failed(reg.error().display()).debug());
  }
  // The restored daemon's subscriptions are made again from here, while the
  // source still holds its own until the cutover.
  if (hooks_.rebind_replay) hooks_.rebind_replay(origin);
  return one(principal, RestoreComplete{origin, m.seq_through});
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_restore_complete(const RestoreComplete& m,
                                                                                  uint64_t from) {
  auto r = record(m.daemon_origin);
  if (!r) return std::unexpected(err(K::DaemonNotFound, m.daemon_origin));
  if (from != r->target) return std::unexpected(wrong_peer(m.daemon_origin, from, r->target));
  {
    std::lock_guard lock(r->mu);
    if (r->phase == MigrationPhase::Transfer) r->enter(MigrationPhase::Restore);
    if (r->phase == MigrationPhase::Restore) r->enter(MigrationPhase::Replay);
  }
  return one(from, BufferedEvents{m.daemon_origin, {}});
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_replay_complete(const ReplayComplete& m,
                                                                                 uint64_t from) {
  auto r = record(m.daemon_origin);
  if (!r) return std::unexpected(err(K::DaemonNotFound, m.daemon_origin));
  if (from != r->target) return std::unexpected(wrong_peer(m.daemon_origin, from, r->target));
  {
    std::lock_guard lock(r->mu);
    r->target_head = m.target_head;
    r->target_head_seq = m.target_head.sequence;
    if (r->phase != MigrationPhase::Replay) return mesh::MigrationOutgoing{};  // a repeat asks for nothing new
    r->enter(MigrationPhase::Cutover);
  }
  return one(r->source, CutoverNotify{m.daemon_origin, r->target});
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_cleanup_complete(const CleanupComplete& m,
                                                                                  uint64_t from) {
  auto r = record(m.daemon_origin);
  if (!r) return std::unexpected(err(K::DaemonNotFound, m.daemon_origin));
  if (from != r->source) return std::unexpected(wrong_peer(m.daemon_origin, from, r->source));
  {
    std::lock_guard lock(r->mu);
    if (r->phase == MigrationPhase::Cutover) r->enter(MigrationPhase::Complete);
  }
  return one(r->target, ActivateTarget{m.daemon_origin});
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_activate_ack(const ActivateAck& m, uint64_t from) {
  auto r = record(m.daemon_origin);
  // The source hears it too: the daemon it kept since the cutover goes.
  const bool released = release_handed_over(m.daemon_origin, from);
  if (!r && released) return mesh::MigrationOutgoing{};
  if (!r) return std::unexpected(err(K::DaemonNotFound, m.daemon_origin));
  if (from != r->target) return std::unexpected(wrong_peer(m.daemon_origin, from, r->target));
  record_outcome(m.daemon_origin, MigrationOutcome{true, {}});
  orchestrator_remove(m.daemon_origin, r.get());
  return mesh::MigrationOutgoing{};
}

// ---------------------------------------------------------------- target

void MigrationSubprotocolHandler::expect(uint64_t origin, MigrationExpectation expectation) {
  std::lock_guard lock(target_mu_);
  expectations_[origin] = expectation;
}
void MigrationSubprotocolHandler::forget_expectation(uint64_t origin) {
  std::lock_guard lock(target_mu_);
  expectations_.erase(origin);
}
bool MigrationSubprotocolHandler::expects(uint64_t origin) const {
  std::lock_guard lock(target_mu_);
  return expectations_.count(origin) > 0;
}
bool MigrationSubprotocolHandler::has_target_entry(uint64_t origin) const {
  std::lock_guard lock(target_mu_);
  return targets_.count(origin) > 0;
}

Result<void, OrchestratorError> MigrationSubprotocolHandler::replay(TargetEntry& entry) {
  std::vector<CausalEvent> run;
  uint64_t next = entry.last_replayed == UINT64_MAX ? UINT64_MAX : entry.last_replayed + 1;
  for (auto it = entry.buffer.find(next); it != entry.buffer.end() && it->first == next; it = entry.buffer.find(next)) {
    entry.buffered_bytes -= std::min<uint64_t>(entry.buffered_bytes, it->second.payload.size());
    run.push_back(std::move(it->second));
    entry.buffer.erase(it);
    if (next == UINT64_MAX) break;
    ++next;
  }
  for (auto it = entry.buffer.begin(); it != entry.buffer.end() && it->first <= entry.last_replayed;) {
    entry.buffered_bytes -= std::min<uint64_t>(entry.buffered_bytes, it->second.payload.size());
    it = entry.buffer.erase(it);
  }
  for (size_t i = 0; i < run.size(); ++i) {
    auto applied = causal_append(*registry_, entry.origin, run[i]);
    if (!applied) {
      for (size_t j = i; j < run.size(); ++j) {
        const uint64_t seq = run[j].link.sequence;
        auto [it, fresh] = entry.buffer.insert_or_assign(seq, std::move(run[j]));
        if (fresh) entry.buffered_bytes += it->second.payload.size();
      }
      return std::unexpected(state_failed(applied.error().display()));
    }
    entry.last_replayed = run[i].link.sequence;
  }
  return {};
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_buffered_events(const BufferedEvents& m,
                                                                                 uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  auto entry = target_entry(origin);
  if (!entry) return std::unexpected(err(K::DaemonNotFound, origin));
  if (from != entry->principal && from != entry->source) return std::unexpected(wrong_peer(origin, from, entry->principal));
  bool activate = false;
  std::optional<OrchestratorError> unreplayable;
  {
    std::lock_guard lock(entry->mu);
    // Once activated the copy takes nothing more from a batch.
    if (entry->phase != MigrationPhase::Cutover) {
      // The orchestrator answers the restore with an empty message before
      // anything of the source's cutover batch can come. When it is the
      // source too, that answer must not pass for the end of the batch: the
      // copy would take over without the events the source served since
      // its snapshot.
      const bool restore_answer =
          from == entry->principal && m.events.empty() && entry->phase == MigrationPhase::Restore;
      entry->phase = MigrationPhase::Replay;
      for (const auto& e : m.events) {
        const uint64_t bytes = entry->buffered_bytes + e.payload.size();
        if (entry->buffer.size() >= limits_.max_buffered_events || bytes > limits_.max_buffered_bytes) {
          return std::unexpected(err(K::BufferFull, entry->buffer.size(), entry->buffered_bytes));
        }
        if (auto it = entry->buffer.find(e.link.sequence); it != entry->buffer.end()) {
          entry->buffered_bytes -= std::min<uint64_t>(entry->buffered_bytes, it->second.payload.size());
          it->second = e;
        } else {
          entry->buffer.emplace(e.link.sequence, e);
        }
        entry->buffered_bytes += e.payload.size();
      }
      // The source ends its cutover batch with an empty message; everything
      // it processed is here now.
      const bool batch_end = from == entry->source && m.events.empty() && !restore_answer;
      if (auto r = replay(*entry); !r) {
        // Up to the batch's end a later message tries again from the same
        // event; after it nothing would, and the daemon would be served by
        // neither node.
        if (!batch_end) return std::unexpected(r.error());
        unreplayable = r.error();
      } else if (batch_end) {
        entry->cutover_batch = true;
        activate = entry->activation_pending;
      }
    }
  }
  if (unreplayable) return drop_unreplayable(origin, entry, *unreplayable);
  auto cell = registry_->get(origin);
  if (!cell) return std::unexpected(state_failed("host_head_link(" + hex_u64(origin) + "): NotFound(" +
                                                 std::to_string(origin) + ")"));
  CausalLink head;
  {
    std::lock_guard lock(cell->mu);
    if (registry_->get(origin) != cell) {
      return std::unexpected(state_failed("host_head_link(" + hex_u64(origin) + "): Stale(" + std::to_string(origin) +
                                          ")"));
    }
    head = cell->host.head;
  }
  uint64_t replayed;
  {
    std::lock_guard lock(entry->mu);
    replayed = entry->last_replayed;
  }
  auto out = one(entry->principal, ReplayComplete{origin, replayed, head});
  if (!out || !activate) return out;
  // An activation that waited for this batch goes ahead now.
  auto acked = activate_now(origin, entry);
  if (!acked) return acked;
  for (auto& m2 : *acked) out->push_back(std::move(m2));
  return out;
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::drop_unreplayable(uint64_t origin,
                                                                                const std::shared_ptr<TargetEntry>& entry,
                                                                                const OrchestratorError& why) {
  uint64_t principal, source;
  {
    std::lock_guard lock(entry->mu);
    principal = entry->principal;
    source = entry->source;
  }
  {
    std::lock_guard lock(target_mu_);
    auto it = targets_.find(origin);
    if (it == targets_.end() || it->second != entry) return std::unexpected(why);
  }
  target_abort(origin);
  reassembler_->remove(origin);
  // To this node too when it orchestrates: its record ends as on any
  // failure the target reports.
  const MigrationFailed failed{origin, reason_state("replay failed on the target: " + why.text)};
  mesh::MigrationOutgoing out;
  OrchestratorError e;
  if (!put(out, principal, failed, &e)) return std::unexpected(e);
  if (principal != node_id_ && source != principal && source != node_id_) put(out, source, failed, nullptr);
  return out;
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::activate_now(uint64_t origin,
                                                                           const std::shared_ptr<TargetEntry>& entry) {
  uint64_t replayed, principal, source;
  {
    std::lock_guard lock(entry->mu);
    if (auto r = replay(*entry); !r) return std::unexpected(r.error());
    entry->phase = MigrationPhase::Cutover;
    replayed = entry->last_replayed;
    principal = entry->principal;
    source = entry->source;
  }
  {
    std::lock_guard lock(target_mu_);
    activations_[origin] = Activation{principal, replayed, source};
    targets_.erase(origin);
    expectations_.erase(origin);
  }
  factories_->remove(origin);
  auto out = one(principal, ActivateAck{origin, replayed});
  // The source keeps the daemon until it hears this; it goes to it as well
  // when another node orchestrates.
  if (out && source != principal && source != node_id_) {
    if (auto to_source = one(source, ActivateAck{origin, replayed})) out->push_back(std::move((*to_source)[0]));
  }
  return out;
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_activate_target(const ActivateTarget& m,
                                                                                 uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  auto entry = target_entry(origin);
  if (entry) {
    if (from != entry->principal) return std::unexpected(wrong_peer(origin, from, entry->principal));
    {
      std::lock_guard lock(entry->mu);
      // Not before the source's last events: they would be lost for good.
      if (!entry->cutover_batch) {
        entry->activation_pending = true;
        return mesh::MigrationOutgoing{};
      }
    }
    return activate_now(origin, entry);
  }
  auto a = activation(origin);
  if (!a) return std::unexpected(err(K::DaemonNotFound, origin));
  if (from != a->principal) return std::unexpected(wrong_peer(origin, from, a->principal));
  return one(a->principal, ActivateAck{origin, a->replayed_seq});
}

MigrationSubprotocolHandler::Out MigrationSubprotocolHandler::on_failed(const MigrationFailed& m, uint64_t from) {
  const uint64_t origin = m.daemon_origin;
  std::vector<uint64_t> known;
  if (auto r = record(origin)) {
    known.push_back(r->source);
    known.push_back(r->target);
  }
  // The source entry torn down below is the one seen here: one that a
  // migration of the daemon started meanwhile sets up belongs to that
  // migration. (A target keeps no such race: a stale entry of its own would
  // let a later restore look complete, so it still goes by origin.)
  const auto seen_source = source_entry(origin);
  if (seen_source) {
    known.push_back(seen_source->orchestrator);
    known.push_back(seen_source->target);
  }
  const auto activated = target_entry(origin) ? std::nullopt : activation(origin);
  if (auto t = target_entry(origin)) {
    known.push_back(t->principal);
    known.push_back(t->source);
  } else if (activated) {
    known.push_back(activated->principal);
    known.push_back(activated->source);
  }
  {
    std::lock_guard lock(target_mu_);
    if (auto it = expectations_.find(origin); it != expectations_.end()) {
      if (it->second.source_node) known.push_back(*it->second.source_node);
      if (it->second.orchestrator_node) known.push_back(*it->second.orchestrator_node);
    }
  }
  if (known.empty()) return mesh::MigrationOutgoing{};  // nothing held: nothing to tear down
  if (std::find(known.begin(), known.end(), from) == known.end()) {
    return std::unexpected(wrong_peer(origin, from, known.front()));
  }
  auto r = record(origin);
  mesh::MigrationOutgoing out;
  bool handed_over = false;
  if (seen_source) {
    std::lock_guard lock(seen_source->mu);
    handed_over = seen_source->phase == MigrationPhase::Cutover;
  }
  // Handed over but not yet taken up: the daemon runs here again, before
  // a wait for it ends.
  if (handed_over) out = take_back(seen_source, m.reason, from);
  else if (seen_source) source_abort(origin, seen_source.get());
  // The outcome goes in before the record comes out: a waiter that finds
  // neither would take the migration for a success.
  if (r) record_outcome(origin, MigrationOutcome{false, m.reason});
  // Taken up here, but its source has run it again since: the source
  // decides, so the copy here goes.
  if (activated && from == activated->source && from != node_id_) (void)registry_->unregister(origin);
  target_abort(origin);
  if (r) orchestrator_remove(origin, r.get());
  reassembler_->remove(origin);
  if (r) {
    // The other end learns it too: a source left waiting would refuse every
    // later migration of the daemon and buffer its events for nobody. A
    // node that is both ends reported from one of its roles; the other one
    // learns it only from here.
    if (r->source == r->target) {
      if (r->source != node_id_) put(out, r->source, MigrationFailed{origin, m.reason}, nullptr);
    } else {
      for (uint64_t other : {r->source, r->target}) {
        if (other != from && other != node_id_) put(out, other, MigrationFailed{origin, m.reason}, nullptr);
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- dispatch

Result<mesh::MigrationOutgoing, OrchestratorError> MigrationSubprotocolHandler::handle(std::span<const uint8_t> bytes,
                                                                                       uint64_t from) {
  auto decoded = decode_migration_message(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  return std::visit(
      [&](const auto& m) -> Out {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, TakeSnapshot>) return on_take_snapshot(m, from);
        else if constexpr (std::is_same_v<T, SnapshotReady>) return on_snapshot_ready(m, from);
        else if constexpr (std::is_same_v<T, RestoreComplete>) return on_restore_complete(m, from);
        else if constexpr (std::is_same_v<T, ReplayComplete>) return on_replay_complete(m, from);
        else if constexpr (std::is_same_v<T, CutoverNotify>) return on_cutover_notify(m, from);
        else if constexpr (std::is_same_v<T, CleanupComplete>) return on_cleanup_complete(m, from);
        else if constexpr (std::is_same_v<T, MigrationFailed>) return on_failed(m, from);
        else if constexpr (std::is_same_v<T, BufferedEvents>) return on_buffered_events(m, from);
        else if constexpr (std::is_same_v<T, ActivateTarget>) return on_activate_target(m, from);
        else return on_activate_ack(m, from);
      },
      *decoded);
}

mesh::MigrationOutgoing MigrationSubprotocolHandler::on_message(std::span<const uint8_t> bytes, uint64_t from) {
  auto r = handle(bytes, from);
  if (!r) {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  return std::move(*r);
}

mesh::MigrationOutgoing MigrationSubprotocolHandler::leave(const std::string& why) {
  const auto reason = reason_state(why);
  std::vector<std::shared_ptr<SourceEntry>> sources;
  std::vector<std::shared_ptr<TargetEntry>> targets;
  {
    std::lock_guard lock(source_mu_);
    for (const auto& [o, e] : sources_) sources.push_back(e);
  }
  {
    std::lock_guard lock(target_mu_);
    for (const auto& [o, e] : targets_) targets.push_back(e);
  }
  mesh::MigrationOutgoing out;
  for (const auto& e : sources) {
    {
      std::lock_guard lock(e->mu);
      // Handed over already: the target may finish without this node.
      if (e->phase == MigrationPhase::Cutover) continue;
    }
    source_abort(e->origin);
    if (e->orchestrator != node_id_) put(out, e->orchestrator, MigrationFailed{e->origin, reason}, nullptr);
  }
  // The orchestrator tells the source, which serves on; a source that has
  // handed the daemon over hears it straight from here.
  for (const auto& e : targets) {
    target_abort(e->origin);
    if (e->principal != node_id_) put(out, e->principal, MigrationFailed{e->origin, reason}, nullptr);
    if (e->source != e->principal && e->source != node_id_) put(out, e->source, MigrationFailed{e->origin, reason}, nullptr);
  }
  return out;
}

void MigrationSubprotocolHandler::on_peer_lost(uint64_t peer) {
  end_moves_with(peer, reason_state("peer " + hex_u64(peer) + " lost"), nullptr);
}

void MigrationSubprotocolHandler::on_messages_given_up(uint64_t peer, std::span<const wire::SharedBytes> messages) {
  // The moves whose own messages went; a lost notice of a move that already
  // ended ends nothing more.
  std::unordered_set<uint64_t> origins;
  for (const auto& m : messages) {
    auto decoded = decode_migration_message(m.span());
    if (decoded && !std::holds_alternative<MigrationFailed>(*decoded)) origins.insert(migration_message_origin(*decoded));
  }
  if (origins.empty()) return;
  end_moves_with(peer, reason_state("migration messages to peer " + hex_u64(peer) + " were given up"), &origins);
}

void MigrationSubprotocolHandler::on_peer_gave_up(uint64_t peer) {
  end_moves_with(peer, reason_state("peer " + hex_u64(peer) + " gave up migration messages to this node"), nullptr);
}

void MigrationSubprotocolHandler::end_moves_with(uint64_t peer, const MigrationFailureReason& lost,
                                                 const std::unordered_set<uint64_t>* only) {
  if (peer == node_id_) return;
  const auto named = [only](uint64_t origin) { return only == nullptr || only->contains(origin); };
  mesh::MigrationOutgoing out;
  // Source entries: the daemon stays here and keeps serving; one handed
  // over to the lost target runs here again (before any wait for it ends).
  std::vector<std::shared_ptr<SourceEntry>> taken_back;
  {
    std::lock_guard lock(source_mu_);
    for (auto it = sources_.begin(); it != sources_.end();) {
      bool gone, handed_over;
      {
        // Released before the erase, which may destroy the entry and its mutex.
        std::lock_guard entry_lock(it->second->mu);
        handed_over = it->second->phase == MigrationPhase::Cutover;
        gone = !handed_over && (it->second->orchestrator == peer || it->second->target == peer) && named(it->first);
      }
      if (handed_over && it->second->target == peer && named(it->first)) taken_back.push_back(it->second);
      // The lost orchestrator is told the move ended here, should it be only
      // slow: back, it would wait for the rest of a snapshot that never
      // comes, or for a target that dropped its copy too.
      if (gone && it->second->orchestrator == peer) put(out, peer, MigrationFailed{it->first, lost}, nullptr);
      // So is the target, after the snapshot chunks still on their way to
      // it: told only by the orchestrator, on another stream, it could drop
      // its part before the last of them and restore a copy from them after.
      if (gone && it->second->orchestrator == peer && it->second->target != peer && it->second->target != node_id_)
        put(out, it->second->target, MigrationFailed{it->first, lost}, nullptr);
      it = gone ? sources_.erase(it) : std::next(it);
    }
  }
  for (const auto& e : taken_back) {
    // Told even though lost, should it be only slow: its session outlives this.
    for (auto& m : take_back(e, lost, node_id_)) out.push_back(std::move(m));
  }
  // Orchestrator records that involve the peer.
  std::vector<std::shared_ptr<Record>> recs;
  {
    std::lock_guard lock(records_mu_);
    for (const auto& [o, r] : records_)
      if ((r->source == peer || r->target == peer) && named(o)) recs.push_back(r);
  }
  for (const auto& r : recs) {
    MigrationPhase phase;
    {
      std::lock_guard lock(r->mu);
      phase = r->phase;
    }
    if (r->source == peer && phase == MigrationPhase::Cutover) {
      // The source may have handed everything over before it went: the
      // target activates if its cutover batch is in, and refuses otherwise.
      put(out, r->target, ActivateTarget{r->origin}, nullptr);
      continue;
    }
    if (r->source == peer && phase == MigrationPhase::Complete) continue;  // awaiting the target's answer
    if (r->target == peer && phase == MigrationPhase::Complete) {
      // The source has handed the daemon over and keeps it until the
      // target says it took it up. The wait ends; where the daemon runs is
      // the source's to decide: this node's, above, when it is the source.
      // Another source sees the target go as well, or hears from it that it
      // took the daemon up, which a target only slow to this node may do.
      record_outcome(r->origin, MigrationOutcome{false, lost});
      orchestrator_remove(r->origin, r.get());
      if (r->source != node_id_) put(out, peer, ActivateTarget{r->origin}, nullptr);
      continue;
    }
    record_outcome(r->origin, MigrationOutcome{false, lost});  // before the record goes, as above
    orchestrator_remove(r->origin, r.get());
    source_abort(r->origin);
    const uint64_t other = r->source == peer ? r->target : r->source;
    if (other != node_id_ && other != peer) put(out, other, MigrationFailed{r->origin, lost}, nullptr);
    // The lost peer hears of it too, should it be only slow: its session
    // outlives the failure, and a target left holding its copy would keep
    // the daemon refused and unspawnable there.
    put(out, peer, MigrationFailed{r->origin, lost}, nullptr);
    target_abort(r->origin);
  }
  // Target entries: a copy whose source went before handing over its last
  // events is dropped; one that has them and lost its orchestrator is the
  // only one left, so it takes over.
  std::vector<std::pair<uint64_t, std::shared_ptr<TargetEntry>>> targets;
  {
    std::lock_guard lock(target_mu_);
    for (const auto& [o, t] : targets_)
      if ((t->principal == peer || t->source == peer) && named(o)) targets.emplace_back(o, t);
  }
  for (const auto& [origin, t] : targets) {
    bool batch;
    {
      std::lock_guard lock(t->mu);
      batch = t->cutover_batch;
    }
    if (batch && t->principal == peer) {
      // The source, which keeps the daemon until it hears of this, hears it
      // if it is still there.
      if (auto acked = activate_now(origin, t)) {
        for (auto& m : *acked) out.push_back(std::move(m));
      }
      continue;
    }
    if (batch) continue;  // the orchestrator will activate it
    target_abort(origin);
    reassembler_->remove(origin);
    // A lost principal is told too, should it be only slow: back, it would
    // wait for the replay of a copy that is gone.
    if (t->principal != node_id_) put(out, t->principal, MigrationFailed{origin, lost}, nullptr);
    // A source that handed the daemon over keeps it until it hears of this.
    if (t->source != t->principal && t->source != peer && t->source != node_id_) {
      put(out, t->source, MigrationFailed{origin, lost}, nullptr);
    }
  }
  if (!out.empty() && hooks_.send) hooks_.send(std::move(out));
}

}  // namespace orv::compute
