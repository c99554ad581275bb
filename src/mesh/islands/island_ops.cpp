/*
 * Picks islands for a request and changes who holds them. Matching is a local read: the capability
 * fold yields hosts, the island fold yields the records of those hosts, and ranking filters and
 * orders them. Reserving and releasing pass a reservation record through one shared exchange step,
 * where the verdict of the node's own fold decides between won and lost. Claiming joins the two,
 * trying reservations in rank order until one is won. Results therefore follow what the node's
 * folds hold at that moment.
 */
#include "mesh/islands/island_ops.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

using behavior::IslandRecord;
using behavior::ReservationRecord;
using behavior::ReservationState;

// The position of a name is taken as the enum value, so the name table must stay in enum order.
// The comparison is exact, including case and spaces.
std::optional<IslandSelection> parse_island_selection(std::string_view name) {
  for (size_t i = 0; i < std::size(kIslandSelectionNames); ++i) {
    if (kIslandSelectionNames[i] == name) return static_cast<IslandSelection>(i);
  }
  return std::nullopt;
}

namespace {

bool contains(const std::vector<std::string>& have, const std::string& s) {
  return std::find(have.begin(), have.end(), s) != have.end();
}

// Limits are inclusive, and a criterion that is absent or an empty list lets the record through.
bool passes(const IslandRecord& r, const GangCriteria& c) {
  if (r.units.size() < c.min_units.value_or(0)) return false;
  // Comparisons with NaN are false: a NaN load or limit never passes.
  if (c.max_load && !(r.load <= *c.max_load)) return false;
  if (c.max_p50_latency_us && r.p50_latency_us > *c.max_p50_latency_us) return false;
  for (const auto& s : c.require_all) {
    if (!contains(r.capabilities, s)) return false;
  }
  // The emptiness check matters: none_of is true for an empty list and would turn every record
  // away.
  if (!c.require_any.empty() &&
      std::none_of(c.require_any.begin(), c.require_any.end(), [&](const auto& s) { return contains(r.capabilities, s); }))
    return false;
  return true;
}

struct Ranked {
  double key;  // NaN ranks after every number
  uint64_t id;
};

// Keeps a strict order even with NaN keys, which sorting needs. If one key is NaN, the other goes
// first; two NaN keys or two equal keys fall back to the lower id.
bool ranks_before(const Ranked& a, const Ranked& b) {
  const bool an = std::isnan(a.key), bn = std::isnan(b.key);
  if (an != bn) return bn;
  if (!an && a.key != b.key) return a.key < b.key;
  return a.id < b.id;
}

void rank_part(std::vector<Ranked>& part) { std::stable_sort(part.begin(), part.end(), ranks_before); }

}  // namespace

// Every policy is reduced to a key where smaller is better, so one comparison serves them all. The
// preferred capability outweighs the key: its islands come first even when they are more loaded.
std::vector<uint64_t> rank_islands(std::vector<IslandRecord> records, const GangCriteria& c) {
  const float target = c.load_band_target.value_or(kDefaultLoadBandTarget);
  std::vector<Ranked> preferred, rest;
  for (const auto& r : records) {
    if (!passes(r, c)) continue;
    double key = 0;
    switch (c.selection) {
      case IslandSelection::LeastLoaded: key = r.load; break;
      // Negated so that the fullest island sorts first: loads 0.9 and 0.2 become -0.9 and -0.2.
      case IslandSelection::Pack: key = -double(r.load); break;
      case IslandSelection::LoadBand: key = std::fabs(r.load - target); break;
      // Equal keys leave the order to the id alone.
      case IslandSelection::LowestId: key = 0; break;
    }
    auto& part = c.prefer_capability && contains(r.capabilities, *c.prefer_capability) ? preferred : rest;
    part.push_back({key, r.id});
  }
  rank_part(preferred);
  rank_part(rest);
  std::vector<uint64_t> out;
  out.reserve(preferred.size() + rest.size());
  for (const auto& r : preferred) out.push_back(r.id);
  for (const auto& r : rest) out.push_back(r.id);
  return out;
}

