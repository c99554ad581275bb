/*
 * Turns the ring's push outcomes into results for producers, and builds the managers that own a
 * set of shards. Both factories create the shards first, index them through from_shards and
 * publish the result as a const set, which the id lookups and per-shard counters then go through.
 * A scaling manager also keeps one record per shard, whose metrics collector is the same object
 * the shard was built with.
 */
#include "bus/shard.h"

#include "common/clock.h"

namespace orv::bus {
// The event is moved into the ring, so a refused one is not handed back; a producer that wants to
// retry must keep its own reference.
Result<IngestResult, IngestError> Shard::push(BackpressureMode mode, RingBuffer& ring, uint16_t shard_id,
                                              SharedBytes event) {
  using Tag = BackpressureMode::Tag;
  using Kind = RingBuffer::PushOutcome::Kind;
  // A full ring under drop_oldest gives up its oldest event; the producer was
  // told that one was stored, so the ring counts its loss where callers read
  // drops.
  const RingBuffer::PushOutcome o = ring.push_one(std::move(event), mode.tag == Tag::DropOldest);
  if (o.kind == Kind::Stored) return IngestResult{shard_id, o.ts};
  // Tested before the mode, so a closed ring reports shutdown in every mode.
  if (o.kind == Kind::Closed) return fail(IngestError::of(IngestError::Kind::ShuttingDown));
  // What remains is a full ring, and the mode picks only the error: Sampled under Sample,
  // Backpressure otherwise.
  if (mode.tag == Tag::Sample) return fail(IngestError::of(IngestError::Kind::Sampled));
  return fail(IngestError::of(IngestError::Kind::Backpressure));
}

// Refused events get no error of their own here; the caller has only the returned count, which is
// 0 on a closed ring.
uint64_t Shard::push_batch(BackpressureMode mode, RingBuffer& ring, std::span<SharedBytes> events) {
  return ring.push_many(events, mode.tag == BackpressureMode::Tag::DropOldest);
}

// Keeps counters parallel to shards, so one position serves both. Ids need not be contiguous:
// shards with ids 0 and 2 give position_of {0, kNoPosition, 1}.
ShardSet ShardSet::from_shards(std::vector<std::shared_ptr<Shard>> shards) {
  ShardSet set;
  set.counters.reserve(shards.size());
  for (size_t i = 0; i < shards.size(); ++i) {
    const uint16_t id = shards[i]->ring.shard_id();
    set.counters.push_back(shards[i]->ring.counters());
    set.position.emplace(id, i);
    if (set.position_of.size() <= id) set.position_of.resize(size_t{id} + 1, kNoPosition);
    set.position_of[id] = static_cast<uint32_t>(i);
  }
  // Moved last because the loop above still reads the shards.
  set.shards = std::move(shards);
  return set;
}

std::string ScalingError::to_string() const {
  switch (kind) {
    case Kind::InvalidPolicy: return "invalid scaling policy: " + detail;
    case Kind::AtMaximum: return "already at maximum shard count";
    case Kind::AtMinimum: return "already at minimum shard count";
    case Kind::InCooldown: return "scaling operation in cooldown";
    case Kind::CreationFailed: return "shard creation failed: " + detail;
  }
  // Reached only by a kind that has no case above.
  return detail;
}

std::shared_ptr<ShardManager> ShardManager::new_fixed(uint16_t num_shards, uint64_t capacity,
                                                      BackpressureMode mode) {
  std::vector<std::shared_ptr<Shard>> shards;
  shards.reserve(num_shards);
  for (uint32_t id = 0; id < num_shards; ++id)
    shards.push_back(std::make_shared<Shard>(capacity, static_cast<uint16_t>(id), nullptr));
  std::shared_ptr<ShardManager> m(new ShardManager());
  m->mode_ = mode;
  m->set_ = std::make_shared<const ShardSet>(ShardSet::from_shards(std::move(shards)));
  m->capacity_ = capacity;
  m->active_count_.store(num_shards, std::memory_order_relaxed);
  return m;
}

Result<std::shared_ptr<ShardManager>, ScalingError> ShardManager::new_scaling(uint16_t num_shards,
                                                                            uint64_t capacity,
                                                                            BackpressureMode mode,
                                                                            ScalingPolicy policy) {
  // The maximum is raised before validation, so validate sees the adjusted policy: min 4, max 2
  // and 8 shards give max 4, then 8. The minimum is left alone.
  if (policy.max_shards < policy.min_shards) policy.max_shards = policy.min_shards;
  if (policy.max_shards < num_shards) policy.max_shards = num_shards;
  if (auto r = policy.validate(); !r)
    return fail(ScalingError{ScalingError::Kind::InvalidPolicy, "invalid configuration: " + r.error()});

  const uint64_t now = monotonic_now_ns();
  constexpr uint64_t kHour = 3600ULL * 1'000'000'000ULL;
  // The subtraction is unsigned and would wrap if the clock reads less than an hour, so now itself
  // is used then.
  const uint64_t hour_ago = now >= kHour ? now - kHour : now;

  auto state = std::make_unique<ScalingState>();
  state->policy = policy;
  state->records.reserve(num_shards);
  for (uint32_t id = 0; id < num_shards; ++id) {
    auto metrics = std::make_shared<ShardMetrics>(capacity, now, static_cast<uint16_t>(id));
    state->records.push_back(ScalingRecord{static_cast<uint16_t>(id), true, 0.0, now, hour_ago, metrics});
  }
  // Active table: active shards whose load is within 0.1 of the smallest.
  double min_load = 0.0;
  bool any_active = false;
  for (const auto& r : state->records) {
    if (!r.active) continue;
    // The first active record sets the minimum whatever its load, so the initial 0.0 never
    // competes as a load. With loads 0.3, 0.35 and 0.6 the first two enter the table; here every
    // load starts at 0.0, so all shards do.
    if (!any_active || r.load < min_load) min_load = r.load;
    any_active = true;
  }
  for (const auto& r : state->records)
    if (r.active && r.load - min_load < 0.1) state->active.push_back(r.shard_id);
  if (state->active.empty())
    for (const auto& r : state->records)
      if (r.active) state->active.push_back(r.shard_id);

  std::vector<std::shared_ptr<Shard>> shards;
  shards.reserve(num_shards);
  for (uint32_t id = 0; id < num_shards; ++id) {
    std::shared_ptr<ShardMetrics> metrics;
    // Looked up by id so that ring and scaling record share one collector; with separate ones the
    // record would not see the ring's pushes.
    for (const auto& r : state->records)
      if (r.shard_id == id) metrics = r.metrics;
    if (!metrics)
      return fail(ScalingError{ScalingError::Kind::InvalidPolicy, "no metrics collector for shard " + std::to_string(id)});
    shards.push_back(std::make_shared<Shard>(capacity, static_cast<uint16_t>(id), std::move(metrics)));
  }

  std::shared_ptr<ShardManager> m(new ShardManager());
  m->mode_ = mode;
  m->set_ = std::make_shared<const ShardSet>(ShardSet::from_shards(std::move(shards)));
  m->capacity_ = capacity;
  m->scaling_ = std::move(state);
  // Relaxed is enough, as no other thread can see the manager before it is returned.
  m->active_count_.store(num_shards, std::memory_order_relaxed);
  return m;
}

// The order is that of iterating position, not necessarily that of the shards.
std::vector<uint16_t> ShardManager::shard_ids() const {
  std::vector<uint16_t> ids;
  ids.reserve(std::max<size_t>(set_->position.size(), 4));
  for (const auto& [id, pos] : set_->position) ids.push_back(id);
  return ids;
}

// Rings are read one after another, not at a single instant, so true is lasting only once pushes
// have stopped. An empty set counts as drained.
bool ShardManager::all_drained() const {
  for (const auto& shard : set_->shards)
    if (shard->ring.len() != 0) return false;
  return true;
}

// An id that does not resolve is ignored. The count orders no other memory, hence relaxed.
void ShardManager::record_batch_dispatched(uint16_t shard_id) noexcept {
  if (auto pos = resolve(shard_id)) set_->counters[*pos]->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
}

// Does nothing on a manager from new_fixed, which has no scaling state. The ids are not checked
// against the shards.
void ShardManager::replace_active_table_for_testing(std::vector<uint16_t> table) {
  if (scaling_) scaling_->active = std::move(table);
}

}  // namespace orv::bus
