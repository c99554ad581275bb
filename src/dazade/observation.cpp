/*
 * Does the per-tick work on data that comes from outside the loop: node reports, daemon scores and
 * drains. observe_nodes and run_tick_drains take what they need under the lock and call it after
 * release, so a callback may register more without a deadlock. sample_scores reads scores again
 * when the fingerprint from score_fingerprint has changed or the interval has run out, then
 * removes the tables of daemons that no longer qualify.
 */
#include "dazade/observation.h"

#include <cmath>
#include <set>

namespace orv::dazade {

std::optional<uint64_t> score_fingerprint(const std::set<uint64_t>& keys, ScoreOracle& oracle) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = 0xcbf29ce484222325ULL;
  // The set iterates in ascending order, so equal key sets with equal stamps give the same hash.
  // The products wrap modulo 2^64 by design.
  for (uint64_t k : keys) {
    auto stamp = oracle.stamp(k);
    if (!stamp) return std::nullopt;
    h = ((h ^ k) * kPrime) ^ *stamp;
    h = h * kPrime;
  }
  return h;
}

void sample_scores(ScoreTables& t, ScoreOracle& oracle, const std::map<uint64_t, std::set<uint64_t>>& data_keys,
                   const std::map<uint64_t, uint64_t>& placement, uint64_t this_node, Instant now,
                   uint64_t resample_interval_ns) {
  std::set<uint64_t> seen;
  for (const auto& [daemon, keys] : data_keys) {
    auto pl = placement.find(daemon);
    // A daemon skipped here stays out of seen, so the pruning below deletes its old entries.
    if (pl == placement.end() || pl->second != this_node || keys.empty()) continue;
    seen.insert(daemon);
    const auto fp = score_fingerprint(keys, oracle);
    auto fit = t.fingerprints.find(daemon);
    auto lit = t.last_sampled.find(daemon);
    // The order of these tests protects the dereferences after them. A missing stamp makes the
    // daemon due on each pass, and a clock behind the last sample counts as zero elapsed instead
    // of wrapping.
    const bool due = !fp || fit == t.fingerprints.end() || fit->second != *fp || lit == t.last_sampled.end() ||
                     (now > lit->second ? now - lit->second : 0) >= resample_interval_ns;
    if (!due) continue;
    std::map<uint64_t, float> scores;
    for (uint64_t k : keys) {
      auto s = oracle.score(daemon, k);
      if (s && !std::isnan(*s)) scores[k] = *s;
    }
    if (!scores.empty()) {
      float sample = scores.begin()->second;
      for (const auto& [k, v] : scores) sample = std::min(sample, v);
      auto [hit, fresh] = t.history.try_emplace(daemon);
      ScoreHistory& h = hit->second;
      if (fresh) {
        h.samples.emplace_back(now, sample);
        h.last = h.average = sample;
        h.trend = ScoreTrend::Steady;
      } else {
        // The trend is judged against the average before this sample enters it. With average
        // 0.503, a sample of 0.53 is above 0.523 and Rising, and the average then becomes 0.5111.
        h.trend = sample < h.average - 0.02f   ? ScoreTrend::Falling
                  : sample > h.average + 0.02f ? ScoreTrend::Rising
                                               : ScoreTrend::Steady;
        h.average = sample * 0.3f + h.average * 0.7f;
        h.last = sample;
        if (h.samples.size() >= kScoreHistory) h.samples.pop_front();
        h.samples.emplace_back(now, sample);
      }
    }
    t.maps[daemon] = std::move(scores);
    if (fp) t.fingerprints[daemon] = *fp;
    else t.fingerprints.erase(daemon);
    t.last_sampled[daemon] = now;
  }
  // Each seen daemon has a last_sampled entry by now, so equal sizes mean that nothing is stale.
  if (seen.size() != t.last_sampled.size()) {
    auto gone = [&](const auto& kv) { return !seen.contains(kv.first); };
    std::erase_if(t.maps, gone);
    std::erase_if(t.history, gone);
    std::erase_if(t.fingerprints, gone);
    std::erase_if(t.last_sampled, gone);
  }
}

void observe_nodes(const ObservationSources& sources, DazaDeState& state) {
  std::vector<std::shared_ptr<NodeSampleSource>> samples;
  std::vector<std::shared_ptr<NodeStatusSource>> statuses;
  std::vector<std::shared_ptr<NodeRecordSource>> records;
  {
    std::shared_lock lock(sources.mu);
    samples = sources.samples;
    statuses = sources.statuses;
    records = sources.records;
  }
  for (const auto& src : samples) {
    if (auto r = (*src)()) {
      for (const auto& s : *r) state.node_samples[s.node] = {s.value, s.value32};
    }
  }
  for (const auto& src : statuses) {
    if (auto r = (*src)()) {
      for (const auto& s : *r) state.node_statuses[s.node] = s.code;
    }
  }
  bool all_ok = true;
  bool reported = false;
  std::set<uint64_t> seen;
  for (const auto& src : records) {
    auto r = (*src)();
    if (!r) {
      all_ok = false;
      continue;
    }
    if (!r->empty()) reported = true;
    for (auto& rec : *r) {
      seen.insert(rec.node);
      state.peer_resources[rec.node] = std::move(rec.resources);
    }
  }
  // A tick where a source failed, or where nobody reported, never prunes.
  if (all_ok && reported) std::erase_if(state.peer_resources, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void run_tick_drains(TickDrains& d) {
  std::vector<std::unique_ptr<TickDrain>> taken;
  {
    std::lock_guard lock(d.mu);
    taken.swap(d.drains);
  }
  std::vector<std::unique_ptr<TickDrain>> kept;
  for (auto& drain : taken) {
    if ((*drain)()) kept.push_back(std::move(drain));
  }
  std::lock_guard lock(d.mu);
  // Drains added during the calls go behind the survivors, which keeps registration order.
  for (auto& late : d.drains) kept.push_back(std::move(late));
  d.drains = std::move(kept);
}

}  // namespace orv::dazade