std::vector<uint64_t> IslandOps::match_islands(const GangCriteria& c) const {
  const auto& folds = node_->islands().folds();
  // Host ids are copied here so that the capability fold is no longer locked when the island fold
  // is read.
  std::unordered_set<uint64_t> hosts;
  {
    behavior::CapabilityIndexQuery q;
    q.required_tags = c.tags_all;
    q.any_tags = c.tags_any;
    q.tag_groups = c.tag_groups_all;
    q.groups_take_tags = true;
    q.region = c.region;
    folds.capability.count_lookup();
    folds.capability.read_indexed([&](const behavior::FoldEntries& entries, const behavior::CapabilityIndex& index) {
      auto keys = index.query(entries, q);
      for (const auto& key : keys.get()) {
        if (auto it = entries.find(key); it != entries.end()) hosts.insert(it->second.publisher);
      }
    });
  }
  if (auto excluded = node_->islands().excluded_hosts()) {
    for (uint64_t h : *excluded) hosts.erase(h);
  }
  // Without hosts no island can match, so the island fold is neither read nor charged with a
  // lookup.
  if (hosts.empty()) return {};
  std::vector<IslandRecord> candidates;
  folds.island.count_lookup();
  folds.island.read([&](const behavior::FoldEntries& entries) {
    for (const auto& [_, entry] : entries) {
      const auto* r = std::get_if<IslandRecord>(&entry.payload);
      if (r && hosts.contains(r->host)) candidates.push_back(*r);
    }
  });
  return rank_islands(std::move(candidates), c);
}

// Stale records are not sent, so a lost attempt stays on this node. A won one means the node's own
// fold took the record; the number of peers reached plays no part.
asio::awaitable<MeshResult<ReservationOutcome>> IslandOps::exchange(ReservationRecord record) {
  using R = MeshResult<ReservationOutcome>;
  behavior::FoldPayload payload = std::move(record);  // named: no temporary inside co_await
  auto pub = co_await node_->islands().publish_fold_record(std::move(payload), false);
  if (!pub) co_return R(fail(std::move(pub.error())));
  co_return pub->outcome == behavior::ApplyOutcome::Stale ? ReservationOutcome::Lost : ReservationOutcome::Won;
}

// The end time is wall-clock microseconds since 1970 and is not checked here; one already past
// still makes a reservation, which others can take over at once.
asio::awaitable<MeshResult<ReservationOutcome>> IslandOps::reserve_island(uint64_t island, uint64_t until_unix_us) {
  ReservationRecord record{island, ReservationState{ReservationState::Kind::Reserved, node_->node_id(), until_unix_us}};
  co_return co_await exchange(std::move(record));
}

asio::awaitable<MeshResult<ReservationOutcome>> IslandOps::release_island(uint64_t island) {
  behavior::Fold resource = node_->islands().folds().resource;  // a handle on the node's fold
  auto holder = resource.holder_of(island);
  // A node that is not the holder stops here, so no sequence number is used and nothing is sent.
  if (!holder || *holder != node_->node_id()) co_return ReservationOutcome::Lost;
  ReservationRecord record{island, ReservationState{}};
  co_return co_await exchange(std::move(record));
}

// With islands ranked 1, 2, 3 and island 1 held by another node, the first attempt is lost and the
// second returns 2. An empty result means that nothing matched or that every attempt was lost.
asio::awaitable<MeshResult<std::optional<uint64_t>>> IslandOps::claim_island(GangCriteria criteria,
                                                                              uint64_t until_unix_us) {
  using R = MeshResult<std::optional<uint64_t>>;
  for (uint64_t island : match_islands(criteria)) {
    auto outcome = co_await reserve_island(island, until_unix_us);
    // An error ends the claim at once, unlike a lost reservation, which moves on to the next
    // island.
    if (!outcome) co_return R(fail(std::move(outcome.error())));
    if (*outcome == ReservationOutcome::Won) co_return std::optional<uint64_t>(island);
  }
  co_return std::optional<uint64_t>();
}

// Units go out as given; making them a set is left to the caller. A result of 0 is not an error:
// there may be no peer with a direct address.
asio::awaitable<MeshResult<uint64_t>> IslandOps::publish_island_topology(uint64_t id, std::vector<uint32_t> units,
                                                                        std::vector<std::string> capabilities,
                                                                        float load, uint32_t p50_latency_us) {
  using R = MeshResult<uint64_t>;
  IslandRecord record{id, std::move(units), node_->node_id(), std::move(capabilities), load, p50_latency_us};
  // The host's own verdict is not looked at: a record its fold refuses
  // (a NaN load) still goes out and is counted.
  behavior::FoldPayload payload = std::move(record);  // named: no temporary inside co_await
  auto pub = co_await node_->islands().publish_fold_record(std::move(payload), true);
  if (!pub) co_return R(fail(std::move(pub.error())));
  co_return pub->sent;
}

}  // namespace orv::mesh
