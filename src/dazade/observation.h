// What code outside the loop plugs into it: node observation sources and
// tick drains, polled once per tick, and the score oracle that daemon score
// sampling asks. Registrations made at any time are seen from the next tick.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "dazade/state.h"

namespace orv::dazade {

struct NodeSample {
  uint64_t node = 0;
  uint64_t value = 0;
  uint32_t value32 = 0;
};
struct NodeStatusCode {
  uint64_t node = 0;
  uint8_t code = 0;
};
// A node's resource report; it becomes the peer figures of the status.
struct NodeRecord {
  uint64_t node = 0;
  PeerResources resources;
};

using NodeSampleSource = std::function<Result<std::vector<NodeSample>, std::string>()>;
using NodeStatusSource = std::function<Result<std::vector<NodeStatusCode>, std::string>()>;
using NodeRecordSource = std::function<Result<std::vector<NodeRecord>, std::string>()>;
// Called once per tick; a failing drain is dropped for good.
using TickDrain = std::function<Result<std::vector<uint8_t>, std::string>()>;

// Shared between the loop (reads) and registering code; sources are never
// called with the lock held.
struct ObservationSources {
  mutable std::shared_mutex mu;
  std::vector<std::shared_ptr<NodeSampleSource>> samples;
  std::vector<std::shared_ptr<NodeStatusSource>> statuses;
  std::vector<std::shared_ptr<NodeRecordSource>> records;
};

struct TickDrains {
  std::mutex mu;
  std::vector<std::unique_ptr<TickDrain>> drains;
  void add(TickDrain d) {
    std::lock_guard lock(mu);
    drains.push_back(std::make_unique<TickDrain>(std::move(d)));
  }
};

class ScoreOracle {
 public:
  virtual ~ScoreOracle() = default;
  virtual std::optional<float> score(uint64_t daemon, uint64_t key) = 0;
  // Changes whenever the key's data changes.
  virtual std::optional<uint64_t> stamp(uint64_t key) = 0;
};

enum class ScoreTrend : uint8_t { Steady = 0, Falling = 1, Rising = 2 };

struct ScoreHistory {
  std::deque<std::pair<Instant, float>> samples;  // at most 64, oldest first
  float last = 0;
  float average = 0;
  ScoreTrend trend = ScoreTrend::Steady;
};

// The loop's score tables, keyed by daemon id.
struct ScoreTables {
  std::unordered_map<uint64_t, std::map<uint64_t, float>> maps;
  std::unordered_map<uint64_t, ScoreHistory> history;
  std::unordered_map<uint64_t, uint64_t> fingerprints;
  std::unordered_map<uint64_t, Instant> last_sampled;
};

inline constexpr size_t kScoreHistory = 64;

// FNV-1a over whole 64-bit words of each key and its stamp; nullopt when a
// key has no stamp.
std::optional<uint64_t> score_fingerprint(const std::set<uint64_t>& keys, ScoreOracle& oracle);

// One sampling pass over the daemons placed on `this_node`.
void sample_scores(ScoreTables& t, ScoreOracle& oracle, const std::map<uint64_t, std::set<uint64_t>>& data_keys,
                   const std::map<uint64_t, uint64_t>& placement, uint64_t this_node, Instant now,
                   uint64_t resample_interval_ns);

// Observation intake into the node tables of the state.
void observe_nodes(const ObservationSources& sources, DazaDeState& state);
// One call of every drain; failing ones are dropped, later registrations kept.
void run_tick_drains(TickDrains& drains);

}  // namespace orv::dazade
